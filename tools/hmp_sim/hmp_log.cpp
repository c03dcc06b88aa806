/*
 * Turns events into single lines of text, keeps them in memory and, once a file is open, writes
 * them there too. Add stamps the line from the clock, escapes the text, writes the line and then
 * stores it, dropping the oldest beyond keep_. OpenFile starts with the lines still in memory.
 */
#include "hmp_sim/hmp_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace hmpsim {

std::string EscapeForLog(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // A plain char may be negative, and then c >> 4 would not be a usable index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    // Doubled so that a received LF, written \x0a, differs from those four characters received as
    // text, written \\x0a.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

EventLog::EventLog(Clock clock, size_t keep) : clock_(std::move(clock)), keep_(keep) {}

EventLog::~EventLog() {
  if (fd_ >= 0) close(fd_);
}

bool EventLog::OpenFile(const std::string& path, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  // The old file is closed only after the new one opened, so a failed OpenFile leaves the present
  // log running.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  for (const std::string& line : lines_) {
    const std::string l = line + '\n';
    if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) write_failed_ = true;
  }
  return true;
}

void EventLog::Add(std::string_view kind, std::string_view text) {
  std::string line = std::to_string(clock_());
  line += ' ';
  line += kind;
  if (!text.empty()) {
    line += ' ';
    line += EscapeForLog(text);
  }
  if (fd_ >= 0) {
    const std::string l = line + '\n';
    if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size()) && !write_failed_) {
      // Said once; the lines stay readable through the control socket.
      write_failed_ = true;
      std::fprintf(stderr, "hmp-sim: writing the log file failed: %s\n", std::strerror(errno));
    }
  }
  lines_.push_back(std::move(line));
  // One line comes in per call, so dropping one is enough to hold the size at keep_.
  if (lines_.size() > keep_) {
    lines_.pop_front();
    ++forgotten_;
  }
}

}  // namespace hmpsim
