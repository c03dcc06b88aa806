// The registry store: keys are directories, values a text file per key.
//
// Volatile keys live in the object directory under registry/<HIVE>/. A
// volatile key's parent may be a persistent key, so that tree holds
// placeholder directories standing for persistent keys; a directory there is
// a key only when it holds a values file (created with the key). Lookup asks
// the persistent tree first, then the volatile one.
//
// Locks: the key's directory itself is flock'ed, shared by readers of its
// values, exclusive by writers and by whoever creates a subkey in it (for a
// persistent key also when the subkey is volatile), so lookup and creation
// are one step across processes and no lock file shows up in the key.
#include "platform/os_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>

#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_file.h"
#include "platform/os_objdir.h"
#include "platform/os_process.h"
#include "platform/os_registry_internal.h"
#include "platform/os_security.h"
#include "platform/os_settings.h"

namespace {

constexpr uint64_t kMagic = 0x5654584f53524547ull;  // "VTXOSREG"
constexpr int32_t kChildMustBeVolatile = 1021;
// A values file larger than this is not a registry key's (Windows keeps
// values far smaller); refusing it bounds what a read may allocate.
constexpr off_t kMaxValuesFile = 64 << 20;

struct Hive {
  uintptr_t handle;
  const char* name;
  bool remote_ok;
};
constexpr Hive kHives[] = {
    {0x80000000u, "HKEY_CLASSES_ROOT", false},   {0x80000001u, "HKEY_CURRENT_USER", false},
    {0x80000002u, "HKEY_LOCAL_MACHINE", true},   {0x80000003u, "HKEY_USERS", true},
    {0x80000005u, "HKEY_CURRENT_CONFIG", false},
};

int hive_index(HKEY key) {
  const auto v = reinterpret_cast<uintptr_t>(key);
  for (size_t i = 0; i < std::size(kHives); ++i)
    if (kHives[i].handle == v) return static_cast<int>(i);
  return -1;
}

bool is_reserved_handle(const void* p) {
  const auto v = reinterpret_cast<uintptr_t>(p);
  return v >= 0x80000000u && v <= 0x800000FFu;
}

int32_t last_errno() { return os_ErrorFromErrno(errno); }

// Default security when the caller gives none: the store's modes, the
// process's own group.
OsSecurityAttributes default_sa() {
  OsSecurityAttributes sa{};
  sa.length = sizeof(sa);
  sa.file_mode = 0660;
  sa.dir_mode = 0770;
  sa.admin_gid = static_cast<gid_t>(-1);
  return sa;
}

// ---- handle table --------------------------------------------------------

struct HandleTable {
  std::mutex mu;
  std::unordered_map<const OsRegKey*, std::shared_ptr<OsRegKey>> keys;
  uint64_t next_id = 1;
};

// Never destroyed: a key closed from another static's destructor still works.
// It lies in the module's own storage, and with no key open it holds no
// memory, so a plug-in holding this code leaves nothing behind when it is
// unloaded.
HandleTable& handles() {
  alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
  static HandleTable* t = new (storage) HandleTable;
  return *t;
}

HKEY publish(std::shared_ptr<OsRegKey> key) {
  HandleTable& t = handles();
  std::lock_guard<std::mutex> lock(t.mu);
  // An object that happened to sit at a predefined handle's value would be
  // taken for that root; such an address is left unused.
  std::vector<std::shared_ptr<OsRegKey>> unusable;
  while (is_reserved_handle(key.get())) {
    unusable.push_back(key);
    key = std::make_shared<OsRegKey>(*key);
  }
  key->magic = kMagic;
  key->id = t.next_id++;
  HKEY h = key.get();
  t.keys.emplace(key.get(), std::move(key));
  return h;
}

// ---- names and paths -----------------------------------------------------

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string hive_dir(int hive) { return join(os_SettingRegistryRoot(), kHives[hive].name); }

int32_t check_component(const std::string& c) {
  if (c.empty()) return oserr::kInvalidParameter;
  if (c == "." || c == ".." || c.find('/') != std::string::npos ||
      os_EqualNoCase(c, osreg::kValuesFile))
    return oserr::kInvalidName;
  return 0;
}

// A subkey path: components between '\'; one leading and one trailing '\'
// are allowed, an empty component elsewhere is not.
int32_t split_path(const char* subkey, std::vector<std::string>* out) {
  if (subkey == nullptr) return 0;
  std::string_view s(subkey);
  if (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  if (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  if (s.empty()) return 0;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find('\\', start);
    std::string c(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (const int32_t rc = check_component(c); rc != 0) return rc;
    out->push_back(std::move(c));
    if (pos == std::string_view::npos) return 0;
    start = pos + 1;
  }
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_values_file(const std::string& dir) {
  struct stat st {};
  return stat(join(dir, osreg::kValuesFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Subdirectories of `dir` that may be keys, as stored. 2 when dir is missing.
int32_t list_dirs(const std::string& dir, std::vector<std::string>* out) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_errno();
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int32_t rc = last_errno();
    close(fd);
    return rc;
  }
  int32_t rc = 0;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) rc = last_errno();
      break;
    }
    const std::string name(e->d_name);
    // A name with '\' could never be asked for, and "values.reg" is the file.
    if (name == "." || name == ".." || name.find('\\') != std::string::npos ||
        os_EqualNoCase(name, osreg::kValuesFile))
      continue;
    bool dir_entry = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      dir_entry = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir_entry) out->push_back(name);
  }
  closedir(d);
  return rc;
}

// The entry of `dir` naming `comp` ignoring case (the exact spelling first,
// else the lowest, so the choice is stable). With `need_values` only a
// directory holding a values file counts (the volatile tree). 0 or 2.
int32_t find_child_dir(const std::string& dir, const std::string& comp, bool need_values,
                       std::string* found) {
  const std::string exact = join(dir, comp);
  struct stat st {};
  if (stat(exact.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && (!need_values || has_values_file(exact))) {
      *found = comp;
      return 0;
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return last_errno();
  }
  std::vector<std::string> names;
  const int32_t rc = list_dirs(dir, &names);
  if (rc == oserr::kFileNotFound || rc == oserr::kPathNotFound) return oserr::kFileNotFound;
  if (rc != 0) return rc;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (n == comp || !os_EqualNoCase(n, comp)) continue;
    if (need_values && !has_values_file(join(dir, n))) continue;
    *found = n;
    return 0;
  }
  return oserr::kFileNotFound;
}

int32_t make_dir(const std::string& path, const OsSecurityAttributes& sa) {
  if (mkdir(path.c_str(), sa.dir_mode) != 0) return last_errno();
  if (os_ApplySecurityPath(path.c_str(), &sa, true) != 0) return errno;
  return 0;
}

// An empty values file; for a volatile key it is what makes it a key.
int32_t make_values_file(const std::string& dir, const OsSecurityAttributes& sa) {
  const std::string path = join(dir, osreg::kValuesFile);
  OsFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, sa.file_mode));
  if (fd.get() < 0) return errno == EEXIST ? 0 : last_errno();
  if (os_ApplySecurityFd(fd.get(), &sa, false) != 0) return errno;
  return 0;
}

