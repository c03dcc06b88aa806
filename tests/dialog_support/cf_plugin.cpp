/*
 * Loads the plug-in with dlopen for the dialog tests and prepares the data it works on. Load fills
 * the public function pointers, which stay usable only until the destructor unloads the library.
 * The settings helpers copy one struct out of and into a device record's raw config area, and
 * AddSerialValue writes registry entries for serial ports.
 */
#include "cf_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/os_registry.h"
#include "platform/os_settings.h"

namespace dlgtest {

CfPlugin::~CfPlugin() {
  if (lib_ != nullptr) dlclose(lib_);
}

bool CfPlugin::Load(const std::string& path) {
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib_ == nullptr) {
    error_ = dlerror();
    return false;
  }
  device = reinterpret_cast<DllConfigAdvanDevSpecificFn*>(dlsym(lib_, "DLL_ConfigAdvanDevSpecific"));
  channel = reinterpret_cast<DllConfigChanDevSpecificFn*>(dlsym(lib_, "DLL_ConfigChanDevSpecific"));
  debug = reinterpret_cast<DllDebugAvailableFn*>(dlsym(lib_, "DLL_Debug_Available"));
  export_ex = reinterpret_cast<DllExportExFn*>(dlsym(lib_, "DLL_ExportEx"));
  import_ex = reinterpret_cast<DllImportExFn*>(dlsym(lib_, "DLL_ImportEx"));
  paste = reinterpret_cast<DllPasteChannelFn*>(dlsym(lib_, "DLL_PasteChannel"));
  // All six symbols are required. When one is missing lib_ stays set, so the destructor still
  // closes the library.
  if (!device || !channel || !debug || !export_ex || !import_ex || !paste) {
    error_ = "an entry point is missing";
    return false;
  }
  return true;
}

ConnectionSettings GetSettings(const HostDeviceRecord& device) {
  ConnectionSettings s;
  // Copied as bytes, so the settings need no particular alignment inside the record.
  std::memcpy(&s, device.config_area + offsetof(DeviceConfigArea, settings), sizeof s);
  return s;
}

void PutSettings(HostDeviceRecord* device, const ConnectionSettings& s) {
  std::memcpy(device->config_area + offsetof(DeviceConfigArea, settings), &s, sizeof s);
}

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for a
// fatal failure.
void AddSerialValue(const std::string& name, const std::string& data, uint32_t type,
                    const std::string& computer) {
  HKEY root = HKEY_LOCAL_MACHINE;
  if (!computer.empty()) {
    std::filesystem::create_directories(os_SettingRegistryRoot() + "/hosts/" + computer +
                                        "/HKEY_LOCAL_MACHINE");
    ASSERT_EQ(os_RegConnectRegistry(computer.c_str(), HKEY_LOCAL_MACHINE, &root), 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(os_RegCreateKeyEx(root, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  std::string bytes = data;
  // A string is stored with its terminator, so "COM3" takes 5 bytes; other types keep the exact
  // length of data.
  if (type == REG_SZ) bytes.push_back('\0');
  ASSERT_EQ(os_RegSetValueEx(key, name.c_str(), 0, type,
                             reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size())),
            0);
  os_RegCloseKey(key);
  // The predefined root was not opened here; only a connected one is closed.
  if (root != HKEY_LOCAL_MACHINE) os_RegCloseKey(root);
}

}  // namespace dlgtest
