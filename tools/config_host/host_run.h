// vtx-config-host's work: the command line, the plug-in, the one entry
// point it runs, and the report of what changed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "config_host/host_script.h"

inline constexpr int kHostExitOk = 0;
inline constexpr int kHostExitFailed = 1;
inline constexpr int kHostExitUsage = 2;
inline constexpr int kHostExitUnanswered = 3;  // a window or a step of the script

// Runs the program with its arguments (without the program name). Uses the
// process's Qt application when there is one (its owner answers windows
// that no step does), else makes one for the commands that show windows.
// `watch` sees each window before a step acts on it.
int host_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const HostStepWatcher& watch = {});
