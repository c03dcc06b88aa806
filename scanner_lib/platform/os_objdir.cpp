/*
 * Turns a named object's name into a file path below the configured object directory, and removes
 * such files. A name is first cut into components and each one checked, before the file system is
 * touched. Then the directory is vetted, and the path grows from it as an optional hosts/ part,
 * the type's folder and the components. The attributes pointer decides the mode: with it missing
 * directories are made, without it they are only looked up. Failures set the last error and return
 * -1, leaving the caller's output string unwritten.
 */
#include "platform/os_objdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_security.h"
#include "platform/os_settings.h"

namespace {

// The configured directory without trailing slashes; refused unless absolute.
int configured_dir(std::string* dir) {
  *dir = os_SettingObjectDir();
  while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  // Trimming stops at one character, so "/" survives while "/a//" becomes "/a".
  if (dir->empty() || (*dir)[0] != '/') {
    os_SetError(oserr::kInvalidName);
    return -1;
  }
  return 0;
}

// A directory we may trust with our objects.
int check_dir(const std::string& dir) {
  // lstat does not follow a symbolic link, so a link in the directory's own place fails the
  // S_ISDIR test.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  const bool foreign_owner = st.st_uid != geteuid() && st.st_uid != 0;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0 || foreign_owner) {
    os_SetError(oserr::kAccessDenied);
    return -1;
  }
  return 0;
}

bool valid_component(std::string_view c) {
  // Separators are refused too, so a component cannot climb out of its folder; "a..b" passes,
  // since only the exact names are special.
  if (c.empty() || c == "." || c == "..") return false;
  for (const char ch : c) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// The views point into the caller's string. There is at least one part, so back() is valid, and a
// trailing '\' yields an empty last part, which valid_component refuses.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find('\\', start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

const char* folder_of(OsObjectType type) {
  switch (type) {
    case OsObjectType::kSection: return "section";
    case OsObjectType::kMutex: return "mutex";
    case OsObjectType::kMailslot: return "mailslot";
    case OsObjectType::kPipe: return "pipe";
  }
  return "";
}

int invalid_name() {
  os_SetError(oserr::kInvalidName);
  return -1;
}

}  // namespace

int os_OpenObjectDir(const OsSecurityAttributes* sa, std::string* out) {
  std::string dir;
  if (configured_dir(&dir) != 0) return -1;
  // Creation comes first because check_dir fails on a missing directory.
  if (os_MakeSecureDirs(dir.c_str(), sa) != 0) return -1;
  if (check_dir(dir) != 0) return -1;
  *out = dir;
  return 0;
}

int os_ObjectPath(OsObjectType type, const char* name, const OsSecurityAttributes* sa,
                  std::string* out) {
  if (name == nullptr) return invalid_name();
  const std::string_view folder = folder_of(type);
  std::string_view rest(name);
  std::string host;  // empty: this computer
  if (type == OsObjectType::kMailslot || type == OsObjectType::kPipe) {
    // \\<host>\<folder>\<name...>
    if (rest.substr(0, 2) != "\\\\") return invalid_name();
    // For `\\.\pipe\a\b`, h becomes ".", the folder matches "pipe" without regard to case, and
    // `a\b` is left to split.
    rest.remove_prefix(2);
    const size_t end = rest.find('\\');
    if (end == std::string_view::npos) return invalid_name();
    const std::string_view h = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const size_t fend = rest.find('\\');
    if (fend == std::string_view::npos || !os_EqualNoCase(rest.substr(0, fend), folder))
      return invalid_name();
    rest.remove_prefix(fend + 1);
    if (h != ".") {
      if (!valid_component(h)) return invalid_name();
      host = h;
    }
  }
  const std::vector<std::string_view> parts = split(rest);
  for (const std::string_view p : parts)
    if (!valid_component(p)) return invalid_name();

  std::string dir;
  if (sa != nullptr) {
    if (os_OpenObjectDir(sa, &dir) != 0) return -1;
  } else {
    if (configured_dir(&dir) != 0) return -1;
    if (check_dir(dir) != 0) return -1;
  }
  std::string base = dir;
  if (!host.empty()) {
    base += "/hosts/" + host;
    // A creator skips this test, as os_MakeSecureDirs below makes the host's tree.
    if (sa == nullptr) {
      struct stat st {};
      if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        os_SetError(oserr::kBadNetPath);
        return -1;
      }
    }
  }
  std::string parent = base + "/" + std::string(folder);
  // Stops before the last part, which names the object itself and is not made here.
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += "/" + std::string(parts[i]);
  if (sa != nullptr && os_MakeSecureDirs(parent.c_str(), sa) != 0) return -1;
  *out = parent + "/" + std::string(parts.back());
  return 0;
}

int os_RemoveObject(OsObjectType type, const char* name) {
  std::string path;
  if (os_ObjectPath(type, name, nullptr, &path) != 0) return -1;
  if (unlink(path.c_str()) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}
