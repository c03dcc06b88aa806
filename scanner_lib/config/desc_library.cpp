/*
 * Finds and loads the description library of a device directory, reads the registry switches that
 * steer XML use, and manages memory passed to and from the library's hooks. The directory's name
 * is cut to a short base name, which is tried by plain file name, then in the VTX_BIN directory,
 * and last through the processor table beside the directory. Switches come from the registry of
 * the machine that holds the path, and each has a fallback for when it cannot be read. The last
 * answer about XML support is kept in two globals that change together.
 */
#include "config/desc_library.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "config/cfg_fileio.h"
#include "config/xml_document.h"
#include "database/capture_file.h"
#include "database/named_dirs.h"
#include "database/product_name.h"
#include "database/registry_access.h"
#include "database/server_names.h"
#include "database/syserr.h"
#include "platform/os_error.h"
#include "platform/os_registry.h"

namespace {

constexpr const char* kSwitchKey = "SOFTWARE\\Quenvald\\Vantorix";
constexpr const char* kXmlEdition = "Tovik";
constexpr const char* kRootSuffix = "CURRENT_CONFIG";

// The XML-support cache: the last directory asked and its answer.
std::string g_xml_dir;
int g_xml_answer = 0;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// "calc12" and "vemka4" share the library of their prefix.
std::string shared_prefix(const std::string& name) {
  // A digit must follow the prefix directly: "calc12" gives "calc", while "calcium" is returned
  // whole.
  for (const char* prefix : {"calc", "vemka"}) {
    const size_t n = std::strlen(prefix);
    if (name.size() > n && strncasecmp(name.c_str(), prefix, n) == 0 &&
        std::isdigit(static_cast<unsigned char>(name[n])))
      return prefix;
  }
  return name;
}

// The library's base name for a directory, at most five characters.
std::string library_name(const std::string& dir) {
  // "C:\cfg\vemka4_2" goes through "vemka4_2" and "vemka4" to "vemka"; "pressure_1" goes through
  // "pressure" to "press". Only the last underscore counts, so "ab_cd_1" gives "ab_cd".
  const size_t slash = dir.find_last_of("\\/");
  std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  const size_t under = name.find_last_of('_');
  if (under != std::string::npos) name.resize(under);
  name = shared_prefix(name);
  if (name.size() > 5) name.resize(5);
  return name;
}

HMODULE load_from_bin(const char* file) {
  const char* bin = path_GetNamed("VTX_BIN");
  if (bin == nullptr) return nullptr;
  const std::string path = std::string(bin) + "\\" + file;
  return os_LoadLibrary(path.c_str());
}

// A processor listed in DATPROC.TXT beside dir uses the user processors'
// library of its type.
HMODULE load_user_library(const std::string& dir, const std::string& name) {
  const size_t slash = dir.find_last_of("\\/");
  const std::string parent = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  const std::string table = parent + "\\DATPROC.TXT";
  if (txt_OpenTable(table.c_str()) < 0) return nullptr;
  HMODULE module = nullptr;
  char* fields[5] = {};
  int offsets[5] = {};
  // The loop is left only by break, so the table is closed on every path once it has been opened.
  for (;;) {
    const int n = txt_NextFields(fields, offsets, 5);
    if (n <= 0) break;
    // Five characters are compared because name was cut to five: a listed "pressure" matches
    // "press". The first match ends the search, even when its row yields no library.
    if (strncasecmp(fields[0], name.c_str(), 5) != 0) continue;
    ProcessorListRecord record{};
    if (cap_ParseProcessorRecord(&record, fields, offsets, n, &record) == 1 && record.run == 0)
      module = load_from_bin(record.type == kProcTypeAnalog ? "usera_ex.dll" : "userd_ex.dll");
    break;
  }
  txt_CloseTable();
  return module;
}

// The HKEY_LOCAL_MACHINE of the machine that holds path; *remote tells
// whether it must be closed. False when another machine cannot be reached.
bool machine_root(const char* path, HKEY* root, bool* remote) {
  *root = HKEY_LOCAL_MACHINE;
  *remote = false;
  // "\\srv1\cfg\dev" gives "srv1"; a path without a leading double backslash, or with no further
  // one after the name, keeps "." for this machine.
  std::string machine = ".";
  if (path != nullptr && path[0] == '\\' && path[1] == '\\') {
    const char* end = std::strchr(path + 2, '\\');
    if (end != nullptr) machine.assign(path + 2, end);
  }
  if (net_IsLocalServer(machine.c_str()) != 0 ||
      net_ClassifyServer(machine.c_str()) != kServerLocalOrName)
    return true;
  const std::string unc = "\\\\" + machine;
  HKEY key = nullptr;
  // The outputs change only after a successful connection, so a failure leaves the caller nothing
  // to close.
  if (os_RegConnectRegistry(unc.c_str(), HKEY_LOCAL_MACHINE, &key) != 0) return false;
  *root = key;
  *remote = true;
  return true;
}

// Reads a switch value of at most size bytes; false when it is missing,
// larger or the machine cannot be reached.
bool read_switch(const char* path, const char* value, void* data, uint32_t* size) {
  HKEY root = nullptr;
  bool remote = false;
  if (!machine_root(path, &root, &remote)) return false;
  uint32_t type = 0;
  const int32_t rc = reg_AccessValue(root, kSwitchKey, KEY_QUERY_VALUE, value, &type, data, size);
  // Only a connected key is closed; HKEY_LOCAL_MACHINE is a predefined handle.
  if (remote) os_RegCloseKey(root);
  return rc == 0;
}

// A REG_SZ switch of at most 10 bytes, without its terminator.
bool read_text_switch(const char* path, const char* value, std::string* text) {
  char buf[10] = {};
  uint32_t size = sizeof buf;
  if (!read_switch(path, value, buf, &size)) return false;
  // Registry text may arrive without a terminator, so the length is bounded by the size that was
  // read.
  text->assign(buf, strnlen(buf, size));
  return true;
}

bool is_xml_edition() { return strcasecmp(prod_GetProductName(), kXmlEdition) == 0; }

}  // namespace

