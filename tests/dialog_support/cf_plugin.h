// ZORPA_cf.so loaded as the configuration tool loads it, and the tool's
// records around it.
#pragma once

#include <cstdint>
#include <string>

#include "zorpa_cf/zorpa_cf.h"

namespace dlgtest {

class CfPlugin {
 public:
  CfPlugin() = default;
  ~CfPlugin();
  CfPlugin(const CfPlugin&) = delete;
  CfPlugin& operator=(const CfPlugin&) = delete;

  // Loads the plug-in (the build's by default); false with error().
  bool Load(const std::string& path = ZORPA_CF_PATH);
  const std::string& error() const { return error_; }

  DllConfigAdvanDevSpecificFn* device = nullptr;
  DllConfigChanDevSpecificFn* channel = nullptr;
  DllDebugAvailableFn* debug = nullptr;
  DllExportExFn* export_ex = nullptr;
  DllImportExFn* import_ex = nullptr;
  DllPasteChannelFn* paste = nullptr;

 private:
  void* lib_ = nullptr;
  std::string error_;
};

// The connection settings inside a device record.
ConnectionSettings GetSettings(const HostDeviceRecord& device);
void PutSettings(HostDeviceRecord* device, const ConnectionSettings& s);

// A registry value under HARDWARE\DEVICEMAP\SERIALCOMM of this computer,
// or of `computer` (its registry tree is made when missing).
void AddSerialValue(const std::string& name, const std::string& data, uint32_t type = 1,
                    const std::string& computer = "");

}  // namespace dlgtest
