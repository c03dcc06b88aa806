/*
 * Runs the analogue and digital channel dialogs with one shared implementation, steered by a
 * layout that names the template, the two lists, the offset of the hardware bytes and the help
 * page. Opening the dialog turns the two bytes into list selections; OK turns the selections back
 * into bytes and reports a change. Until OK is clicked the caller's record is only read, so
 * cancelling leaves it as it was.
 */
#include "zorpa_cf/chan_dev_spec.h"

#include "config/channel_config.h"
#include "zorpa_cf/cf_combo.h"
#include "zorpa_cf/cf_frame.h"
#include "zorpa_cf/cf_resources.h"

namespace {

// The dialog keeps a reference to its layout, so the layouts must outlive it; hence they are
// file-level constants.
const CChanDevSpec::Layout kAnalogLayout{kAnalogChannelTemplate, kIdAnalogType, kIdAnalogOutput,
                                         kChanAnalogHwOffset, "ZORPA_AOCHANDEVSPEC.htm"};
const CChanDevSpec::Layout kDigitalLayout{kDigitalChannelTemplate, kIdDigitalType,
                                          kIdDigitalOutput, kChanDigitalHwOffset,
                                          "ZORPA_DOCHANDEVSPEC.htm"};

}  // namespace

CChanDevSpec::CChanDevSpec(const Layout& layout, QWidget* parent, int unused1, int channel_type,
                           int unused2, uint8_t* record, int* changed)
    : CfDialog(layout.tpl, parent),
      layout_(layout),
      unused1_(unused1),
      channel_type_(channel_type),
      record_(record),
      changed_(changed) {
  (void)unused2;
  OnClicked(kIdOk, [this] { OnBnClickedOk(); });
}

// Only the list pointers are bound here. UpdateData moves no record values, so OnInitDialog and
// OnBnClickedOk transfer the selections themselves.
void CChanDevSpec::DoDataExchange(CfDataExchange* dx) {
  ddx_Control(dx, layout_.type_list, &type_list_);
  ddx_Control(dx, layout_.output_list, &output_list_);
}

// The list pointers start out null, so the base call must come before the first use of the lists.
bool CChanDevSpec::OnInitDialog() {
  CfDialog::OnInitDialog();
  CenterWindow();
  const uint8_t* hw = record_ + layout_.hw_offset;
  const int channel = static_cast<int8_t>(hw[1]);
  // A channel without an output starts at output 1.
  output_list_->SetCurSel(channel == 0 ? 0 : channel - 1);
  type_list_->SetCurSel(hw[0]);
  UpdateData(false);
  return true;
}

void CChanDevSpec::OnBnClickedOk() {
  UpdateData(true);
  const int output = output_list_->GetCurSel() + 1;
  const int type = type_list_->GetCurSel();
  uint8_t* hw = record_ + layout_.hw_offset;
  const auto new_type = static_cast<uint8_t>(type);
  const auto new_channel = static_cast<uint8_t>(static_cast<int8_t>(output));
  // Channel 0 is shown as output 1, so OK on such a record stores 1 and counts as a change even
  // when the user touched nothing. The flag is only ever set here, so the caller must clear it
  // beforehand.
  if (new_type != hw[0] || new_channel != hw[1]) {
    hw[0] = new_type;
    hw[1] = new_channel;
    *changed_ = 1;
  }
  EndDialog(kResultOk);
}

bool CChanDevSpec::OnCommandHelp() { return cf_ShowHelp(this, layout_.help_page); }

CANChanDevSpec::CANChanDevSpec(QWidget* parent, int unused1, int channel_type, int unused2,
                               uint8_t* record, int* changed)
    : CChanDevSpec(kAnalogLayout, parent, unused1, channel_type, unused2, record, changed) {}

CDIGChanDevSpec::CDIGChanDevSpec(QWidget* parent, int unused1, int channel_type, int unused2,
                                 uint8_t* record, int* changed)
    : CChanDevSpec(kDigitalLayout, parent, unused1, channel_type, unused2, record, changed) {}
