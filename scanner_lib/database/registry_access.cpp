/*
 * Takes a value access through the choice of hive and key path, and takes changes through the
 * write filter as well. reg_AccessValue and reg_DeleteValue let substitute choose, then make their
 * changes with the wrapped operations at the end, so on a controller reg_EwfBeginWrite and
 * reg_EwfEndWrite surround each single system call. The redirect flag and the write-filter state
 * belong to the whole process: the flag is atomic, the state is guarded by g_ewf_lock.
 */
#include "database/registry_access.h"

#include <strings.h>

#include <atomic>
#include <mutex>
#include <initializer_list>
#include <string>
#include <vector>

#include "database/platform_info.h"
#include "database/process_util.h"
#include "database/product_name.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_process.h"
#include "platform/os_settings.h"

namespace {

constexpr const char* kRuntimeName = "Vantorix";
constexpr const char* kEwfMarkerKey = "SOFTWARE\\EWF";

std::atomic<int> g_user_redirect{0};

// Write-filter state of this process.
std::mutex g_ewf_lock;
// Set once this process has nothing more to do before a write, whether it ran the commit itself or
// found the marker already there.
bool g_ewf_marker_seen = false;
// Set only in the process that ran the commit; it alone owes the command that enables the filter
// again.
bool g_ewf_reenable_pending = false;

// A failure is never reported as success: the failing step's code, or 5
// when the system left none.
int32_t last_error_code() {
  const int32_t code = os_GetLastError();
  return code != 0 ? code : oserr::kAccessDenied;
}

struct Target {
  HKEY hive;
  std::string product_path;  // empty when the path does not end in Vantorix
};

// Chooses the hive under the redirect and swaps a last component Vantorix, in any letter case, for
// the installed product: with the product Tovik, SOFTWARE\Quenvald\Vantorix becomes
// SOFTWARE\Quenvald\Tovik. Any other path leaves product_path empty.
Target substitute(HKEY hive, const char* key_path) {
  Target t{hive, {}};
  if (g_user_redirect.load() != 0 && hive == HKEY_LOCAL_MACHINE) t.hive = HKEY_CURRENT_USER;
  const std::string path(key_path != nullptr ? key_path : "");
  const size_t cut = path.find_last_of('\\');
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  if (strcasecmp(last.c_str(), kRuntimeName) == 0) {
    t.product_path = path.substr(0, cut == std::string::npos ? 0 : cut + 1) + prod_GetProductName();
  }
  return t;
}

// Runs the write-filter manager with its arguments and waits for it.
bool run_ewf(std::initializer_list<const char*> args) {
  const std::string program = os_SettingEwfManager();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ewfmgr"));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (os_SpawnProcess(program.c_str(), argv.data(), &pid) != 0) {
    os_SetLastError(errno);
    return false;
  }
  int status = 0;
  // The exit status is not looked at: true means that the program was started, not that its
  // command succeeded.
  os_WaitProcess(pid, kOsInfinite, &status);
  return true;
}

// One value operation on one path: open (read) or create (write), then
// query or set. `opened` tells whether the key could be opened.
int32_t access_at(HKEY hive, const std::string& path, uint32_t access, const char* name,
                  uint32_t* type, void* data, uint32_t* size, bool* opened) {
  const bool read = (access & KEY_QUERY_VALUE) != 0;
  HKEY key = nullptr;
  int32_t rc;
  if (read) {
    rc = os_RegOpenKeyEx(hive, path.c_str(), 0, access, &key);
  } else {
    uint32_t disposition = 0;
    rc = reg_CreateKeyEx(hive, path.c_str(), 0, "", REG_OPTION_NON_VOLATILE, access,
                         os_GetSecurityAttributes(), &key, &disposition);
  }
  *opened = rc == 0;
  if (rc != 0) return rc;
  if (read) {
    rc = os_RegQueryValueEx(key, name, nullptr, type, static_cast<uint8_t*>(data), size);
  } else {
    rc = reg_SetValueEx(key, name, 0, type != nullptr ? *type : REG_NONE,
                        static_cast<const uint8_t*>(data), size != nullptr ? *size : 0);
  }
  os_RegCloseKey(key);
  return rc;
}

}  // namespace

int reg_IsUserRedirect() { return g_user_redirect.load(); }
void reg_SetUserRedirect() { g_user_redirect.store(1); }
void reg_ClearUserRedirect() { g_user_redirect.store(0); }