// registry/<HIVE> of the object directory. Without `create` nothing is made
// and an object directory that is missing or fails its checks hides the
// volatile tree (2).
int32_t volatile_hive_dir(int hive, const OsSecurityAttributes* sa, bool create, std::string* out) {
  const OsSecurityAttributes dsa = default_sa();
  const OsSecurityAttributes& use = sa != nullptr ? *sa : dsa;
  if (!create && !is_dir(os_SettingObjectDir())) return oserr::kFileNotFound;
  std::string objdir;
  if (os_OpenObjectDir(&use, &objdir) != 0) return create ? errno : oserr::kFileNotFound;
  *out = objdir + "/registry/" + kHives[hive].name;
  if (create && os_MakeSecureDirs(out->c_str(), &use) != 0) return errno;
  return 0;
}

// The volatile tree's directory standing for persistent key `k`; with
// `create`, missing placeholders are made.
int32_t mirror_dir(const OsRegKey& k, const OsSecurityAttributes* sa, bool create,
                   std::string* out) {
  if (k.remote) return oserr::kFileNotFound;
  std::string path;
  if (const int32_t rc = volatile_hive_dir(k.hive, sa, create, &path); rc != 0) return rc;
  const OsSecurityAttributes dsa = default_sa();
  for (const std::string& c : k.comps) {
    std::string name;
    int32_t rc = find_child_dir(path, c, false, &name);
    if (rc == oserr::kFileNotFound && create) {
      name = c;
      rc = make_dir(join(path, c), sa != nullptr ? *sa : dsa);
      if (rc == oserr::kAlreadyExists && is_dir(join(path, c))) rc = 0;  // made meanwhile
    }
    if (rc != 0) return rc;
    path = join(path, name);
  }
  *out = path;
  return 0;
}

