// The device dialog: how the scanner reaches the power supply, a serial
// port (name and bit rate) or Ethernet (IP address and TCP port), edited on
// the connection settings of the tool's device record. Its Command button
// tries the settings shown in the Send Command dialog.
#pragma once

#include <QString>
#include <cstdint>

#include "zorpa_cf/cf_dialog.h"
#include "zorpa_cf/zorpa_cf.h"

// What the port field holds: six characters and the terminator in the
// reserved byte after it.
inline constexpr size_t kComPortMax = 6;
inline constexpr size_t kComPortField = kComPortSize + 2;
inline constexpr const char* kMsgPortTooLong =
    "Please choose a port name of no more than 6 characters.";

class CAdvanceSpec : public CfDialog {
 public:
  // Writes defaults for missing settings into the record (they stay even
  // when the dialog is cancelled; *changed becomes 1) and takes the
  // working copy.
  CAdvanceSpec(HostDeviceRecord* device, int* changed, uint16_t com_number);
  ~CAdvanceSpec() override;

  // Shows the controls of the connection type and hides the others (all
  // of them for a type that is neither).
  void ShowCommControls();

 protected:
  void DoDataExchange(CfDataExchange* dx) override;
  bool OnInitDialog() override;
  void OnOK() override;
  bool OnCommandHelp() override;

 private:
  void OnBnClickedRs232();
  void OnBnClickedEthernet();
  void OnBnClickedCommand();
  void FollowRadioButtons();
  void FillPortList();
  // The settings the controls show, taken into s (selected list items;
  // typed text is never read). false when the port cannot be stored.
  bool TakeControls(ConnectionSettings* s);

  CfComboBox* port_list_ = nullptr;
  uint8_t* record_;  // the device record's ConnectionSettings
  int* changed_;
  ConnectionSettings work_{};
  int connection_type_ = 0;
  CfComboBox* baud_list_ = nullptr;
  int tcp_port_ = 0;
  QString ip_address_;
};

// The port name of settings, read within its field and the reserved bytes.
QString adv_ComPortText(const ConnectionSettings& s);
// Stores a port name of at most kComPortMax characters, NUL-filled; a
// name equal to the stored one leaves the bytes as they are.
void adv_SetComPort(ConnectionSettings* s, const std::string& name);
