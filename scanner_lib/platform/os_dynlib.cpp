/*
 * Loads libraries by Windows rules on top of dlopen. os_LoadLibrary makes the name native, then
 * looks in the one directory the name gives or walks the list from search_dirs; load_in_dir
 * reports loaded, unloadable or absent, and finish turns the deciding result into a handle or an
 * error. os_SearchPath shares the directory builders and the case-insensitive match but returns a
 * path without loading. No directory list is kept between calls.
 */
#include "platform/os_dynlib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_path.h"

namespace {

// RTLD_NOW makes a library with unresolved functions fail at load instead of at the first call
// into it.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

// kBadFile and kAbsent are kept apart because they steer the search: absent moves on to the next
// directory, a bad file ends it.
enum class Found { kLoaded, kBadFile, kAbsent };

struct LoadResult {
  Found found = Found::kAbsent;
  void* handle = nullptr;
};

// "X.dll" in any case is "X.so".
std::string with_linux_suffix(std::string name) {
  constexpr std::string_view kDll = ".dll";
  // The strict comparison leaves a bare ".dll" alone. "Foo.DLL" is cut from 7 characters to 3 and
  // becomes "Foo.so".
  if (name.size() > kDll.size() &&
      strcasecmp(name.c_str() + name.size() - kDll.size(), kDll.data()) == 0) {
    name.resize(name.size() - kDll.size());
    name += ".so";
  }
  return name;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LoadResult open_file(const std::string& path) {
  void* handle = dlopen(path.c_str(), kOpenFlags);
  if (handle == nullptr) return {Found::kBadFile, nullptr};
  return {Found::kLoaded, handle};
}

// The file of `dir` named `base` ignoring ASCII case; the first in byte
// order when several differ only in case, so the choice never depends on
// the directory's order.
std::string case_insensitive_match(const std::string& dir, const std::string& base) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  if (!d) return {};
  std::string best;
  while (const dirent* e = readdir(d.get())) {
    if (strcasecmp(e->d_name, base.c_str()) != 0) continue;
    const std::string candidate = dir + "/" + e->d_name;
    // stat follows symlinks, so a link to a regular file counts, while a directory of that name is
    // passed over.
    if (!is_regular_file(candidate)) continue;
    if (best.empty() || candidate < best) best = candidate;
  }
  return best;
}

LoadResult load_in_dir(const std::string& dir, const std::string& base) {
  const std::string exact = dir + "/" + base;
  // An exact name that exists settles the matter even when it fails to load; no other spelling is
  // tried after it.
  if (is_regular_file(exact)) return open_file(exact);
  const std::string other = case_insensitive_match(dir, base);
  if (!other.empty()) return open_file(other);
  return {};
}

void add_dir(std::vector<std::string>* dirs, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return;  // an empty entry would mean the working directory
  // A repeated directory keeps its earlier place, and with it the higher precedence.
  if (std::find(dirs->begin(), dirs->end(), dir) == dirs->end()) dirs->push_back(std::move(dir));
}

void add_program_dir(std::vector<std::string>* dirs) {
  std::string exe(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) return;
    // readlink neither terminates its result nor reports a cut, so one that fills the buffer may
    // be incomplete and is read again with twice the room: 256, 512 and so on.
    if (static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      break;
    }
    exe.resize(exe.size() * 2);
  }
  const size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return;
  add_dir(dirs, slash == 0 ? std::string("/") : exe.substr(0, slash));
}

void add_path_list(std::vector<std::string>* dirs, const char* list) {
  if (list == nullptr) return;
  std::string_view rest(list);
  while (!rest.empty()) {
    // "/a:;/b" gives "/a", an empty piece that add_dir drops, and "/b"; after the last piece cut
    // is npos, so substr takes the whole rest.
    const size_t cut = rest.find_first_of(":;");
    add_dir(dirs, std::string(rest.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
}

// The dynamic linker's directories for the program: RPATH or RUNPATH with
// $ORIGIN expanded, LD_LIBRARY_PATH as at start-up, the default directories.
void add_linker_dirs(std::vector<std::string>* dirs) {
  void* self = dlopen(nullptr, RTLD_NOW);
  if (self == nullptr) return;
  Dl_serinfo size_info;
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size_info) == 0 &&
      size_info.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<unsigned char> buf(size_info.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    // The second query needs the size and count from the first filled in beforehand. The names it
    // returns point into buf, so add_dir gets its own copy of each.
    info->dls_size = size_info.dls_size;
    info->dls_cnt = size_info.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned int i = 0; i < info->dls_cnt; ++i) {
        if (info->dls_serpath[i].dls_name != nullptr) add_dir(dirs, info->dls_serpath[i].dls_name);
      }
    }
  }
  dlclose(self);
}

