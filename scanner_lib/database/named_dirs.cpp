/*
 * Maps directory names to path texts and, for the user-data names, tries to end at a directory the
 * process can write. Control runs from path_ResolveForServer through path_GetNamed to
 * path_ResolveNamed, which asks the environment first and builds a default below path_GetRoot
 * otherwise; SplitName vets the name in all three. Results keep the spelling they were found in,
 * and Native makes the Linux copy used to look at them. They lie in unlocked global strings or in
 * the environment's own storage, so a caller that keeps a text must copy it.
 */
#include "database/named_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "database/platform_info.h"
#include "database/process_util.h"
#include "database/product_name.h"
#include "database/registry_access.h"
#include "database/server_names.h"
#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_registry.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRuntimeKey = "SOFTWARE\\Quenvald\\Vantorix";
constexpr int kNameTooLong = 22;
constexpr size_t kNameLimit = 256;  // a name plus 7 must stay within it

// Hives the registry store does not predefine; reads of them fail.
const HKEY kHkeyPerformanceData = reinterpret_cast<HKEY>(uintptr_t{0x80000004u});
const HKEY kHkeyDynData = reinterpret_cast<HKEY>(uintptr_t{0x80000006u});

// One buffer per operation.
std::string g_resolved;
// Also rewritten by path_ResolveNamed when it falls back to the default root, so a pointer from
// path_GetRootFor does not survive such a lookup.
std::string g_root;
std::string g_fallback;
std::string g_server;

// A text that becomes one component of a path: it must not lead elsewhere.
bool IsComponent(std::string_view s, bool allow_empty) {
  // An empty text is allowed for a base name, since the name "VTX_" alone leaves nothing after its
  // prefix, but not for a product.
  if (s.empty()) return allow_empty;
  if (s == "." || s == "..") return false;
  return s.find_first_of("/\\") == std::string_view::npos;
}

// The host is pasted between backslashes into a UNC text, so only characters that cannot end that
// component pass. A colon is refused too, which rules out "host:port" and literal IPv6 addresses.
bool IsHostName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "\\server\..." names another computer's file system, never a local file.
bool IsRemote(std::string_view path) { return path.size() >= 2 && path.substr(0, 2) == "\\\\"; }

// The Linux form of a path text: '\' separates, a drive prefix is "/".
std::string Native(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // "C:\data\x" becomes "/data/x", "C:data" becomes "/data" and "C:" alone becomes "/". The drive
  // letter is dropped, so C: and D: share one tree.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.erase(0, 2);
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  }
  return p;
}

bool DirExists(std::string_view path) {
  // Without this test Native would turn "\\srv\x" into "//srv/x", which Linux opens as the local
  // directory /srv/x.
  if (IsRemote(path)) return false;
  OsErrorKeeper keep;
  std::error_code ec;
  return fs::is_directory(Native(path), ec);
}

// Creates the directory's last level only (its parent must exist).
void CreateOneLevel(std::string_view path, bool secure) {
  if (IsRemote(path)) return;
  OsErrorKeeper keep;
  const fs::path p(Native(path));
  std::error_code ec;
  // A relative path of one component has an empty parent, and "." stands in for it. A missing
  // parent ends the call silently; nothing is reported to the caller, who has to test the
  // directory afterwards.
  if (!fs::is_directory(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec)) return;
  if (secure) {
    // When the attributes cannot be had, nothing is created, rather than a directory without them.
    const OsSecurityAttributes* sa = os_GetSecurityAttributes();
    if (sa != nullptr) os_MakeSecureDirs(p.c_str(), sa);
  } else {
    fs::create_directory(p, ec);
  }
}

// Takes the base name, so VTX_EXPORTED_DATA, KRV_EXPORTED_DATA and plain exported_data all match.
bool IsUserDataDir(std::string_view base) {
  return os_EqualNoCase(base, "REPLAY_OPTIONS") || os_EqualNoCase(base, "EXPORTED_DATA") ||
         os_EqualNoCase(base, "EXPORTED_IMAGES");
}

