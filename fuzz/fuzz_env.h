// What every fuzz target sets up once: its own object directory, registry
// root and working directory in a fresh temporary tree (under $TMPDIR), and
// the event log and debugger output thrown away, so millions of inputs
// neither meet other programs nor fill a disk.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os_dynlib.h"
#include "platform/os_registry.h"

namespace vtxfuzz {

inline const std::string& Root() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    for (const char* sub : {"objects", "registry", "work"})
      std::filesystem::create_directories(pattern + "/" + sub);
    setenv("VTXOS_OBJECT_DIR", (pattern + "/objects").c_str(), 1);
    setenv("VTXOS_REGISTRY", (pattern + "/registry").c_str(), 1);
    setenv("VTXOS_EVENTLOG", "/dev/null", 1);
    setenv("VTXOS_DEBUGGER_OUTPUT", "/dev/null", 1);
    if (chdir((pattern + "/work").c_str()) != 0) std::abort();
    return pattern;
  }();
  return root;
}

inline std::string Path(const std::string& rel) { return Root() + "/" + rel; }

// A REG_SZ value under HKEY_LOCAL_MACHINE; aborts when it cannot be set.
inline void SetMachineText(const char* key, const char* name, const std::string& text) {
  HKEY k = nullptr;
  uint32_t disposition = 0;
  if (os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, "", 0, KEY_ALL_ACCESS, nullptr, &k,
                        &disposition) != 0 ||
      os_RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                       static_cast<uint32_t>(text.size() + 1)) != 0)
    std::abort();
  os_RegCloseKey(k);
}

// What the XML targets set up once: the product reads XML, and `library`,
// the description library that offers it, stays loaded for the whole run,
// so that a directory XTEST_<n> finds it by name.
inline void UseXmlDescriptions(const char* library) {
  Root();
  SetMachineText("SOFTWARE\\Quenvald\\Vantorix", "ReadXML", "ON");
  if (os_LoadLibrary(library) == nullptr) std::abort();
}

// The device directory cfg/XTEST_<n>, made.
inline std::string DeviceDir(int n) {
  const std::string dir = Path("cfg/XTEST_" + std::to_string(n));
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes a whole file; aborts when it cannot.
inline void WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Reads a whole file ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Stops the target at a broken promise, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

}  // namespace vtxfuzz
