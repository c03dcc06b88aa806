// The channel dialogs: which output of the power supply a channel belongs
// to and which quantity it reads or sets, edited in place on the two
// hardware bytes of the tool's channel record (bytes 188-189 of an
// analogue record, 192-193 of a digital one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpa_cf/cf_dialog.h"

// What the two dialogs share; each gives its template, its two lists, the
// place of the hardware bytes and its help page.
class CChanDevSpec : public CfDialog {
 public:
  struct Layout {
    const DlgTemplate& tpl;
    int type_list;
    int output_list;
    size_t hw_offset;
    const char* help_page;
  };

 protected:
  CChanDevSpec(const Layout& layout, QWidget* parent, int unused1, int channel_type, int unused2,
               uint8_t* record, int* changed);

  void DoDataExchange(CfDataExchange* dx) override;
  bool OnInitDialog() override;
  bool OnCommandHelp() override;
  void OnBnClickedOk();

 private:
  const Layout& layout_;
  int unused1_;
  int channel_type_;
  uint8_t* record_;
  int* changed_;
  CfComboBox* type_list_ = nullptr;
  CfComboBox* output_list_ = nullptr;
};

// Analogue channels (AI, AO).
class CANChanDevSpec : public CChanDevSpec {
 public:
  CANChanDevSpec(QWidget* parent, int unused1, int channel_type, int unused2, uint8_t* record,
                 int* changed);
};

// Digital channels (DI, DO).
class CDIGChanDevSpec : public CChanDevSpec {
 public:
  CDIGChanDevSpec(QWidget* parent, int unused1, int channel_type, int unused2, uint8_t* record,
                  int* changed);
};