// The name as looked up (KRV_ read as VTX_) and its base name; false with
// errno set when the name is refused.
bool SplitName(const char* name, std::string* lookup, std::string* base) {
  // The longest name accepted has 249 characters, as 249 + 7 = 256; one of 250 is refused.
  if (name == nullptr || std::strlen(name) + 7 > kNameLimit) {
    errno = kNameTooLong;
    return false;
  }
  *lookup = name;
  // "KRV_EXPORTED_DATA" gives the lookup "VTX_EXPORTED_DATA" and the base "EXPORTED_DATA"; a name
  // with neither prefix serves as both. Prefixes match in any case, but a name typed "vtx_..."
  // keeps its spelling for the lookup, and getenv is case-sensitive.
  if (os_StartsNoCase(*lookup, "KRV_")) lookup->replace(0, 4, "VTX_");
  *base = os_StartsNoCase(*lookup, "VTX_") ? lookup->substr(4) : *lookup;
  if (!IsComponent(*base, true)) {
    os_SetError(oserr::kInvalidName);
    return false;
  }
  return true;
}

HKEY HiveByName(std::string_view name) {
  struct Hive {
    const char* name;
    HKEY hive;
  };
  const Hive hives[] = {
      {"ClassesRoot", HKEY_CLASSES_ROOT},
      {"CurrentUser", HKEY_CURRENT_USER},
      {"LocalMachine", HKEY_LOCAL_MACHINE},
      {"Users", HKEY_USERS},
      {"PerformanceData", kHkeyPerformanceData},
      {"CurrentConfig", HKEY_CURRENT_CONFIG},
      {"DynData", kHkeyDynData},
  };
  for (const Hive& h : hives) {
    if (os_EqualNoCase(name, h.name)) return h.hive;
  }
  return nullptr;
}

// A string value of any length, up to its first NUL; false when there is
// none to use.
bool ReadText(HKEY hive, const std::string& key_path, const std::string& value_name,
              std::string* out) {
  uint32_t type = REG_NONE;
  uint32_t size = 0;
  // The first read passes no buffer and only asks for the size.
  if (reg_AccessValue(hive, key_path.c_str(), KEY_QUERY_VALUE, value_name.c_str(), &type, nullptr,
                      &size) != 0) {
    return false;
  }
  // The value may grow between the two reads; try again with its new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The extra byte keeps the buffer non-empty for a value of size 0. Only `size` bytes are
    // offered to the read below.
    std::vector<char> data(size + 1, '\0');
    uint32_t got = size;
    const int32_t rc = reg_AccessValue(hive, key_path.c_str(), KEY_QUERY_VALUE, value_name.c_str(),
                                       &type, data.data(), &got);
    if (rc == oserr::kMoreData) {
      size = got;
      continue;
    }
    if (rc != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // The stored text may lack a terminator, so the search for a NUL is bounded by the bytes
    // received.
    out->assign(data.data(), strnlen(data.data(), got));
    return true;
  }
  return false;
}

// The registry text a %\hive\key\value% reference points to.
bool FollowReference(std::string_view value, std::string* out) {
  // "%\LocalMachine\SOFTWARE\App\Dir%" splits into the hive LocalMachine, the key path
  // "SOFTWARE\App" and the value name "Dir": the hive ends at the second backslash, the value name
  // starts after the last. The caller guarantees both percent signs, hence at least two
  // characters.
  const std::string_view inner = value.substr(1, value.size() - 2);
  if (inner.empty() || inner[0] != '\\') return false;
  const size_t hive_end = inner.find('\\', 1);
  if (hive_end == std::string_view::npos) return false;
  const std::string_view rest = inner.substr(hive_end + 1);
  const size_t last = rest.rfind('\\');
  if (last == std::string_view::npos) return false;
  const HKEY hive = HiveByName(inner.substr(1, hive_end - 1));
  if (hive == nullptr) return false;
  return ReadText(hive, std::string(rest.substr(0, last)), std::string(rest.substr(last + 1)), out);
}

// The local application-data folder, created when missing.
bool LocalAppData(std::string* out) {
  OsErrorKeeper keep;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead; with neither absolute there is
  // no folder.
  if (xdg != nullptr && xdg[0] == '/') {
    *out = xdg;
  } else if (home != nullptr && home[0] == '/') {
    *out = std::string(home) + "/.local/share";
  } else {
    return false;
  }
  std::error_code ec;
  fs::create_directories(*out, ec);
  // This test alone decides, whatever create_directories reported.
  return fs::is_directory(*out, ec);
}

