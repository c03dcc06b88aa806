#include "runtime_client/rts_access.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "config/channel_config.h"
#include "config/desc_library.h"
#include "database/db_directory.h"
#include "database/named_dirs.h"
#include "database/product_name.h"
#include "database/registry_access.h"
#include "database/server_names.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_path.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_processors.h"
#include "runtime_client/rts_reply.h"
#include "runtime_client/rts_request.h"

namespace {

// Longer items in an environment list are passed over without a comparison, so a print name of
// more than 24 characters is not allowed by any list that is set.
constexpr size_t kListItemMax = 24;
constexpr const char* kSwitchKey = "SOFTWARE\\Quenvald\\Vantorix";
constexpr const char* kXmlEdition = "Tovik";
// Index of the diagnostics entry in a device's ranges. The indexes 0 to 4 before it are channel
// kinds with a table file; this one is not looked up in a table.
constexpr int kDiagnosticsKind = 5;
constexpr int kDiagnosticsTitle = 6;  // the group title of the diagnostics
constexpr uint8_t kProcTypeDiagnostics = 6;

// Room for the records of a "*,<n>" listing: what one reply can hold or,
// when more are asked for, what the capture file lists; never more than n.
// A count from the server so sizes no more memory than there are records.
int listing_room(const char* server, int n, int min_fields, const char* file) {
  const int reply = rts_ListReplyCapacity(min_fields);
  if (n <= reply) return n;
  OsErrorKeeper keep;
  return std::min(n, std::max(reply, rts_CountCaptureRecords(server, file)));
}

// Two backslashes alone already count as UNC here; rts_CanAccessPath asks for a third character
// itself before it looks for a server name.
bool is_unc(std::string_view p) { return p.size() >= 2 && p[0] == '\\' && p[1] == '\\'; }

// One component of a path: no separator, not "." or "..", no control
// character.
bool is_plain_component(const char* name) {
  // An empty name has to fail, because joining it to the root would give the root directory
  // itself.
  if (name == nullptr || *name == '\0') return false;
  const std::string_view n(name);
  // Both separators and ':' are refused on any platform, so a name from a record stays exactly one
  // level below the root: "a.b" passes, while "a\b", "c:x" and ".." do not.
  if (n == "." || n == ".." || n.find_first_of("\\/:") != std::string_view::npos) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and names with
  // accented letters would be refused as control characters.
  for (const char c : n)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Joins in the form of the root: '\' on another computer, '/' here.
std::string join(const std::string& root, const std::string& part) {
  return root + (is_unc(root) ? "\\" : "/") + part;
}

bool config_root(const char* server, std::string* root) {
  // The text is copied into the caller's string, so later steps do not depend on how long the
  // resolver's pointer stays valid. *root is left alone when there is no root.
  const char* r = path_ResolveForServer(server, "VTX_CURRENT_CONFIG");
  if (r == nullptr) return false;
  *root = r;
  return true;
}

bool file_exists(const std::string& path) {
  // A path on another computer is reported as missing without a look. For such a root, config_file
  // and rts_IsLoggerAccessible therefore settle on the name without ".xml".
  if (is_unc(path)) return false;
  struct stat st {};
  return stat(os_NativePath(path).c_str(), &st) == 0;
}

// The XML switch is the configuration root's, the directory's XML support
// is asked with its full path.
bool uses_xml(const std::string& root, const std::string& dir) {
  // The directory is asked only when the root's switch is on.
  return cfg_ReadXmlEnabled(root.c_str()) != 0 && cfg_DirSupportsXml(dir.c_str()) != 0;
}

// The configuration file of a device's or processor's directory.
bool config_file(const char* server, const char* directory, std::string* file) {
  std::string root;
  // The component test comes first, so an unsuitable name is dropped before any root is resolved
  // or path joined; *file is then unchanged.
  if (!is_plain_component(directory) || !config_root(server, &root)) return false;
  const std::string dir = join(root, directory);
  // XML being enabled is not enough: config.xml must also exist, else the plain "config" is used.
  const std::string xml = join(dir, "config.xml");
  *file = uses_xml(root, dir) && file_exists(xml) ? xml : join(dir, "config");
  return true;
}

// The channel table of a directory for a ChannelKind.
bool table_file(const char* server, const char* directory, int kind, std::string* file) {
  std::string root;
  if (!is_plain_component(directory) || !config_root(server, &root)) return false;
  const std::string dir = join(root, directory);
  *file = join(dir, db_KindName(kind));
  // The ending follows from the two XML settings alone. Unlike config_file, this does not check
  // that the XML table exists, so a missing one is not replaced by the plain table.
  if (uses_xml(root, dir)) *file += ".xml";
  return true;
}

// 1 writable, 0 read-only, -1 neither.
int table_access(const char* server, const char* directory, int kind) {
  std::string file;
  if (!table_file(server, directory, kind, &file)) return -1;
  // Write access is tried first because success settles the answer. A table whose directory is
  // missing also ends here as writable, since rts_CanAccessPath answers 1 for it.
  if (rts_CanAccessPath(file.c_str(), kRtsGenericWrite) != 0) return 1;
  if (rts_CanAccessPath(file.c_str(), kRtsGenericRead) != 0) return 0;
  return -1;
}

std::string prefix_text(const char* prefix) {
  // At most two characters are read, so a prefix that fills both places without a NUL is still
  // taken correctly.
  return std::string(prefix, strnlen(prefix, 2));
}

bool ends_with_nocase(const std::string& text, const std::string& tail) {
  // The length test must come first; with a tail longer than the text the subtraction would wrap.
  return text.size() >= tail.size() &&
         strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

// The name a group is shown by: the print name, the group's title where it
// is needed, and on the XML edition the table prefix unless it is there.
std::string display_name(const char* print_name, const char* title, const char* prefix) {
  // For print name "Dev", title "Input" and prefix "AI" the result is "Dev Input", and "Dev Input
  // (AI)" on the XML edition. A name already ending in "(ai)" gets no second suffix.
  std::string name = print_name;
  if (title != nullptr) name += std::string(" ") + title;
  if (strcasecmp(prod_GetProductName(), kXmlEdition) == 0) {
    const std::string suffix = "(" + prefix_text(prefix) + ")";
    if (!ends_with_nocase(name, suffix)) name += " " + suffix;
  }
  return name;
}

// Appends one group, such as "Dev,AI,16,1;", and counts it in the same step, so the caller's total
// matches the text.
void add_entry(std::string* text, const std::string& name, const char* prefix, unsigned count,
               int writable, int* entries) {
  *text += name + "," + prefix_text(prefix) + "," + std::to_string(count) + "," +
           std::to_string(writable) + ";";
  ++*entries;
}

// Reads records[0..n) and writes the accepted ones from records[n] on, which is why 2n elements
// are needed. With n = 4 and records 1 and 3 accepted, they land at 4 and 5 and the result is 2.
template <typename Record, typename Test>
int filter(int n, Record* records, Test accessible) {
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (accessible(records[i])) records[n + kept++] = records[i];
  return kept;
}

}  // namespace

int rts_EnvListAllows(const char* variable, const char* print_name) {
  if (variable == nullptr || *variable == '\0' || print_name == nullptr || *print_name == '\0')
    return 0;
  const char* value = std::getenv(variable);
  // Unset and empty differ: an unset variable allows any name, while an empty one holds a single
  // empty item that matches no print name and so allows none.
  if (value == nullptr) return 1;
  std::string_view rest(value);
  for (;;) {
    const size_t end = rest.find(';');
    // For the last item `end` is npos and substr takes the whole rest. Blanks are not trimmed, so
    // "A; B" allows "A" and " B", but not "B".
    const std::string item(rest.substr(0, end));
    if (item.size() <= kListItemMax && strcasecmp(item.c_str(), print_name) == 0) return 1;
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end + 1);
  }
}

int rts_CanAccessPath(const char* path, uint32_t access) {
  if (path == nullptr) return 0;
  const std::string_view p(path);
  // This branch runs before the access value is checked, so a URL server's path gives 1 whatever
  // access was asked for, and nothing is opened.
  if (p.size() > 2 && is_unc(p)) {
    const size_t end = p.find('\\', 2);
    // Takes the text between the leading backslashes and the next one: "\\srv\share" gives "srv",
    // and "\\srv" also gives "srv".
    const std::string server(p.substr(2, end == std::string_view::npos ? end : end - 2));
    if (rts_IsUrlServer(server.c_str()) != 0) return 1;
  }
  if (access != kRtsGenericRead && access != kRtsGenericWrite) return 0;
  // The open is only a probe, so its failure must not replace the error code the caller already
  // has.
  OsErrorKeeper keep;
  const int fd = os_OpenExisting(path, access);
  if (fd >= 0) {
    os_CloseHandle(fd);
    return 1;
  }
  // The result is worked out before the keeper's destructor runs, so errno still holds the code of
  // the failed open at this point.
  return errno == oserr::kPathNotFound || errno == oserr::kBadNetPath ? 1 : 0;
}

int rts_IsDeviceAccessible(const char* server, const DeviceListRecord* record, uint32_t access) {
  if (record == nullptr) return 0;
  // A URL server passes before the environment list is asked; rts_ListChannelGroupsEx makes up for
  // this by asking the list again.
  if (rts_IsUrlServer(server) != 0) return 1;
  std::string file;
  if (!config_file(server, record->directory_name, &file)) return 0;
  return rts_CanAccessPath(file.c_str(), access) != 0 &&
                 rts_EnvListAllows("VTX_DEVICES", record->print_name) != 0
             ? 1
             : 0;
}

int rts_IsProcessorAccessible(const char* server, const ProcessorListRecord* record,
                              uint32_t access) {
  if (record == nullptr) return 0;
  if (rts_IsUrlServer(server) != 0) return 1;
  std::string file;
  // A processor's directory is its name, whereas a device record carries a separate
  // directory_name.
  if (!config_file(server, record->name, &file)) return 0;
  return rts_CanAccessPath(file.c_str(), access) != 0 &&
                 rts_EnvListAllows("VTX_PROCESSORS", record->print_name) != 0
             ? 1
             : 0;
}

int rts_IsLoggerAccessible(const char* server, const LoggerListRecord* record, uint32_t access) {
  if (record == nullptr) return 0;
  if (rts_IsUrlServer(server) != 0) return 1;
  std::string root;
  const char* relative = rts_FormatLoggerPath(record->type_name, record->number);
  if (relative == nullptr || !config_root(server, &root)) return 0;
  std::string base = join(root, relative);
  // Only a local root is put into native form. A UNC root keeps its backslashes, and file_exists
  // then rules out the XML variant for it.
  if (!is_unc(root)) base = os_NativePath(base);
  const std::string xml = base + ".xml";
  // Only the root's XML switch counts here; there is no directory test as in uses_xml.
  const std::string file = cfg_ReadXmlEnabled(root.c_str()) != 0 && file_exists(xml) ? xml : base;
  return rts_CanAccessPath(file.c_str(), access) != 0 &&
                 rts_EnvListAllows("VTX_LOGGERS", record->print_name) != 0
             ? 1
             : 0;
}

// The three filters differ only in the test they pass on. The lambda borrows server and access by
// reference, which holds because filter() finishes before the return.
int rts_FilterDevices(const char* server, int n, DeviceListRecord* records, uint32_t access) {
  return filter(n, records, [&](const DeviceListRecord& r) {
    return rts_IsDeviceAccessible(server, &r, access) != 0;
  });
}

int rts_FilterProcessors(const char* server, int n, ProcessorListRecord* records,
                         uint32_t access) {
  return filter(n, records, [&](const ProcessorListRecord& r) {
    return rts_IsProcessorAccessible(server, &r, access) != 0;
  });
}

int rts_FilterLoggers(const char* server, int n, LoggerListRecord* records, uint32_t access) {
  return filter(n, records, [&](const LoggerListRecord& r) {
    return rts_IsLoggerAccessible(server, &r, access) != 0;
  });
}

int rts_ListChannelGroupsEx(const char* server, char* text, size_t size) {
  errno = 0;
  std::vector<DeviceListRecord> devices;
  std::vector<ProcessorListRecord> processors;
  int kd = 0;
  int kept_devices = 0;
  int kp = 0;
  int kept_processors = 0;
  try {
    int nd = rts_CountDevices(server);
    if (nd < 0) return -1;
    if (nd > 0) {
      nd = listing_room(server, nd, kRtsDeviceReplyFields, "DEVCAP.TXT");
      devices.resize(2 * static_cast<size_t>(nd));
      kd = rts_GetDevices(server, ("*," + std::to_string(nd)).c_str(), devices.data());
      if (kd < 0) return -1;
      kept_devices = rts_FilterDevices(server, kd, devices.data(), kRtsGenericRead);
    }
    int np = rts_CountProcessors(server);
    if (np < 0) return -1;
    if (np > 0) {
      np = listing_room(server, np, kRtsProcessorReplyFields, "DATPROC.TXT");
      processors.resize(2 * static_cast<size_t>(np));
      kp = rts_GetProcessors(server, ("*," + std::to_string(np)).c_str(), processors.data());
      if (kp < 0) return -1;
      kept_processors = rts_FilterProcessors(server, kp, processors.data(), kRtsGenericRead);
    }
  } catch (const std::bad_alloc&) {
    os_SetError(oserr::kNotEnoughMemory);
    return -1;
  }
  const bool url = rts_IsUrlServer(server) != 0;
  std::string list = std::to_string(kept_devices + kept_processors) + ",";
  int entries = 0;
  for (int d = 0; d < kept_devices; ++d) {
    const DeviceListRecord& dev = devices[static_cast<size_t>(kd + d)];
    if (!rts_IsSafeArgument(dev.print_name) ||
        rts_EnvListAllows("VTX_DEVICES", dev.print_name) == 0)
      continue;
    int ranges = 0;
    for (int k = 0; k < kDiagnosticsKind; ++k)
      if (dev.ranges[k].prefix[0] != '\0') ++ranges;
    for (int k = 0; k <= kDiagnosticsKind; ++k) {
      const DeviceChannelRange& range = dev.ranges[k];
      if (range.prefix[0] == '\0') continue;
      int writable = 1;
      if (!url && k != kDiagnosticsKind) writable = table_access(server, dev.directory_name, k);
      if (writable < 0) continue;
      const char* title = k == kDiagnosticsKind ? chan_GetGroupName(kDiagnosticsTitle)
                          : ranges > 1          ? chan_GetGroupName(k)
                                                : nullptr;
      add_entry(&list, display_name(dev.print_name, title, range.prefix), range.prefix,
                range.count, writable, &entries);
    }
  }
  for (int p = 0; p < kept_processors; ++p) {
    const ProcessorListRecord& proc = processors[static_cast<size_t>(kp + p)];
    if (proc.prefix[0] == '\0' || !rts_IsSafeArgument(proc.print_name) ||
        rts_EnvListAllows("VTX_PROCESSORS", proc.print_name) == 0)
      continue;
    const bool diagnostics = proc.type == kProcTypeDiagnostics;
    int writable = 1;
    if (!url && !diagnostics) writable = table_access(server, proc.name, proc.type);
    if (writable < 0) continue;
    const char* title = diagnostics ? chan_GetGroupName(kDiagnosticsTitle) : nullptr;
    add_entry(&list, display_name(proc.print_name, title, proc.prefix), proc.prefix,
              proc.channel_count, writable, &entries);
  }
  if (text == nullptr || list.size() + 1 > size) {
    os_SetError(oserr::kBufferOverflow);
    return -1;
  }
  std::memcpy(text, list.c_str(), list.size() + 1);
  return entries;
}

int rts_ListChannelGroups(const char* server, char* text) {
  // SIZE_MAX turns the size test off; a null text is still refused.
  return rts_ListChannelGroupsEx(server, text, SIZE_MAX);
}

int rts_IsDesktopAllowed(const char* server, const char* name) {
  if (name == nullptr) return 0;
  HKEY root = HKEY_LOCAL_MACHINE;
  bool remote = false;
  if (net_IsLocalServer(server) == 0) {
    // Only a server reached by name has a registry to connect to, so other classes are answered
    // with 0.
    if (net_ClassifyServer(server) != kServerLocalOrName) return 0;
    const std::string machine = std::string("\\\\") + server;
    if (os_RegConnectRegistry(machine.c_str(), HKEY_LOCAL_MACHINE, &root) != 0) return 0;
    remote = true;
  }
  char value[10] = {};
  uint32_t size = sizeof value;
  uint32_t type = 0;
  const std::string value_name = std::string(name) + " From Desktop";
  const int32_t rc =
      reg_AccessValue(root, kSwitchKey, KEY_QUERY_VALUE, value_name.c_str(), &type, value, &size);
  // Closed before the result is looked at, so both outcomes release the connection. The predefined
  // local key was not opened here and is left alone.
  if (remote) os_RegCloseKey(root);
  // A missing value or a failed read counts as no permission.
  if (rc != 0) return 0;
  // Stops at the first NUL or at the returned size, so a value stored without a terminator is
  // compared correctly.
  const std::string text(value, strnlen(value, size));
  return strcasecmp(text.c_str(), "ON") == 0 ? 1 : 0;
}
