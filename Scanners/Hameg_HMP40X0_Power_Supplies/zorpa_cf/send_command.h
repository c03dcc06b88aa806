// The Send Command dialog: one SCPI command typed by the user goes to the
// power supply with the settings the device dialog shows, and the reply of
// a query is shown. The link is opened and closed again for every Send, so
// the port or connection is held only during the exchange.
#pragma once

#include <QString>

#include "zorpa_cf/cf_dialog.h"
#include "zorpa_ex/zorpa_ex.h"

inline constexpr const char* kMsgNoCommand = "No Command Entered to Send";
inline constexpr const char* kMsgCannotOpen = "Can't open communications to device - check settings";
inline constexpr const char* kMsgCannotCommunicate = "Can't communicate with device - check settings";

// A command goes out as its first 253 characters and a line feed.
inline constexpr int kCommandMaxChars = 253;

class CSendCommand : public CfDialog {
 public:
  // The settings stay the caller's for the dialog's lifetime.
  CSendCommand(QWidget* parent, const ConnectionSettings* settings);

 protected:
  void DoDataExchange(CfDataExchange* dx) override;
  bool OnInitDialog() override;
  bool OnCommandHelp() override;

 private:
  void OnBnClickedSend();

  const ConnectionSettings* settings_;
  QString command_;
  QString response_;
};