bool CanWrite(const std::string& path) { return path_CheckAccess(path.c_str(), kPathGenericWrite); }

}  // namespace

const char* path_ResolveNamed(const char* name) {
  std::string lookup;
  std::string base;
  if (!SplitName(name, &lookup, &base)) return nullptr;
  // A variable set to an empty text counts as set and is returned as "", without the default.
  const char* value = std::getenv(lookup.c_str());
  if (value == nullptr) {
    const char* root = path_GetRoot();
    if (root == nullptr) return nullptr;
    for (char& c : base) c = os_AsciiUpper(c);
    g_resolved = std::string(root) + "/" + base;
    return g_resolved.c_str();
  }
  const std::string_view v(value);
  // The length test keeps a lone "%" from matching as both ends. A reference that cannot be
  // followed is not an error: the raw text, percent signs included, is returned below.
  if (v.size() >= 2 && v.front() == '%' && v.back() == '%') {
    std::string text;
    if (FollowReference(v, &text)) {
      g_resolved = std::move(text);
      return g_resolved.c_str();
    }
  }
  return value;
}

const char* path_GetNamed(const char* name) {
  const char* dir = path_ResolveNamed(name);
  if (dir == nullptr) return nullptr;
  std::string lookup;
  std::string base;
  // The result needs no check, because path_ResolveNamed has just accepted the same name.
  SplitName(name, &lookup, &base);
  if (!IsUserDataDir(base)) return dir;

  const std::string resolved(dir);
  // Creation comes before the write test, since a missing directory would fail that test and send
  // the caller to the fallback.
  if (!DirExists(resolved)) CreateOneLevel(resolved, true);
  if (CanWrite(resolved)) return dir;
  // No remote-desktop sessions on Linux: no client drive to try.

  std::string path;
  // With no application-data folder the unwritable directory is still returned, so a non-null
  // result does not promise write access.
  if (!LocalAppData(&path)) return dir;
  const std::string parts[] = {"Quenvald", prod_GetProductName(), base};
  // The levels are made from the top down because CreateOneLevel needs an existing parent.
  for (const std::string& part : parts) {
    path += "/" + part;
    if (!CanWrite(path)) CreateOneLevel(path, false);
  }
  g_fallback = std::move(path);
  return g_fallback.c_str();
}

const char* path_GetRoot() { return path_GetRootFor(prod_GetProductName()); }

const char* path_GetRootFor(const char* product) {
  // Keeps a product such as "../x" from leading the default root out of /var/lib.
  if (product == nullptr || !IsComponent(product, false)) {
    os_SetError(oserr::kInvalidName);
    return nullptr;
  }
  std::string root;
  if (ReadText(HKEY_LOCAL_MACHINE, kRuntimeKey, "Root:", &root)) {
    g_root = std::move(root);
  } else {
    // Package data lives under /var/lib; a top-level /<product> is neither
    // there on Linux nor makeable by an ordinary account.
    g_root = std::string("/var/lib/") + product;
    for (char& c : g_root) c = os_AsciiLower(c);
  }
  return g_root.c_str();
}

char path_GetSystemDrive() { return os_IsXpacController() != nullptr ? 'D' : 'C'; }

int path_CheckAccess(const char* path, uint32_t access) {
  if (path == nullptr || path[0] == '\0' || IsRemote(path)) return 0;
  if ((access & kPathGenericAll) != 0) {
    access |= kPathGenericRead | kPathGenericWrite | kPathGenericExecute;
  }
  // F_OK is 0, so a mask with none of the rights below, such as kPathFileReadAttributes alone,
  // only asks whether the path exists.
  int mode = F_OK;
  if ((access & (kPathGenericRead | kPathFileReadData | kPathFileReadEa)) != 0) mode |= R_OK;
  if ((access & (kPathGenericWrite | kPathFileWriteData | kPathFileAppendData | kPathFileWriteEa |
                 kPathFileWriteAttributes | kPathFileDeleteChild | kPathDelete | kPathWriteDac |
                 kPathWriteOwner)) != 0) {
    mode |= W_OK;
  }
  if ((access & (kPathGenericExecute | kPathFileExecute)) != 0) mode |= X_OK;
  OsErrorKeeper keep;
  // AT_EACCESS checks with the effective user and group, the ones that opening a file would use;
  // plain access() would take the real ones.
  return faccessat(AT_FDCWD, Native(path).c_str(), mode, AT_EACCESS) == 0 ? 1 : 0;
}