std::vector<std::string> search_dirs() {
  std::vector<std::string> dirs;
  add_program_dir(&dirs);
  add_path_list(&dirs, std::getenv("LD_LIBRARY_PATH"));
  add_linker_dirs(&dirs);
  return dirs;
}

bool has_separator(std::string_view name) {
  if (name.find_first_of("\\/") != std::string_view::npos) return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

HMODULE finish(const LoadResult& r) {
  switch (r.found) {
    case Found::kLoaded: return static_cast<HMODULE>(r.handle);
    case Found::kBadFile: os_SetError(oserr::kBadExeFormat); return nullptr;
    case Found::kAbsent: break;
  }
  os_SetError(oserr::kModNotFound);
  return nullptr;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

HMODULE os_LoadLibrary(const char* name) {
  if (name == nullptr || *name == '\0') {
    os_SetError(oserr::kInvalidParameter);
    return nullptr;
  }
  const std::string native = with_linux_suffix(os_NativePath(name));
  if (has_separator(name)) {
    const size_t slash = native.find_last_of('/');
    // For "/x.so" the slash is at 0 and substr would give an empty directory, so the root is named
    // outright.
    const std::string dir = slash == 0 ? std::string("/") : native.substr(0, slash);
    const std::string base = native.substr(slash + 1);
    if (base.empty()) return finish({});
    return finish(load_in_dir(dir, base));
  }
  for (const std::string& dir : search_dirs()) {
    const LoadResult r = load_in_dir(dir, native);
    // A file that is found but cannot be loaded ends the search with 193, even if a later
    // directory holds a good copy.
    if (r.found != Found::kAbsent) return finish(r);
  }
  // Not in any directory we list: the linker's own search (its cache).
  if (void* handle = dlopen(native.c_str(), kOpenFlags)) return static_cast<HMODULE>(handle);
  return finish({});
}

void* os_GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr) {
    os_SetError(oserr::kInvalidHandle);
    return nullptr;
  }
  if (name == nullptr) {
    os_SetError(oserr::kProcNotFound);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(module, name);
  if (address == nullptr) os_SetError(oserr::kProcNotFound);
  return address;
}

int os_FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    os_SetError(oserr::kInvalidHandle);
    return 0;
  }
  return 1;
}

uint32_t os_GetModuleFileNameOf(const void* address, char* buf, uint32_t size) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0') {
    os_SetError(oserr::kModNotFound);
    return 0;
  }
  // The name as the loader was given it may be relative to the directory
  // of that moment; the file's own path stands for it.
  std::string path(info.dli_fname);
  {
    const OsErrorKeeper keep;
    // Failure here is not an error of the call: the name the loader reported is used as it is.
    std::unique_ptr<char, void (*)(void*)> real(realpath(info.dli_fname, nullptr), std::free);
    if (real) path = real.get();
  }
  if (buf == nullptr || size == 0) {
    os_SetError(oserr::kInsufficientBuffer);
    return 0;
  }
  // Equality already counts as too long, as the terminator needs a byte. With size 8 and a path of
  // 10 characters, 7 are copied, the eighth byte is the terminator and 8 is returned.
  if (path.size() >= size) {
    std::memcpy(buf, path.data(), size - 1);
    buf[size - 1] = '\0';
    os_SetError(oserr::kInsufficientBuffer);
    return size;
  }
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return static_cast<uint32_t>(path.size());
}

int os_IsPlainLibraryName(const char* text) {
  if (text == nullptr) return 0;
  // Looking one character past the limit of 5 tells a longer text apart without reading the rest
  // of it: "abcdef" yields 6 and is refused.
  const size_t length = strnlen(text, 6);
  if (length < 1 || length > 5) return 0;
  return std::all_of(text, text + length, is_ascii_alnum) ? 1 : 0;
}

int os_SearchPath(const char* dir, const char* file_name, std::string* out) {
  const std::string_view name(file_name != nullptr ? file_name : "");
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || out == nullptr) {
    os_SetError(oserr::kFileNotFound);
    return 0;
  }
  std::vector<std::string> dirs;
  if (dir != nullptr) {
    // An empty dir, unlike NULL, selects no default directories: the list stays empty and the call
    // ends in file not found.
    if (*dir != '\0') dirs.push_back(os_NativePath(dir));
  } else {
    add_path_list(&dirs, std::getenv("LD_LIBRARY_PATH"));
    add_linker_dirs(&dirs);
    add_path_list(&dirs, std::getenv("PATH"));
  }
  const std::string base(name);
  // Taken by value because trailing slashes are cut in place; a dir from the caller has not been
  // through add_dir, which trims the others.
  for (std::string d : dirs) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const std::string exact = d + "/" + base;
    std::string found = is_regular_file(exact) ? exact : case_insensitive_match(d, base);
    if (!found.empty()) {
      *out = std::move(found);
      return 1;
    }
  }
  os_SetError(oserr::kFileNotFound);
  return 0;
}