int32_t reg_AccessValue(HKEY hive, const char* key_path, uint32_t access, const char* value_name,
                        uint32_t* type, void* data, uint32_t* size) {
  // Checked before any key is touched, because access_at hands the attributes to the key creation
  // without a test of its own.
  if (os_GetSecurityAttributes() == nullptr) return last_error_code();
  const Target t = substitute(hive, key_path);
  const std::string literal(key_path != nullptr ? key_path : "");
  const bool read = (access & KEY_QUERY_VALUE) != 0;
  // When the product is Vantorix itself both paths are the same, and the single access at the end
  // is enough.
  if (!t.product_path.empty() && strcasecmp(t.product_path.c_str(), literal.c_str()) != 0) {
    // The fall-back must see the caller's type and size as they came in.
    const uint32_t saved_type = type != nullptr ? *type : 0;
    const uint32_t saved_size = size != nullptr ? *size : 0;
    bool opened = false;
    const int32_t rc = access_at(t.hive, t.product_path, access, value_name, type, data, size,
                                 &opened);
    if (rc == 0) return 0;
    // A write does not fall back: stored under the literal path, the value could be hidden by one
    // under the product's key, which reads try first.
    if (!read) return rc;
    // A key that could not be opened leads to the literal path only for plain query access; with
    // further rights its error is returned. When the key did open but the query failed, the
    // literal path is tried in either case.
    if (!opened && access != KEY_QUERY_VALUE) return rc;
    if (type != nullptr) *type = saved_type;
    if (size != nullptr) *size = saved_size;
  }
  bool opened = false;
  return access_at(t.hive, literal, access, value_name, type, data, size, &opened);
}

int32_t reg_DeleteValue(HKEY hive, const char* key_path, const char* value_name) {
  const Target t = substitute(hive, key_path);
  // Unlike a read, a deletion has no second try: if the product's key lacks the value, one under
  // the literal path stays.
  const std::string path = t.product_path.empty() ? std::string(key_path != nullptr ? key_path : "")
                                                  : t.product_path;
  HKEY key = nullptr;
  int32_t rc = os_RegOpenKeyEx(t.hive, path.c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != 0) return rc;
  rc = reg_DeleteValueEx(key, value_name);
  os_RegCloseKey(key);
  return rc;
}

int reg_EwfBeginWrite() {
  if (os_IsXpacController() == nullptr) return 1;
  std::lock_guard<std::mutex> lock(g_ewf_lock);
  if (g_ewf_marker_seen) return 1;
  HKEY key = nullptr;
  uint32_t disposition = 0;
  // A fresh store may lack SOFTWARE; created as part of the volatile marker's
  // chain it would be volatile too, and no stable key could go below it.
  if (os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, "", REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE, nullptr, &key, &disposition) == 0)
    os_RegCloseKey(key);
  // The system call is used directly, since reg_CreateKeyEx would come back here and wait for
  // g_ewf_lock, which this thread holds. A volatile key is gone after a restart, so a newly
  // created one marks the first write since the system started.
  const int32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kEwfMarkerKey, 0, "",
                                       REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                                       &disposition);
  if (rc != 0 || disposition != REG_CREATED_NEW_KEY) {
    if (rc == 0) os_RegCloseKey(key);
    g_ewf_marker_seen = true;
    return 1;
  }
  os_RegCloseKey(key);
  if (!run_ewf({"c:", "-commitanddisable", "-live"})) {
    // Without the commit this boot's writes would be lost at the next one:
    // drop the marker so the next write, in any process, tries again.
    os_RegDeleteKey(HKEY_LOCAL_MACHINE, kEwfMarkerKey);
    return 0;
  }
  g_ewf_reenable_pending = true;
  g_ewf_marker_seen = true;
  return 1;
}

int reg_EwfEndWrite() {
  if (os_IsXpacController() == nullptr) return 1;
  std::lock_guard<std::mutex> lock(g_ewf_lock);
  if (!g_ewf_reenable_pending) return 1;
  // On failure the pending flag stays set, so the end of a later write tries the command again.
  if (!run_ewf({"c:", "-enable"})) return 0;
  g_ewf_reenable_pending = false;
  return 1;
}

namespace {

// The end step runs even when the operation failed, and its own failure replaces the operation's
// code. The lock is not held during the operation itself.
template <typename Op>
int32_t wrapped(Op op) {
  if (reg_EwfBeginWrite() == 0) return last_error_code();
  const int32_t rc = op();
  if (reg_EwfEndWrite() == 0) return last_error_code();
  return rc;
}

}  // namespace

// The path is used as given. prod_GetProductName comes through here while still working out the
// name, so asking it for the product at this point would re-enter its unfinished call_once.
int32_t reg_CreateKeyEx(HKEY hive, const char* subkey, uint32_t reserved, const char* cls,
                        uint32_t options, uint32_t sam, const OsSecurityAttributes* sa, HKEY* out,
                        uint32_t* disposition) {
  return wrapped([&] {
    return os_RegCreateKeyEx(hive, subkey, reserved, cls, options, sam, sa, out, disposition);
  });
}

int32_t reg_SetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t size) {
  return wrapped([&] { return os_RegSetValueEx(key, name, reserved, type, data, size); });
}

int32_t reg_DeleteValueEx(HKEY key, const char* name) {
  return wrapped([&] { return os_RegDeleteValue(key, name); });
}