std::shared_ptr<OsRegKey> child_of(const OsRegKey& parent, const std::string& name, std::string dir,
                                   bool is_volatile) {
  auto c = std::make_shared<OsRegKey>();
  c->hive = parent.hive;
  c->remote = parent.remote;
  c->is_volatile = is_volatile;
  c->comps = parent.comps;
  c->comps.push_back(name);
  c->dir = std::move(dir);
  return c;
}

// The subkey `comp` of `cur`: 0, 2 when there is none, or an error.
int32_t lookup_child(const OsRegKey& cur, const std::string& comp, std::shared_ptr<OsRegKey>* out) {
  std::string name;
  if (!cur.is_volatile) {
    int32_t rc = find_child_dir(cur.dir, comp, false, &name);
    if (rc == 0) {
      *out = child_of(cur, name, join(cur.dir, name), false);
      return 0;
    }
    if (rc != oserr::kFileNotFound || cur.remote) return rc;
    std::string mirror;
    if ((rc = mirror_dir(cur, nullptr, false, &mirror)) != 0) return rc;
    if ((rc = find_child_dir(mirror, comp, true, &name)) != 0) return rc;
    *out = child_of(cur, name, join(mirror, name), true);
    return 0;
  }
  if (const int32_t rc = find_child_dir(cur.dir, comp, true, &name); rc != 0) return rc;
  *out = child_of(cur, name, join(cur.dir, name), true);
  return 0;
}

int32_t lock_dir(const std::string& dir, int op, OsFd* out) {
  out->reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out->get() < 0) return last_errno();
  while (flock(out->get(), op) != 0)
    if (errno != EINTR) return last_errno();
  return 0;
}

// Creates the subkey `comp` of `cur`, whose directory is locked exclusively
// and which has been seen not to hold it.
int32_t make_child(const OsRegKey& cur, const std::string& comp, bool want_volatile,
                   const OsSecurityAttributes* sa, std::shared_ptr<OsRegKey>* out) {
  const OsSecurityAttributes dsa = default_sa();
  const OsSecurityAttributes& use = sa != nullptr ? *sa : dsa;
  if (cur.is_volatile && !want_volatile) return kChildMustBeVolatile;
  if (!want_volatile) {
    const std::string dir = join(cur.dir, comp);
    if (const int32_t rc = make_dir(dir, use); rc != 0) return rc;
    // The directory is the key already; the values file carries its security.
    if (const int32_t rc = make_values_file(dir, use); rc != 0) return rc;
    *out = child_of(cur, comp, dir, false);
    return 0;
  }
  if (cur.remote) return oserr::kInvalidParameter;
  std::string parent = cur.dir;
  if (!cur.is_volatile) {
    if (const int32_t rc = mirror_dir(cur, sa, true, &parent); rc != 0) return rc;
  }
  // A directory without values file here is a placeholder left by a
  // persistent key that has gone, or a creation that died half-way: it
  // becomes the key.
  std::string name;
  int32_t rc = find_child_dir(parent, comp, false, &name);
  if (rc == 0 && name != comp &&
      rename(join(parent, name).c_str(), join(parent, comp).c_str()) == 0)
    name = comp;
  if (rc == oserr::kFileNotFound) {
    name = comp;
    rc = make_dir(join(parent, comp), use);
  } else if (rc == 0) {
    rc = os_ApplySecurityPath(join(parent, name).c_str(), &use, true) == 0 ? 0 : errno;
  }
  if (rc != 0) return rc;
  const std::string dir = join(parent, name);
  if ((rc = make_values_file(dir, use)) != 0) return rc;
  *out = child_of(cur, name, dir, true);
  return 0;
}

// Access the store's files give to what `sam` asks for.
int32_t check_access(const OsRegKey& k, uint32_t sam) {
  int dir_mode = 0;
  int file_mode = 0;
  if ((sam & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY)) != 0) dir_mode |= R_OK | X_OK;
  if ((sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0) dir_mode |= W_OK | X_OK;
  if ((sam & KEY_QUERY_VALUE) != 0) file_mode |= R_OK;
  if ((sam & KEY_SET_VALUE) != 0) file_mode |= W_OK;
  if (dir_mode != 0 && faccessat(AT_FDCWD, k.dir.c_str(), dir_mode, AT_EACCESS) != 0) {
    // A predefined root's directory is made on first write.
    if (!(errno == ENOENT && k.root)) return last_errno();
  }
  const std::string values = join(k.dir, osreg::kValuesFile);
  if (file_mode != 0 && faccessat(AT_FDCWD, values.c_str(), file_mode, AT_EACCESS) != 0 &&
      errno != ENOENT)
    return last_errno();
  return 0;
}

