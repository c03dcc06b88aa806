// hmp-sim: a simulated Hameg HMP4030/HMP4040 power supply.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "hmp_sim/hmp_fault.h"
#include "hmp_sim/hmp_model.h"
#include "hmp_sim/hmp_scpi.h"
#include "hmp_sim/hmp_server.h"

namespace {

void PrintHelp() {
  std::printf(
      "Usage: hmp-sim (--tcp HOST:PORT | --pty) [--model HMP4030|HMP4040]\n"
      "               [--control PATH] [--log FILE] [--do COMMAND]...\n"
      "\n"
      "Plays a Hameg HMP4030 (3 outputs) or HMP4040 (4 outputs, the default)\n"
      "answering SCPI lines (ending in LF or CR LF; replies end in LF).\n"
      "\n"
      "  --tcp HOST:PORT  listen on an IPv4 address; port 0 picks a free one\n"
      "  --pty            answer on a new pseudo-terminal, raw from the start;\n"
      "                   it stays open while its users close and reopen it\n"
      "  --model NAME     HMP4030 or HMP4040\n"
      "  --control PATH   Unix socket taking control commands (below)\n"
      "  --log FILE       log every line received and sent, one per line:\n"
      "                   <steady-clock ms> RX|TX|ERR|FAULT|CONN|CTL|STOP <text>,\n"
      "                   non-printable bytes as \\xNN\n"
      "  --do COMMAND     run a control command at start-up (repeatable)\n"
      "\n"
      "The first line on standard output is\n"
      "  listening tcp ADDRESS:PORT    or    listening pty /dev/pts/N\n"
      "SIGTERM, SIGINT or SIGHUP end the program.\n"
      "\n"
      "Every output starts off, at 0 V with a 0.1 A limit, protection at 32.5 V,\n"
      "the fuse off with a 0 ms delay, and no load. Commands (short or long\n"
      "keywords, any case; an unknown command or an output the model lacks\n"
      "gets no reply):\n");
  for (const std::string& c : hmpsim::ScpiCommandList()) std::printf("  %s\n", c.c_str());
  std::printf("\n%.*s", static_cast<int>(hmpsim::ControlHelp().size()),
              hmpsim::ControlHelp().data());
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "hmp-sim: %s\nTry 'hmp-sim --help'.\n", why.c_str());
  return 2;
}

bool ParseHostPort(std::string_view s, std::string* host, uint16_t* port) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view p = s.substr(colon + 1);
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v > 65535) return false;
  *host = std::string(s.substr(0, colon));
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  hmpsim::ServerOptions opt;
  opt.model = hmpsim::FindModel("HMP4040");
  bool pty = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto need = [&](std::string_view* out) {
      if (has_value) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    } else if (arg == "--pty" && !has_value) {
      pty = true;
    } else if (arg == "--tcp") {
      if (!need(&v) || !ParseHostPort(v, &opt.host, &opt.port)) {
        return Usage("--tcp needs HOST:PORT");
      }
      opt.tcp = true;
    } else if (arg == "--model") {
      if (!need(&v) || (opt.model = hmpsim::FindModel(v)) == nullptr) {
        return Usage("--model needs HMP4030 or HMP4040");
      }
    } else if (arg == "--control") {
      if (!need(&v) || v.empty()) return Usage("--control needs a path");
      opt.control_path = std::string(v);
    } else if (arg == "--log") {
      if (!need(&v) || v.empty()) return Usage("--log needs a file");
      opt.log_path = std::string(v);
    } else if (arg == "--do") {
      if (!need(&v)) return Usage("--do needs a command");
      opt.commands.emplace_back(v);
    } else {
      return Usage("unknown argument " + std::string(argv[i]));
    }
  }
  if (opt.tcp == pty) return Usage("give one of --tcp HOST:PORT and --pty");
  return hmpsim::RunServer(opt);
}
