#include "database/product_name.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "database/platform_info.h"
#include "database/process_util.h"
#include "database/registry_access.h"
#include "platform/os_registry.h"

namespace {

constexpr size_t kNameBuffer = 32;
constexpr const char* kMakerKey = "SOFTWARE\\Quenvald";
constexpr const char* kRuntimeKey = "SOFTWARE\\Quenvald\\Vantorix";

// A product name becomes a registry key and a path component: 1 to 31
// characters, none of them a separator, a control character or a character
// Windows forbids in file names, and never "..".
bool acceptable(std::string_view name) {
  if (name.empty() || name.size() >= kNameBuffer) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

// Reads a name value from an open key; false when there is none to use here. The scratch buffer is larger than the
// name buffer, so an over-long value is seen as such instead of overflowing.
bool read_name(HKEY key, const char* value, char (&out)[kNameBuffer]) {
  char scratch[4 * kNameBuffer] = {};
  uint32_t size = sizeof scratch;
  uint32_t type = REG_NONE;
  if (os_RegQueryValueEx(key, value, nullptr, &type,
                         reinterpret_cast<uint8_t*>(scratch), &size) != 0)
    return false;
  const std::string_view text(scratch, strnlen(scratch, size));
  if (text.empty()) return true;  // read, but empty: the default stands
  if (!acceptable(text)) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// Maker key first (created when absent), then the runtime key.
void read_configured(HKEY maker_hive, const char* value, char (&out)[kNameBuffer]) {
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr) return;
  HKEY key = nullptr;
  uint32_t disposition = 0;
  if (reg_CreateKeyEx(maker_hive, kMakerKey, 0, "", REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, sa,
                      &key, &disposition) == 0) {
    const bool found = read_name(key, value, out);
    os_RegCloseKey(key);
    if (found) return;
  }
  if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRuntimeKey, 0, KEY_QUERY_VALUE, &key) == 0) {
    read_name(key, value, out);
    os_RegCloseKey(key);
  }
}

void store(char (&out)[kNameBuffer], const char* text) {
  std::strncpy(out, text, kNameBuffer - 1);
  out[kNameBuffer - 1] = '\0';
}

}  // namespace

const char* prod_GetProductName() {
  static char name[kNameBuffer];
  static std::once_flag once;
  std::call_once(once, [] {
    const char* fallback = os_IsXpacController() != nullptr ? "Ambrel" : "Vantorix";
    store(name, fallback);
    read_configured(reg_IsUserRedirect() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, "ProductName",
                    name);
    if (name[0] == '\0') store(name, fallback);
  });
  return name;
}

const char* prod_GetReplicationProductName() {
  static char name[kNameBuffer];
  static std::once_flag once;
  std::call_once(once, [] {
    const char* fallback = strcasecmp(prod_GetProductName(), "Tovik") == 0 ? "Mirelan" : "Tambrook";
    store(name, fallback);
    read_configured(HKEY_LOCAL_MACHINE, "ReplicationProductName", name);
    if (name[0] == '\0') store(name, fallback);
  });
  return name;
}

int prod_KeyExists(const char* name) {
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr || name == nullptr) return 0;
  const std::string path = std::string(kMakerKey) + "\\" + name;
  HKEY key = nullptr;
  uint32_t disposition = 0;
  if (reg_CreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, "", REG_OPTION_NON_VOLATILE,
                      KEY_QUERY_VALUE, sa, &key, &disposition) != 0)
    return 0;
  os_RegCloseKey(key);
  return 1;
}