// Memory is freed only when the hook flagged it and it is neither of the caller's own buffers. A
// flagged buffer must therefore come from malloc.
void cfg_ReleaseBlob(const ExBlob& blob, const void* ours, const void* also_ours) {
  if (blob.mustFree != 0 && blob.data != ours && blob.data != also_ours) std::free(blob.data);
}

void cfg_TakeBlob(const ExBlob& blob, void* ours, size_t ours_size) {
  // memmove, because the hook may answer with a pointer into ours. A 300-byte answer for a
  // 216-byte buffer is cut to 216, and a shorter one leaves the tail of ours unchanged. The
  // release has to follow the copy.
  if (blob.data != nullptr && blob.data != ours && blob.size > 0) {
    std::memmove(ours, blob.data, std::min(ours_size, static_cast<size_t>(blob.size)));
  }
  cfg_ReleaseBlob(blob, ours);
}

// Clearing the handle makes a second call do nothing. Function pointers taken from the library
// must not be used afterwards.
void ExLibrary::Release() {
  if (module_ != nullptr) {
    OsErrorKeeper keep;
    os_FreeLibrary(module_);
    module_ = nullptr;
  }
}

// A library that was not loaded and one without this export both answer null, so callers need a
// single test.
void* ExLibrary::Find(const char* name) const {
  if (module_ == nullptr) return nullptr;
  OsErrorKeeper keep;
  return os_GetProcAddress(module_, name);
}

// The first library found wins, and the caller takes over the handle. Null means that no place had
// one.
HMODULE cfg_LoadExDll(const char* dir) {
  if (dir == nullptr) return nullptr;
  OsErrorKeeper keep;
  const std::string d(dir);
  const std::string name = library_name(d);
  // The name comes from outside data: only a plain one goes into a file name.
  if (os_IsPlainLibraryName(name.c_str()) == 0) return nullptr;
  const std::string file = name + "_ex.dll";
  if (HMODULE m = os_LoadLibrary(file.c_str()); m != nullptr) return m;
  if (HMODULE m = load_from_bin(file.c_str()); m != nullptr) return m;
  return load_user_library(d, name);
}