// ---- values files --------------------------------------------------------

// Writers carry what they read into the new file: a symlink in the values
// file's place is refused, never followed.
int32_t read_values_at(int dirfd, osreg::ValuesFile* out) {
  OsFd fd(os_OpenRegularFileAt(dirfd, osreg::kValuesFile, O_RDONLY, false, nullptr, nullptr));
  if (fd.get() < 0) return errno == oserr::kFileNotFound ? 0 : errno;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return last_errno();
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxValuesFile) return oserr::kRegistryCorrupt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxValuesFile)) return oserr::kRegistryCorrupt;
  }
  *out = osreg::ParseValues(text);
  return 0;
}

// The key's values under a shared lock. A key whose directory has gone has
// no values.
int32_t read_values(const OsRegKey& k, osreg::ValuesFile* out) {
  OsFd dir;
  const int32_t rc = lock_dir(k.dir, LOCK_SH, &dir);
  if (rc == oserr::kFileNotFound || rc == oserr::kPathNotFound) return 0;
  if (rc != 0) return rc;
  return read_values_at(dir.get(), out);
}

int32_t write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Replaces the values file by `text`: a temporary file in the key's
// directory with the old file's security (or the directory's), renamed over.
int32_t replace_values_file(const OsRegKey& k, int dirfd, const std::string& text) {
  struct stat st {};
  OsSecurityAttributes sa = default_sa();
  if (fstatat(dirfd, osreg::kValuesFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    sa.file_mode = st.st_mode & 07777;
    sa.admin_gid = st.st_gid;
  } else if (fstat(dirfd, &st) == 0) {
    sa.file_mode = st.st_mode & 0666;
    sa.admin_gid = st.st_gid;
  }
  std::string tmp = join(k.dir, ".values.reg.XXXXXX");
  OsFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return last_errno();
  int32_t rc = os_ApplySecurityFd(fd.get(), &sa, false) == 0 ? 0 : errno;
  if (rc == 0) rc = write_all(fd.get(), text);
  if (rc == 0 && close(fd.get()) != 0 && errno != EINTR) rc = last_errno();
  fd.reset(-1);
  if (rc == 0 && rename(tmp.c_str(), join(k.dir, osreg::kValuesFile).c_str()) != 0)
    rc = last_errno();
  if (rc != 0) unlink(tmp.c_str());
  return rc;
}

// Read, change and write back the values under the exclusive lock, so
// writers in several processes lose nothing. `change` returns 0 to write.
template <typename F>
int32_t modify_values(const OsRegKey& k, F change) {
  OsFd dir;
  if (const int32_t rc = lock_dir(k.dir, LOCK_EX, &dir); rc != 0) return rc;
  osreg::ValuesFile file;
  if (const int32_t rc = read_values_at(dir.get(), &file); rc != 0) return rc;
  if (const int32_t rc = change(file); rc != 0) return rc;
  const std::string text = osreg::FormatValues(file);
  // Never write what a reader would refuse.
  if (text.size() > static_cast<size_t>(kMaxValuesFile)) return oserr::kNotEnoughMemory;
  return replace_values_file(k, dir.get(), text);
}

osreg::Line* find_value(osreg::ValuesFile& file, std::string_view name) {
  for (osreg::Line& l : file.lines)
    if (l.valid && os_EqualNoCase(l.value.name, name)) return &l;
  return nullptr;
}

std::string_view value_name(const char* name) { return name != nullptr ? name : ""; }

// Copies a name under the system's contract: *len is the buffer size in
// characters (terminator included) on entry, the length without it on
// return; 234, *len unchanged, when it does not fit.
int32_t copy_name(const std::string& n, char* buf, uint32_t* len) {
  if (n.size() >= *len) return oserr::kMoreData;
  memcpy(buf, n.data(), n.size());
  buf[n.size()] = '\0';
  *len = static_cast<uint32_t>(n.size());
  return 0;
}

struct Subkey {
  std::string name;
  std::string dir;
  bool is_volatile;
};

// Subkeys in a stable order (ASCII case folded, then bytes).
int32_t list_subkeys(const OsRegKey& k, std::vector<Subkey>* out) {
  std::vector<std::string> names;
  int32_t rc = list_dirs(k.dir, &names);
  if (rc != 0 && rc != oserr::kFileNotFound && rc != oserr::kPathNotFound) return rc;
  if (!k.is_volatile) {
    for (std::string& n : names) out->push_back({n, join(k.dir, n), false});
    std::string mirror;
    names.clear();
    if (!k.remote && mirror_dir(k, nullptr, false, &mirror) == 0 &&
        list_dirs(mirror, &names) == 0) {
      const size_t persistent = out->size();
      for (std::string& n : names) {
        const std::string dir = join(mirror, n);
        if (!has_values_file(dir)) continue;
        bool shadowed = false;
        for (size_t i = 0; i < persistent; ++i) shadowed |= os_EqualNoCase((*out)[i].name, n);
        if (!shadowed) out->push_back({n, dir, true});
      }
    }
  } else {
    for (std::string& n : names)
      if (has_values_file(join(k.dir, n))) out->push_back({n, join(k.dir, n), true});
  }
  auto folded = [](std::string s) {
    for (char& c : s) c = os_AsciiLower(c);
    return s;
  };
  std::sort(out->begin(), out->end(), [&](const Subkey& a, const Subkey& b) {
    const std::string fa = folded(a.name), fb = folded(b.name);
    return fa != fb ? fa < fb : a.name < b.name;
  });
  return 0;
}

// Collects the directories of a key and, with `subtree`, of its subkeys.
// Each directory is visited once, so links that loop cannot make it explode.
struct WatchWalk {
  bool subtree;
  std::vector<std::string>* out;
  std::set<std::pair<dev_t, ino_t>> seen;

  bool first_visit(const std::string& dir) {
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second;
  }

  void walk(const std::string& dir, const std::string& mirror, bool is_volatile, int depth) {
    if (!first_visit(dir)) return;
    out->push_back(dir);
    if (!mirror.empty() && first_visit(mirror)) out->push_back(mirror);
    // Windows keys nest at most 512 deep.
    if (!subtree || depth >= 512) return;
    std::vector<std::string> names;
    if (list_dirs(dir, &names) != 0) return;
    if (is_volatile) {
      for (const std::string& n : names)
        if (has_values_file(join(dir, n))) walk(join(dir, n), "", true, depth + 1);
      return;
    }
    for (const std::string& n : names) {
      std::string child_mirror;
      if (!mirror.empty() && find_child_dir(mirror, n, false, &child_mirror) == 0)
        child_mirror = join(mirror, child_mirror);
      else
        child_mirror.clear();
      walk(join(dir, n), child_mirror, false, depth + 1);
    }
    if (mirror.empty()) return;
    std::vector<std::string> vnames;
    if (list_dirs(mirror, &vnames) != 0) return;
    for (const std::string& n : vnames) {
      bool shadowed = false;
      for (const std::string& p : names) shadowed |= os_EqualNoCase(p, n);
      if (!shadowed && has_values_file(join(mirror, n))) walk(join(mirror, n), "", true, depth + 1);
    }
  }
};

bool is_local_name(std::string_view m) {
  if (m.empty() || m == "." || os_EqualNoCase(m, "localhost")) return true;
  char host[256];
  uint32_t size = sizeof(host);
  return os_GetComputerName(host, &size) != 0 && os_EqualNoCase(m, std::string_view(host, size));
}

bool valid_host(std::string_view h) {
  if (h.empty() || h == "." || h == "..") return false;
  for (const char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- shared with change notification ------------------------------------

namespace osreg {

int32_t ResolveKey(HKEY key, std::shared_ptr<OsRegKey>* out) {
  const int hive = hive_index(key);
  if (hive >= 0) {
    auto k = std::make_shared<OsRegKey>();
    k->hive = hive;
    k->root = true;
    k->sam = KEY_ALL_ACCESS;
    k->dir = hive_dir(hive);
    *out = std::move(k);
    return 0;
  }
  if (key == nullptr) return oserr::kInvalidHandle;
  HandleTable& t = handles();
  std::lock_guard<std::mutex> lock(t.mu);
  const auto it = t.keys.find(key);
  if (it == t.keys.end() || it->second->magic != kMagic) return oserr::kInvalidHandle;
  *out = it->second;
  return 0;
}

int32_t EnsureRootDir(const OsRegKey& key) {
  if (!key.root || key.remote || is_dir(key.dir)) return 0;
  const OsSecurityAttributes sa = default_sa();
  return os_MakeSecureDirs(key.dir.c_str(), &sa) == 0 ? 0 : errno;
}

int32_t WatchDirectories(const OsRegKey& key, bool subtree, std::vector<std::string>* out) {
  if (!is_dir(key.dir)) return oserr::kFileNotFound;
  std::string mirror;
  if (!key.is_volatile && mirror_dir(key, nullptr, false, &mirror) != 0) mirror.clear();
  WatchWalk w{subtree, out, {}};
  w.walk(key.dir, mirror, key.is_volatile, 0);
  return 0;
}

}  // namespace osreg

// ---- the calls -----------------------------------------------------------

int32_t os_RegOpenKeyEx(HKEY parent, const char* subkey, uint32_t options, uint32_t sam,
                        HKEY* out) {
  (void)options;  // REG_OPTION_OPEN_LINK: there are no link keys
  OsErrorKeeper keep;
  if (out == nullptr) return oserr::kInvalidParameter;
  *out = nullptr;
  std::shared_ptr<OsRegKey> cur;
  if (const int32_t rc = osreg::ResolveKey(parent, &cur); rc != 0) return rc;
  std::vector<std::string> comps;
  if (const int32_t rc = split_path(subkey, &comps); rc != 0) return rc;
  for (const std::string& c : comps) {
    std::shared_ptr<OsRegKey> next;
    if (const int32_t rc = lookup_child(*cur, c, &next); rc != 0) return rc;
    cur = std::move(next);
  }
  if (const int32_t rc = check_access(*cur, sam); rc != 0) return rc;
  auto key = std::make_shared<OsRegKey>(*cur);
  key->sam = sam;
  *out = publish(std::move(key));
  return 0;
}

int32_t os_RegCreateKeyEx(HKEY parent, const char* subkey, uint32_t reserved, const char* cls,
                          uint32_t options, uint32_t sam, const OsSecurityAttributes* sa, HKEY* out,
                          uint32_t* disposition) {
  (void)reserved;
  (void)cls;  // key classes are not kept
  OsErrorKeeper keep;
  if (out == nullptr || (options & ~REG_OPTION_VOLATILE) != 0) return oserr::kInvalidParameter;
  *out = nullptr;
  std::shared_ptr<OsRegKey> cur;
  if (const int32_t rc = osreg::ResolveKey(parent, &cur); rc != 0) return rc;
  std::vector<std::string> comps;
  if (const int32_t rc = split_path(subkey, &comps); rc != 0) return rc;
  const bool want_volatile = (options & REG_OPTION_VOLATILE) != 0;
  bool created = false;
  for (size_t i = 0; i < comps.size(); ++i) {
    std::shared_ptr<OsRegKey> next;
    int32_t rc = lookup_child(*cur, comps[i], &next);
    if (rc == oserr::kFileNotFound) {
      // Only the caller's own handle needs the right: the keys below it are
      // ours, made by this call.
      if (i == 0 && !cur->root && (cur->sam & KEY_CREATE_SUB_KEY) == 0) return oserr::kAccessDenied;
      if (cur->root && !cur->remote) {
        const OsSecurityAttributes dsa = default_sa();
        if (!is_dir(cur->dir) && os_MakeSecureDirs(cur->dir.c_str(), sa ? sa : &dsa) != 0)
          return errno;
      }
      OsFd lock;
      if ((rc = lock_dir(cur->dir, LOCK_EX, &lock)) != 0) return rc;
      rc = lookup_child(*cur, comps[i], &next);
      if (rc == oserr::kFileNotFound) {
        // Missing parents of a volatile key are made persistent (below a
        // volatile key they cannot be): the store starts empty, unlike a
        // Windows hive, and a volatile SOFTWARE made for a marker below it
        // would refuse every persistent key under SOFTWARE until the next
        // boot.
        const bool make_volatile = want_volatile && (i + 1 == comps.size() || cur->is_volatile);
        rc = make_child(*cur, comps[i], make_volatile, sa, &next);
        created = rc == 0 && i + 1 == comps.size();
      }
    } else if (rc == 0) {
      created = false;
    }
    if (rc != 0) return rc;
    cur = std::move(next);
  }
  if (comps.empty() && cur->root && !cur->remote) {
    if (const int32_t rc = osreg::EnsureRootDir(*cur); rc != 0) return rc;
  }
  if (const int32_t rc = check_access(*cur, sam); rc != 0) return rc;
  auto key = std::make_shared<OsRegKey>(*cur);
  key->sam = sam;
  *out = publish(std::move(key));
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return 0;
}

int32_t os_RegQueryValueEx(HKEY key, const char* name, uint32_t* reserved, uint32_t* type,
                           uint8_t* data, uint32_t* size) {
  OsErrorKeeper keep;
  std::shared_ptr<OsRegKey> k;
  if (const int32_t rc = osreg::ResolveKey(key, &k); rc != 0) return rc;
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return oserr::kInvalidParameter;
  if ((k->sam & KEY_QUERY_VALUE) == 0) return oserr::kAccessDenied;
  osreg::ValuesFile file;
  if (const int32_t rc = read_values(*k, &file); rc != 0) return rc;
  if (file.corrupt()) return oserr::kRegistryCorrupt;
  const osreg::Line* v = find_value(file, value_name(name));
  if (v == nullptr) return oserr::kFileNotFound;
  if (type != nullptr) *type = v->value.type;
  if (size == nullptr) return 0;
  const auto needed = static_cast<uint32_t>(v->value.data.size());
  if (data != nullptr && *size < needed) {
    *size = needed;
    return oserr::kMoreData;
  }
  if (data != nullptr) memcpy(data, v->value.data.data(), needed);
  *size = needed;
  return 0;
}

int32_t os_RegSetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                         const uint8_t* data, uint32_t size) {
  (void)reserved;
  OsErrorKeeper keep;
  std::shared_ptr<OsRegKey> k;
  if (const int32_t rc = osreg::ResolveKey(key, &k); rc != 0) return rc;
  const std::string_view n = value_name(name);
  // A line break in a name could not be written as one line.
  if ((data == nullptr && size != 0) || n.find_first_of("\r\n") != std::string_view::npos)
    return oserr::kInvalidParameter;
  if ((k->sam & KEY_SET_VALUE) == 0) return oserr::kAccessDenied;
  if (const int32_t rc = osreg::EnsureRootDir(*k); rc != 0) return rc;
  osreg::Value value;
  value.name = std::string(n);
  value.type = type;
  if (size != 0) value.data.assign(reinterpret_cast<const char*>(data), size);
  return modify_values(*k, [&](osreg::ValuesFile& file) -> int32_t {
    if (osreg::Line* old = find_value(file, n)) {
      value.name = old->value.name;  // names keep the case they were created with
      old->value = std::move(value);
    } else {
      osreg::Line line;
      line.valid = true;
      line.value = std::move(value);
      file.lines.push_back(std::move(line));
    }
    return 0;
  });
}

int32_t os_RegDeleteValue(HKEY key, const char* name) {
  OsErrorKeeper keep;
  std::shared_ptr<OsRegKey> k;
  if (const int32_t rc = osreg::ResolveKey(key, &k); rc != 0) return rc;
  if ((k->sam & KEY_SET_VALUE) == 0) return oserr::kAccessDenied;
  const int32_t rc = modify_values(*k, [&](osreg::ValuesFile& file) -> int32_t {
    if (file.corrupt()) return oserr::kRegistryCorrupt;
    const osreg::Line* v = find_value(file, value_name(name));
    if (v == nullptr) return oserr::kFileNotFound;
    file.lines.erase(file.lines.begin() + (v - file.lines.data()));
    return 0;
  });
  return rc == oserr::kPathNotFound ? oserr::kFileNotFound : rc;
}

int32_t os_RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_len,
                        uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* size) {
  OsErrorKeeper keep;
  std::shared_ptr<OsRegKey> k;
  if (const int32_t rc = osreg::ResolveKey(key, &k); rc != 0) return rc;
  if (name == nullptr || name_len == nullptr || reserved != nullptr ||
      (data != nullptr && size == nullptr))
    return oserr::kInvalidParameter;
  if ((k->sam & KEY_QUERY_VALUE) == 0) return oserr::kAccessDenied;
  osreg::ValuesFile file;
  if (const int32_t rc = read_values(*k, &file); rc != 0) return rc;
  if (file.corrupt()) return oserr::kRegistryCorrupt;
  const osreg::Value* v = nullptr;
  uint32_t i = 0;
  for (const osreg::Line& l : file.lines) {
    if (!l.valid) continue;
    if (i++ == index) {
      v = &l.value;
      break;
    }
  }
  if (v == nullptr) return oserr::kNoMoreItems;
  if (const int32_t rc = copy_name(v->name, name, name_len); rc != 0) return rc;
  if (type != nullptr) *type = v->type;
  if (size == nullptr) return 0;
  const auto needed = static_cast<uint32_t>(v->data.size());
  if (data != nullptr && *size < needed) {
    *size = needed;
    return oserr::kMoreData;
  }
  if (data != nullptr) memcpy(data, v->data.data(), needed);
  *size = needed;
  return 0;
}

int32_t os_RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_len) {
  OsErrorKeeper keep;
  std::shared_ptr<OsRegKey> k;
  if (const int32_t rc = osreg::ResolveKey(key, &k); rc != 0) return rc;
  if (name == nullptr || name_len == nullptr) return oserr::kInvalidParameter;
  if ((k->sam & KEY_ENUMERATE_SUB_KEYS) == 0) return oserr::kAccessDenied;
  std::vector<Subkey> subkeys;
  if (const int32_t rc = list_subkeys(*k, &subkeys); rc != 0) return rc;
  if (index >= subkeys.size()) return oserr::kNoMoreItems;
  return copy_name(subkeys[index].name, name, name_len);
}

