// vtx-config-host: the stand-in for the configuration tool, which runs the
// dialog plug-in's entry points on a device directory. See --help.
#include <iostream>
#include <string>
#include <vector>

#include "config_host/host_run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return host_Run(args, std::cout, std::cerr);
}
