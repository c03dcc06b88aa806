// vtx-runtime at work for one site: lays out the runtime database in an
// object directory of its own, starts the scanner (or waits for one), asks
// for scans at the device's scan rate, answers the runtime-server pipe,
// reads the alarm and derived mailslots, carries out the commands typed on
// standard input and shows what changes, until it is stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "runtime/pipe/rt_pipe_server.h"
#include "runtime/rt_commands.h"
#include "runtime/rt_monitor.h"
#include "runtime/rt_site.h"
#include "runtime/rt_system.h"
#include "runtime/runtime_db.h"

// vtx-runtime's exit status.
inline constexpr int kRtExitOk = 0;  // the scanner stopped with 0 when asked
inline constexpr int kRtExitScannerFailed = 1;
inline constexpr int kRtExitUsage = 2;  // a usage or site error

class RtRuntime {
 public:
  RtRuntime(RtSite site, bool live) : site_(std::move(site)), live_(live), monitor_(site_) {}
  ~RtRuntime() { Cleanup(); }

  // Serves the site until it is stopped: with `scanner` (a path) the
  // scanner is started and watched, else one that enters its process id
  // and ready flag is served. `object_dir` "" makes a fresh one. The exit
  // status.
  int Run(const std::string& scanner, const std::string& object_dir, int ready_timeout_s);

 private:
  void Say(const std::string& line, RtNoteKind kind = RtNoteKind::kEvent);
  void Redraw();
  bool Setup(const std::string& object_dir);
  bool StartScanner(const std::string& scanner);
  void Look();
  void ReadMailslots();
  void HandleInput();
  void Execute(const std::string& line);
  void Send(int32_t code, const char* what);
  void BeginStop(const char* why);
  void CheckChild();
  std::string WhyNotReady(int code) const;
  // DE on the pipe pauses the scan requests, EE resumes them.
  bool Scanning() const {
    return pipe_ == nullptr || pipe_->model().devices.empty() || pipe_->model().devices[0].scanning;
  }
  void Cleanup();

  RtSite site_;
  bool live_;
  RtMonitor monitor_;
  vtxrt::RuntimeDbLayout layout_;
  std::string object_dir_;
  bool made_dir_ = false;
  int signal_fd_ = -1;
  int alarm_slot_ = -1;
  int derived_slot_ = -1;
  bool input_open_ = true;
  std::string input_;
  RtKeyDecoder keys_;
  bool in_command_ = false;  // what is said now answers a command
  RtRawInput* raw_ = nullptr;
  std::string scanner_path_;
  std::unique_ptr<RtPipeServer> pipe_;

  pid_t child_ = -1;
  bool child_alive_ = false;
  int child_status_ = -1;
  bool served_ = false;  // the scanner was ready at least once
  bool stopping_ = false;
  bool stop_sent_ = false;
  bool output_lost_ = false;  // nobody reads the log any more
  int64_t stop_deadline_ = 0;
  int64_t ready_deadline_ = 0;
  int64_t next_scan_ms_ = 0;
  bool warned_rate_ = false;
  bool failed_ = false;
  int64_t last_draw_ = 0;
  bool cleaned_ = false;
};
