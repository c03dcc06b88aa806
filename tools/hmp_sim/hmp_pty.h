// hmp-sim's serial port: a pseudo-terminal, raw from the start, whose slave
// is held open so the line keeps its settings while the driver closes and
// reopens it; and the faults a serial port can show: another program
// holding it, and the port vanishing (a USB adapter pulled out).
#pragma once

#include <string>

#include "hmp_sim/hmp_log.h"

namespace hmpsim {

class PtyPort {
 public:
  explicit PtyPort(EventLog& log) : log_(log) {}
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Opens a new pseudo-terminal: the master's descriptor (non-blocking,
  // close-on-exec), or -1 with the reason.
  int Open(std::string* why);
  const std::string& path() const { return path_; }
  bool vanished() const { return vanished_; }

  // Held by another program (its lock and the exclusive flag), or let go.
  // "" or why it failed.
  std::string SetBusy(bool on);
  // The slave and the watch on it close, for good; the caller closes the
  // master's connection.
  void Vanish();

  // The watch on the slave's opens and closes to wait on, or -1. The held
  // slave keeps the terminal from ever being closed last, so the exclusive
  // flag a user sets would outlive that user; the last close clears it
  // here as it would on a real port.
  int watch_fd() const { return watch_fd_; }
  // Logs the opens and closes seen since the last call.
  void TakeWatchEvents();

 private:
  bool OthersHoldSlave() const;

  EventLog& log_;
  int slave_ = -1;
  std::string path_;
  bool busy_ = false;
  bool vanished_ = false;
  int watch_fd_ = -1;
};

}  // namespace hmpsim
