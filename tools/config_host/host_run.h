// vtx-config-host's work: the command line, the plug-in, the one entry
// point it runs, and the report of what changed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

inline constexpr int kHostExitOk = 0;
inline constexpr int kHostExitFailed = 1;
inline constexpr int kHostExitUsage = 2;

// Runs the program with its arguments (without the program name). Uses the
// process's Qt application when there is one, else makes one for the
// commands that show windows.
int host_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