int cfg_DirSupportsXml(const char* dir) {
  const std::string d(dir != nullptr ? dir : "");
  // The directory text must match exactly. A repeated question is answered from the cache without
  // looking at the library again.
  if (d == g_xml_dir) return g_xml_answer;
  ExLibrary lib(cfg_LoadExDll(d.c_str()));
  const int answer = lib.Find("Ex_DoXml") != nullptr ? 1 : 0;
  lib.Release();
  g_xml_dir = d;
  g_xml_answer = answer;
  return answer;
}

int cfg_IsNotConfigRoot(const char* path) {
  if (path == nullptr) return 0;
  const size_t n = std::strlen(path);
  // The separator is counted in: 14 + 1 = 15 characters. "D:\x\current_config" answers 0, while
  // "D:\OLDCURRENT_CONFIG" and a bare "CURRENT_CONFIG" answer 1.
  const size_t suffix = std::strlen(kRootSuffix) + 1;
  if (n < suffix) return 1;
  const char* tail = path + n - suffix;
  return is_separator(tail[0]) && strcasecmp(tail + 1, kRootSuffix) == 0 ? 0 : 1;
}

int cfg_ReadXmlEnabled(const char* path) {
  // The edition sets the default; only "ON" or "OFF" overrides it, and other text leaves it as it
  // is.
  int result = is_xml_edition() ? 1 : 0;
  std::string text;
  if (read_text_switch(path, "ReadXML", &text)) {
    if (strcasecmp(text.c_str(), "ON") == 0) result = 1;
    if (strcasecmp(text.c_str(), "OFF") == 0) result = 0;
  }
  return result;
}

int cfg_GetWriteXmlMode(const char* path) {
  std::string text;
  // The edition's default applies only when the switch cannot be read. A switch with unknown text
  // means 0, binary only, in either edition.
  if (!read_text_switch(path, "WriteXML", &text)) return is_xml_edition() ? 2 : 0;
  if (strcasecmp(text.c_str(), "XML") == 0) return 2;
  if (strcasecmp(text.c_str(), "BOTH") == 0) return 1;
  return 0;
}

uint32_t cfg_ReadExcelCompatibleXsd(const char* path) {
  uint32_t value = 0;
  uint32_t size = sizeof value;
  // A value that is missing or not exactly four bytes long counts as 1.
  if (!read_switch(path, "ExcelCompatibleXSD", &value, &size) || size != sizeof value) return 1;
  return value;
}

int cfg_ReportXmlFailure() {
  evlog_ReportError(".", 1, xml_GetErrorText());
  // Set after the logging, which could otherwise overwrite the code the caller reads.
  os_SetError(kCfgXmlParseError);
  return -1;
}

// The buffer takes the larger of size and room, and whatever data does not fill stays zero: size 0
// with room 32 gives 32 zero bytes and allows a null data. The claimed size is capped because the
// blob's size field has 32 bits.
ExHookBlob::ExHookBlob(const void* data, size_t size, size_t room)
    : copy_(std::max(size, room), 0), blob_{} {
  if (size != 0) std::memcpy(copy_.data(), data, size);
  const size_t claimed = std::min(copy_.size(), size_t{std::numeric_limits<int32_t>::max()});
  blob_ = ExBlob{static_cast<int32_t>(claimed), copy_.data(), 0};
}

ExHookBlob::~ExHookBlob() { cfg_ReleaseBlob(blob_, copy_.data()); }

// For its own buffer the answer is the real length, whatever size a hook left in the blob. For a
// buffer the hook put in place only the hook's size is known, and a negative one counts as 0.
size_t ExHookBlob::size() const {
  if (blob_.data == nullptr) return 0;
  if (blob_.data == copy_.data()) return copy_.size();
  return blob_.size > 0 ? static_cast<size_t>(blob_.size) : 0;
}
