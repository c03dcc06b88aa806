/*
 * Turns a processor's name and optional suffix into the path of the library or program that runs
 * it. Both entry points go through find, which checks the texts, builds the file name, searches
 * the directories in order and stores a hit in the string that belongs to that entry point. The
 * pointer handed back points into this string, so a caller copies the text if it needs it beyond
 * the next call of the same function.
 */
#include "runtime_client/rts_modules.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "database/named_dirs.h"
#include "platform/os_dynlib.h"
#include "platform/os_error.h"

namespace {

std::string g_dll;
std::string g_exe;

bool is_plain(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  const std::string_view t(text);
  // A separator or ".." would let the name lead out of the directory being searched, and a double
  // quote would end early the quoted text that rts_FindProcessorExe builds.
  if (t == "." || t == ".." || t.find_first_of("\\/:\"'") != std::string_view::npos) return false;
  for (const char c : t)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The module's file name without its extension.
std::string module_name(const char* name, const char* suffix) {
  std::string n(name);
  for (const char* shared : {"calc", "vemka"}) {
    const size_t len = std::strlen(shared);
    // "calc12" leaves "12" after the prefix, so it becomes "calc"; "calc1a" leaves "1a" and keeps
    // its full name.
    if (n.size() > len && strncasecmp(n.c_str(), shared, len) == 0 &&
        all_digits(std::string_view(n).substr(len)))
      n = shared;
  }
  if (suffix == nullptr) return n;
  // The instance number is already gone here: "calc12" with suffix "modbus" gives "calc_mo", and
  // "abcdefg" gives "abcde_mo".
  return n.substr(0, 5) + "_" + std::string(suffix).substr(0, 2);
}

// The first directory of the search that holds the file; "" when none.
std::string search(const char* server, const std::string& file) {
  std::string found;
  const char* local_bin = path_ResolveForServer(".", "VTX_BIN");
  // This machine's directory comes first, so a local copy wins over the server's.
  if (local_bin != nullptr && os_SearchPath(local_bin, file.c_str(), &found) == 1) return found;
  if (server != nullptr && std::strcmp(server, ".") != 0) {
    const char* server_bin = path_ResolveForServer(server, "VTX_BIN");
    // Another computer's directory is a UNC text, not reachable from here.
    if (server_bin != nullptr && !(server_bin[0] == '\\' && server_bin[1] == '\\') &&
        os_SearchPath(server_bin, file.c_str(), &found) == 1)
      return found;
  }
  if (os_SearchPath(nullptr, file.c_str(), &found) == 1) return found;
  return "";
}

const char* find(const char* server, const char* name, const char* suffix, const char* extension,
                 std::string* out) {
  if (!is_plain(name) || (suffix != nullptr && !is_plain(suffix))) {
    os_SetError(oserr::kInvalidName);
    return nullptr;
  }
  const std::string path = search(server, module_name(name, suffix) + extension);
  if (path.empty()) return nullptr;
  *out = path;
  return out->c_str();
}

}  // namespace

const char* rts_FindProcessorDll(const char* server, const char* name, const char* suffix) {
  return find(server, name, suffix, ".so", &g_dll);
}

const char* rts_FindProcessorExe(const char* server, const char* name, const char* suffix) {
  if (find(server, name, suffix, "", &g_exe) == nullptr) return nullptr;
  // The assignment may move the string's storage, so the pointer is taken afresh below instead of
  // reusing the one find returned.
  g_exe = "\"" + g_exe + "\"";
  return g_exe.c_str();
}
