// The hmp-sim program: the instrument's lines, from a TCP port (hmp_tcp) or
// a pseudo-terminal (hmp_pty), worked on one at a time and timed as the
// supply does; the control commands of the control socket (hmp_control)
// applied to them; one poll loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hmp_sim/hmp_model.h"

namespace hmpsim {

struct ServerOptions {
  const ModelSpec* model = nullptr;
  bool tcp = false;   // else a pseudo-terminal
  std::string host;   // dotted IPv4
  uint16_t port = 0;  // 0: any free port
  std::string control_path;
  std::string log_path;
  std::vector<std::string> commands;  // control commands run at start-up
  // Each command is worked on for latency_ms, give or take a uniformly
  // random jitter_ms drawn from seed; a query's reply leaves at its end.
  int64_t latency_ms = 0;
  int64_t jitter_ms = 0;
  uint64_t seed = 1;
  bool crlf = false;        // replies end in CR LF, else LF
  bool scientific = false;  // quantities as 1.2000E+01
};

// Runs until SIGTERM, SIGINT or SIGHUP; returns the exit status. The first
// line on standard output says where the instrument listens:
//   listening tcp 127.0.0.1:5025
//   listening pty /dev/pts/3
int RunServer(const ServerOptions& options);

}  // namespace hmpsim