const char* path_ResolveForServer(const char* server, const char* name) {
  // Copies the text into g_server, so the result outlives later path_GetNamed calls.
  auto local = [](const char* local_name) -> const char* {
    const char* dir = path_GetNamed(local_name);
    if (dir == nullptr) return nullptr;
    g_server = dir;
    return g_server.c_str();
  };
  if (server == nullptr) return local(name);
  std::string lookup;
  std::string base;
  if (!SplitName(name, &lookup, &base)) return nullptr;
  const std::string_view given(name);
  // The spelling VTX_ alone counts as the prefix here.
  const std::string stripped(given.substr(0, 4) == "VTX_" ? given.substr(4) : given);

  if (net_ClassifyServer(server) == kServerFileUrl) {
    if (os_EqualNoCase(lookup, "VTX_LOGGED_DATA")) {
      g_server = server;
      return g_server.c_str();
    }
    if (os_StartsNoCase(server, "PROVIDER=") || os_EqualNoCase(lookup, "VTX_CURRENT_CONFIG")) {
      return local(name);
    }
    if (!IsComponent(stripped, true)) {
      os_SetError(oserr::kInvalidName);
      return nullptr;
    }
    std::string text(server);
    // From "C:\a\b\x" the candidates are "C:\a\b\<name>", "C:\a\<name>" and "C:\<name>"; then "C:"
    // has no separator left and the local directory is used. Each pass cuts the text at the
    // separator it found, so the loop ends. A slash separates only once no backslash remains.
    for (;;) {
      size_t cut = text.rfind('\\');
      if (cut == std::string::npos) cut = text.rfind('/');
      if (cut == std::string::npos) return local(name);
      const std::string candidate = text.substr(0, cut + 1) + stripped;
      if (!IsRemote(candidate)) {
        OsErrorKeeper keep;
        std::error_code ec;
        for (fs::directory_iterator it(Native(candidate), ec), end; !ec && it != end;
             it.increment(ec)) {
          std::error_code ec2;
          // One entry that is not a directory is enough. A candidate that is missing, empty or
          // holds only subdirectories is passed over.
          if (!it->is_directory(ec2)) {
            g_server = candidate;
            return g_server.c_str();
          }
        }
      }
      text.resize(cut);
    }
  }

  if (net_IsLocalServer(server)) return local(name);

  const char* value = std::getenv(lookup.c_str());
  // Values shorter than two characters are ignored. Unlike in path_ResolveNamed, a %...% reference
  // is returned as it stands.
  if (value != nullptr && std::strlen(value) >= 2) {
    g_server = value;
    return g_server.c_str();
  }
  std::string host(server);
  if (host.rfind("\\\\", 0) == 0) host.erase(0, 2);
  if (!IsHostName(host) || !IsComponent(stripped, true)) {
    os_SetError(oserr::kInvalidName);
    return nullptr;
  }
  std::string dir = "\\\\" + host + "\\";
  // For host srv1, "VTX_ABC" gives "\\srv1\<product>\ABC" and "ABC" gives "\\srv1\ABC".
  dir += given.substr(0, 4) == "VTX_" ? std::string(prod_GetProductName()) + "\\" + stripped
                                      : stripped;
  // The text built above is a UNC path, which DirExists, CreateOneLevel and CanWrite all turn
  // down, so user-data names end at the local directory here.
  if (IsUserDataDir(base)) {
    if (!DirExists(dir)) CreateOneLevel(dir, false);
    if (!CanWrite(dir)) return local(base.c_str());
  }
  g_server = std::move(dir);
  return g_server.c_str();
}
