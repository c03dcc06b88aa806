// Helpers of the configuration readers' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "platform/os_dynlib.h"
#include "platform/os_registry.h"

namespace cfgtest {

// Writes a REG_SZ or REG_DWORD value under HKEY_LOCAL_MACHINE.
inline void SetText(const char* key, const char* name, const std::string& text,
                    HKEY root = HKEY_LOCAL_MACHINE) {
  HKEY k = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os_RegCreateKeyEx(root, key, 0, "", 0, KEY_ALL_ACCESS, nullptr, &k, &disposition), 0);
  ASSERT_EQ(os_RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                             static_cast<uint32_t>(text.size() + 1)),
            0);
  os_RegCloseKey(k);
}

inline void SetDword(const char* key, const char* name, uint32_t value) {
  HKEY k = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, "", 0, KEY_ALL_ACCESS, nullptr, &k,
                              &disposition),
            0);
  ASSERT_EQ(os_RegSetValueEx(k, name, 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4),
            0);
  os_RegCloseKey(k);
}

inline constexpr const char* kSwitchKey = "SOFTWARE\\Quenvald\\Vantorix";

inline void SetSwitch(const char* name, const std::string& text) {
  SetText(kSwitchKey, name, text);
}

// The product edition the registry names.
inline void SetEdition(const std::string& name) {
  SetText("SOFTWARE\\Quenvald", "ProductName", name);
}

// A copy of a library under another name, in dir.
inline void CopyLibrary(const std::string& from, const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(from, dir + "/" + name,
                             std::filesystem::copy_options::overwrite_existing);
}

// A function of a test library; a test failure when it lacks it.
template <typename Fn>
Fn* TestHook(HMODULE module, const char* name) {
  auto* fn = reinterpret_cast<Fn*>(os_GetProcAddress(module, name));
  EXPECT_NE(fn, nullptr) << name;
  return fn;
}

// How the decorating test library's hooks give their blobs back
// (XTest_SetBlobMode), as cases of a parameterised test.
struct BlobCase {
  const char* name;
  int mode;
};

inline void PrintTo(const BlobCase& c, std::ostream* os) { *os << c.name; }

inline constexpr BlobCase kBlobCases[] = {
    {"InPlace", 0},
    {"OwnMallocedFlagged", 1},
    {"OwnStaticNotFlagged", 2},
    {"OursFlagged", 3},
};

}  // namespace cfgtest
