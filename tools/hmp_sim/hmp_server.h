// The hmp-sim program's transport: a TCP listener or a pseudo-terminal for
// the instrument's lines, a Unix control socket for faults, one poll loop.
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
};

// Runs until SIGTERM, SIGINT or SIGHUP; returns the exit status. The first
// line on standard output says where the instrument listens:
//   listening tcp 127.0.0.1:5025
//   listening pty /dev/pts/3
int RunServer(const ServerOptions& options);

}  // namespace hmpsim
