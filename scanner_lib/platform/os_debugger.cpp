/*
 * Sends text to syslog when no output file is set, otherwise appends it to that file, opened anew
 * for each call.
 */
#include "platform/os_debugger.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/os_file.h"
#include "platform/os_settings.h"

void os_OutputDebugString(const char* text) {
  if (text == nullptr) return;
  // Callers can log between a failure and reading its code, as every return restores both error
  // values.
  OsErrorKeeper keep;
  const std::string file = os_SettingDebuggerOutputFile();
  if (file.empty()) {
    // A syslog record is a line already; its line end would show as escapes.
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The precision ends the output at the trimmed length: "ab\r\n" logs as "ab".
    syslog(LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
    return;
  }
  const int fd = os_OpenOwnFile(file.c_str(), O_WRONLY | O_APPEND, true, nullptr);
  if (fd < 0) return;
  os_WriteWhole(fd, text, std::strlen(text));
  close(fd);
}
