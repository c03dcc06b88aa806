#include "config/change_history.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/cfg_elements.h"
#include "config/cfg_fileio.h"
#include "config/desc_library.h"
#include "database/db_directory.h"
#include "database/named_dirs.h"
#include "database/process_util.h"
#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_file.h"
#include "platform/os_path.h"
#include "platform/os_process.h"
#include "platform/os_time.h"
#include "structs/typed_mem.h"

namespace {

constexpr size_t kLineMax = 5000;  // a line, its CR LF and a terminator
constexpr size_t kUserMax = 32;
constexpr int kChannelKinds = 6;
constexpr const char* kTextMemType = "hist_text";

// Negative while the history is closed; g_context has a meaning only while this is open.
int g_fd = -1;
uint8_t g_switch = 0;
// Separate from g_switch because 0 is a valid switch value and cannot also mean "not read yet".
bool g_switch_read = false;
std::string g_context;

// The configuration root, or "" when it cannot be named.
std::string config_root() {
  const char* root = path_GetNamed("VTX_CURRENT_CONFIG");
  return root != nullptr ? std::string(root) : std::string();
}

// A text as one piece of a line: control characters (CR, LF and TAB among
// them) become blanks.
std::string one_piece(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::string process_user() {
  char buf[257] = {};
  uint32_t size = sizeof buf;
  OsErrorKeeper keep;
  if (os_GetUserName(buf, &size) == 0) return std::string();
  std::string name(buf);
  if (name.size() > kUserMax) name.resize(kUserMax);
  return name;
}

std::string upper(std::string text) {
  for (char& c : text) c = os_AsciiUpper(c);
  return text;
}

// What a channel save's lines name after the directory.
std::string channel_suffix(const std::string& dir, int kind) {
  // kind is one above the channel kind, so 1 gives own 0. The caller also lets 7 through, giving
  // own 6, which the loop never meets; then a file of any of the six kinds counts as another
  // kind's.
  const int own = kind - 1;
  // The file names get ".xml" only when the current directory has XML enabled and dir supports it.
  const bool xml = cfg_ReadXmlEnabled(".") != 0 && cfg_DirSupportsXml(dir.c_str()) != 0;
  for (int k = 0; k < kChannelKinds; ++k) {
    if (k == own) continue;
    std::string file = dir + "\\" + db_KindName(k);
    if (xml) file += ".xml";
    if (cfgio_FileExists(file)) return "." + upper(db_KindName(own)) + ".Channels";
  }
  return ".Channels";
}

// Never through a symbolic link (5); a new file gets the security
// attributes.
int open_append(const std::string& path) {
  return os_OpenRegularFile(os_NativePath(path).c_str(), O_WRONLY | O_APPEND, true,
                            os_GetSecurityAttributes(), nullptr);
}

}  // namespace

uint8_t hist_IsEnabled() {
  if (g_switch_read) return g_switch;
  OsErrorKeeper keep;
  uint8_t value = 0;
  const std::string root = config_root();
  CfgFile file;
  size_t got = 0;
  // Byte 1 of the root's "config"; a shorter file or none leaves it off.
  if (!root.empty() && file.Open(root + "\\config") == 0 && file.ReadAt(1, &value, 1, &got) != 0)
    value = 0;
  // The outcome is cached even when the file was missing or unreadable, so a later change to it
  // goes unnoticed in this process unless hist_SetEnabled is called.
  g_switch = value;
  g_switch_read = true;
  return g_switch;
}

void hist_SetEnabled(uint8_t value) {
  g_switch = value;
  g_switch_read = true;
}

int hist_OpenIn(const char* dir, int kind) {
  // Comes before dir and kind are looked at: with the file open they have no effect.
  if (g_fd >= 0) return 1;
  OsErrorKeeper keep;
  const std::string root = config_root();
  if (root.empty() || dir == nullptr) return 0;
  const std::string d(dir);
  std::string context;
  if (!cfgio_SameDirectory(d, root)) {
    // A bare name is taken whole, because cfgio_LastComponent returns "" without a separator.
    // "C:\cfg\ZORPA_1" gives "ZORPA_1", and kind 1 makes it "ZORPA_1.AI.Channels" if a file of
    // another kind lies there.
    context = d.find_first_of("\\/") == std::string::npos ? d : cfgio_LastComponent(d);
    if (kind >= 1 && kind <= kChannelKinds + 1 && context.find('_') != std::string::npos)
      context += channel_suffix(d, kind);
  }
  const int fd = open_append(root + "\\" + kHistFileName);
  if (fd < 0) return 0;
  // The globals change only after a successful open, so a failed attempt can be repeated with
  // another directory or kind.
  g_fd = fd;
  g_context = one_piece(context);
  return 1;
}

int hist_Open(int kind) {
  const std::string dir = cfgio_CurrentDirectory();
  if (dir.empty()) return 0;
  return hist_OpenIn(dir.c_str(), kind);
}

void hist_WriteLine(const char* user, int number, const char* field, const char* oldText,
                    const char* newText) {
  if (hist_Open(0) == 0) return;
  OsErrorKeeper keep;
  OsSystemTime now{};
  os_GetLocalTime(&now);
  const std::string who = one_piece(user != nullptr && user[0] != '\0' ? user : process_user());
  char head[kLineMax];
  const int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d\t%02d:%02d:%02d\t%s\t%s%s",
                              now.year, now.month, now.day, now.hour, now.minute, now.second,
                              who.c_str(), g_context.c_str(), g_context.empty() ? "" : ".");
  if (n < 0 || static_cast<size_t>(n) >= sizeof head) return;
  std::string line(head, static_cast<size_t>(n));
  if (number != 0) line += std::to_string(number) + ".";
  line += one_piece(field != nullptr ? field : "") + " " +
          one_piece(oldText != nullptr ? oldText : "") + " -> " +
          one_piece(newText != nullptr ? newText : "") + "\r\n";
  if (line.size() + 1 > kLineMax) return;
  // Whole at the end of the file whatever other processes append meanwhile,
  // or not at all; a failed write is not reported.
  os_WriteWhole(g_fd, line.data(), line.size());
}

void hist_Close() {
  if (g_fd >= 0) {
    OsErrorKeeper keep;
    close(g_fd);
    // Lets the next hist_OpenIn open the file again and compute a new context.
    g_fd = -1;
  }
}

void hist_WriteFieldChanges(const char* dir, int kind, const char* user, int number,
                            const structs_type* type, const void* oldData, size_t oldSize,
                            const void* newData, size_t newSize) {
  for (const CfgField& field : cfg_ListFields(type)) {
    char* now = cfg_FieldText(field, newData, newSize, kTextMemType);
    char* before = cfg_FieldText(field, oldData, oldSize, kTextMemType);
    // The open comes last in the chain, so it is tried only for a real difference: "Pump" against
    // "PUMP" writes nothing, "1.5" against "2.5" does. If it fails, the next differing field tries
    // again.
    if (now != nullptr && before != nullptr && strcasecmp(now, before) != 0 &&
        hist_OpenIn(dir, kind) != 0)
      hist_WriteLine(user, number, field.name.c_str(), before, now);
    typed_mem_free(kTextMemType, now);
    typed_mem_free(kTextMemType, before);
  }
}