int32_t os_RegCloseKey(HKEY key) {
  OsErrorKeeper keep;
  if (hive_index(key) >= 0) return 0;
  if (key == nullptr) return oserr::kInvalidHandle;
  std::shared_ptr<OsRegKey> k;
  {
    HandleTable& t = handles();
    std::lock_guard<std::mutex> lock(t.mu);
    const auto it = t.keys.find(key);
    if (it == t.keys.end() || it->second->magic != kMagic) return oserr::kInvalidHandle;
    k = std::move(it->second);
    t.keys.erase(it);
    if (t.keys.empty()) decltype(t.keys)().swap(t.keys);
  }
  k->magic = 0;
  osreg::NotifyKeyClosed(k->id);
  return 0;
}

int32_t os_RegDeleteKey(HKEY parent, const char* subkey) {
  OsErrorKeeper keep;
  std::shared_ptr<OsRegKey> cur;
  if (const int32_t rc = osreg::ResolveKey(parent, &cur); rc != 0) return rc;
  std::vector<std::string> comps;
  if (const int32_t rc = split_path(subkey, &comps); rc != 0) return rc;
  if (comps.empty()) return oserr::kAccessDenied;  // a root cannot go
  for (const std::string& c : comps) {
    std::shared_ptr<OsRegKey> next;
    if (const int32_t rc = lookup_child(*cur, c, &next); rc != 0) return rc;
    cur = std::move(next);
  }
  const std::string parent_dir = cur->dir.substr(0, cur->dir.find_last_of('/'));
  OsFd lock;
  if (const int32_t rc = lock_dir(parent_dir, LOCK_EX, &lock); rc != 0) return rc;
  // As on Windows, only a key without subkeys can be deleted.
  std::vector<Subkey> subkeys;
  if (const int32_t rc = list_subkeys(*cur, &subkeys); rc != 0) return rc;
  if (!subkeys.empty()) return oserr::kAccessDenied;
  const std::string values = join(cur->dir, osreg::kValuesFile);
  if (unlink(values.c_str()) != 0 && errno != ENOENT) return last_errno();
  // A volatile directory still holding placeholders stays as one: without
  // its values file it is no key.
  if (rmdir(cur->dir.c_str()) != 0 && !(cur->is_volatile && errno == ENOTEMPTY))
    return last_errno();
  return 0;
}

int32_t os_RegConnectRegistry(const char* machine, HKEY hive, HKEY* out) {
  OsErrorKeeper keep;
  if (out == nullptr) return oserr::kInvalidParameter;
  *out = nullptr;
  const int h = hive_index(hive);
  if (h < 0 || !kHives[h].remote_ok) return oserr::kInvalidParameter;
  std::string_view m = machine != nullptr ? machine : "";
  if (m.size() >= 2 && m[0] == '\\' && m[1] == '\\') m.remove_prefix(2);
  if (is_local_name(m)) {
    *out = hive;
    return 0;
  }
  if (!valid_host(m)) return oserr::kBadNetPath;
  const std::string dir =
      os_SettingRegistryRoot() + "/hosts/" + std::string(m) + "/" + kHives[h].name;
  if (!is_dir(dir)) return oserr::kBadNetPath;
  auto key = std::make_shared<OsRegKey>();
  key->hive = h;
  key->remote = true;
  key->root = true;
  key->sam = KEY_ALL_ACCESS;
  key->dir = dir;
  *out = publish(std::move(key));
  return 0;
}
