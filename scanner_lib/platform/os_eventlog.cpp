/*
 * Sends one event either to a file, as an appended line, or to syslog; the file setting is read on
 * each call, and an empty one selects syslog. Both routes first pass the local-server check and
 * have control characters blanked. The syslog route leaves out category, event id and user and
 * returns 0 whatever happens, since syslog reports no result, while the file route returns -1 when
 * opening or writing fails.
 */
#include "platform/os_eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_file.h"
#include "platform/os_process.h"
#include "platform/os_settings.h"

namespace {

bool IsLocalServer(const char* server) {
  if (server == nullptr) return true;
  std::string_view name(server);
  // "\\PC1" is compared as "PC1"; a bare "\\" becomes empty and counts as local.
  if (name.starts_with("\\\\")) name.remove_prefix(2);
  if (name.empty() || name == ".") return true;
  char host[256];
  uint32_t size = sizeof(host);
  if (os_GetComputerName(host, &size) == 0) return false;
  return os_EqualNoCase(name, std::string_view(host, size));
}

// Control characters would split a record or reach a terminal as commands.
std::string Printable(const char* text) {
  std::string out(text != nullptr ? text : "");
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be blanked, ruining
    // UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

int Priority(uint16_t type) {
  switch (type) {
    case kOsEventError: return LOG_ERR;
    case kOsEventWarning: return LOG_WARNING;
    case kOsEventAuditFailure: return LOG_WARNING;
    case kOsEventAuditSuccess: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

void AppendNumber(std::string& out, uint32_t n) {
  // The largest value, 4294967295, takes ten digits, so the conversion cannot run out of room.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof(buf), n);
  out.append(buf, r.ptr);
}

std::string TypeWord(uint16_t type) {
  switch (type) {
    case kOsEventError: return "error";
    case kOsEventWarning: return "warning";
    case kOsEventInformation: return "information";
    case kOsEventAuditSuccess: return "audit-success";
    case kOsEventAuditFailure: return "audit-failure";
    // A combination such as 0x3 matches no case and is written as "3".
    default: {
      std::string s;
      AppendNumber(s, type);
      return s;
    }
  }
}

int WriteLine(const std::string& file, const std::string& line) {
  const int fd = os_OpenOwnFile(file.c_str(), O_WRONLY | O_APPEND, true, nullptr);
  if (fd < 0) return -1;
  const int result = os_WriteWhole(fd, line.data(), line.size());
  // Keeps the write's error from being overwritten by close.
  OsErrorKeeper keep;
  close(fd);
  return result;
}

std::mutex g_syslog_mutex;

}  // namespace

int os_ReportEvent(const char* server, const char* source, uint16_t type, uint16_t category,
                   uint32_t event_id, const char* user, const char* text) {
  if (!IsLocalServer(server)) {
    os_SetError(oserr::kBadNetPath);
    return -1;
  }
  const std::string ident = Printable(source);
  const std::string body = Printable(text);
  const std::string file = os_SettingEventLogFile();
  if (!file.empty()) {
    std::string line = ident + ": " + TypeWord(type) + " ";
    AppendNumber(line, category);
    line += ' ';
    AppendNumber(line, event_id);
    line += ' ';
    line += user != nullptr && user[0] != '\0' ? Printable(user) : std::string("-");
    line += ": ";
    line += body;
    // Added after the blanking, so this is the line's only newline.
    line += '\n';
    return WriteLine(file, line);
  }
  // openlog keeps the identity's address until closelog; both stay under one
  // lock so no other report changes it in between.
  std::lock_guard<std::mutex> lock(g_syslog_mutex);
  // The syslog calls may change errno; the caller's error state outlives a successful report.
  OsErrorKeeper keep;
  openlog(ident.c_str(), LOG_PID, LOG_USER);
  syslog(Priority(type), "%s", body.c_str());
  closelog();
  return 0;
}
