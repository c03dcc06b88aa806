/*
 * Sends one typed command to the power supply and shows the reply. Each click on Send reads the
 * text, opens the link, makes one exchange and closes the link again before any result or error is
 * shown. The caller's settings are passed on at every open, so they must stay valid while the
 * dialog exists.
 */
#include "zorpa_cf/send_command.h"

#include <QGuiApplication>

#include "zorpa_cf/cf_frame.h"
#include "zorpa_cf/cf_resources.h"
#include "zorpa_sc/instrument_link.h"

namespace {

constexpr int kReplyBufferSize = 256;
// One byte less than the zeroed buffer, so a reply that fills the whole limit is still followed by
// a NUL.
constexpr int kReplySize = 255;

class WaitCursor {
 public:
  WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { Restore(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
  // Qt stacks override cursors, so each one set must be restored exactly once; on_ keeps the
  // destructor from restoring a second time after an early call.
  void Restore() {
    if (on_) QGuiApplication::restoreOverrideCursor();
    on_ = false;
  }

 private:
  bool on_ = true;
};

}  // namespace

CSendCommand::CSendCommand(QWidget* parent, const ConnectionSettings* settings)
    : CfDialog(kSendCommandTemplate, parent), settings_(settings) {
  OnClicked(kIdSend, [this] { OnBnClickedSend(); });
}

void CSendCommand::DoDataExchange(CfDataExchange* dx) {
  ddx_Text(dx, kIdCommandText, &command_);
  ddx_Text(dx, kIdResponseText, &response_);
}

bool CSendCommand::OnInitDialog() {
  // Not centred: the dialog opens at the top left of its owner.
  if (QWidget* owner = parentWidget()) move(owner->mapToGlobal(QPoint(0, 0)));
  UpdateData(false);
  return true;
}

void CSendCommand::OnBnClickedSend() {
  // This reads both fields, the old reply included, so response_ can be cleared only afterwards.
  // Writing back then blanks the old reply before anything can fail.
  UpdateData(true);
  response_.clear();
  UpdateData(false);
  if (command_.isEmpty()) {
    cf_MessageBox(this, QString::fromLatin1(kMsgNoCommand), CfIcon::kStop);
    return;
  }
  WaitCursor wait;
  if (link_Open(settings_) != 0) {
    // Nothing of a failed attempt may stay open.
    link_Close();
    wait.Restore();
    cf_MessageBox(this, QString::fromLatin1(kMsgCannotOpen), CfIcon::kStop);
    return;
  }
  // The cut comes before the line feed is added, so a long command still ends properly: at most
  // 253 + 1 = 254 bytes go out.
  std::string line = cf_ToNarrow(command_).substr(0, kCommandMaxChars);
  line += '\n';
  char reply[kReplyBufferSize] = {};
  if (link_Transact(line.data(), static_cast<int>(line.size()), reply, kReplySize) != 0) {
    // Closed before the modal message box, which would otherwise hold the port until the user
    // answers.
    link_Close();
    wait.Restore();
    cf_MessageBox(this, QString::fromLatin1(kMsgCannotCommunicate), CfIcon::kStop);
    return;
  }
  link_Close();
  wait.Restore();
  response_ = cf_FromNarrow(reply, kReplySize);
  UpdateData(false);
}

bool CSendCommand::OnCommandHelp() { return cf_ShowHelp(this, "ZORPA_SendCommand.htm"); }
