// The simulator's log: every line received and sent, and every connection
// and fault event, one text line each with the steady-clock time in ms:
//   <ms> RX INST OUT2
//   <ms> TX 12.500
// Bytes outside printable ASCII and the backslash are written as \xNN and
// \\, so a line of the log is always one event.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "hmp_sim/hmp_model.h"

namespace hmpsim {

std::string EscapeForLog(std::string_view bytes);

// Why a system call failed, as the log and the error output say it: what
// was tried, then strerror(errno).
std::string SysError(const std::string& what);

class EventLog {
 public:
  // keep: how many of the latest lines stay readable through lines().
  explicit EventLog(Clock clock, size_t keep = 100000);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes every line to path as well (the file is emptied first); each
  // line goes out in one write, so a reader never sees half of one.
  bool OpenFile(const std::string& path, std::string* why);

  void Add(std::string_view kind, std::string_view text);

  const std::deque<std::string>& lines() const { return lines_; }
  size_t forgotten() const { return forgotten_; }

 private:
  Clock clock_;
  size_t keep_;
  std::deque<std::string> lines_;
  size_t forgotten_ = 0;
  int fd_ = -1;
  bool write_failed_ = false;
};

}  // namespace hmpsim
