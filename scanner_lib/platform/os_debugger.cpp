#include "platform/os_debugger.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/os_file.h"
#include "platform/os_settings.h"

void os_OutputDebugString(const char* text) {
  if (text == nullptr) return;
  OsErrorKeeper keep;
  const std::string file = os_SettingDebuggerOutputFile();
  if (file.empty()) {
    // A syslog record is a line already; its line end would show as escapes.
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    syslog(LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
    return;
  }
  const int fd = os_OpenRegularFile(file.c_str(), O_WRONLY | O_APPEND, true, nullptr, nullptr);
  if (fd < 0) return;
  // One write per text keeps lines of concurrent writers whole.
  const std::string line(text);
  ssize_t rc;
  do {
    rc = write(fd, line.data(), line.size());
  } while (rc < 0 && errno == EINTR);
  close(fd);
}
