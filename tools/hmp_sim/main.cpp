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
      "               [--latency MS[:JITTER]] [--seed N] [--crlf] [--sci]\n"
      "               [--control PATH] [--log FILE] [--do COMMAND]...\n"
      "\n"
      "Plays a Hameg HMP4030 (3 outputs) or HMP4040 (4 outputs, the default)\n"
      "answering SCPI lines (ending in LF or CR LF).\n"
      "\n"
      "  --tcp HOST:PORT  listen on an IPv4 address; port 0 picks a free one\n"
      "  --pty            answer on a new pseudo-terminal, raw from the start;\n"
      "                   it stays open while its users close and reopen it\n"
      "  --model NAME     HMP4030 or HMP4040\n"
      "  --latency MS[:JITTER]\n"
      "                   the time the supply works on each command, MS ms give\n"
      "                   or take a uniformly random JITTER ms (at most MS);\n"
      "                   default 0, an instant instrument. See Timing below.\n"
      "  --seed N         start of the jitter's random sequence (default 1); the\n"
      "                   same seed gives the same work times\n"
      "  --crlf           replies end in CR LF (default LF)\n"
      "  --sci            quantities (voltage, current, protection level, fuse\n"
      "                   delay) in scientific notation, 1.2000E+01 for 12 V;\n"
      "                   states (0 or 1) and error codes stay integers\n"
      "  --control PATH   Unix socket taking control commands (below)\n"
      "  --log FILE       log every line received and sent, one per line:\n"
      "                   <steady-clock ms> RX|TX|ERR|FAULT|LOST|STATE|CONN|CTL|STOP\n"
      "                   <text>, non-printable bytes as \\xNN; RX when a line has\n"
      "                   come in, TX when a reply starts to leave, LOST for\n"
      "                   bytes a dropout took, STATE for the supply's true state\n"
      "                   at the start and whenever a command or a load changed\n"
      "                   it: sel=N, then per output N:on=,volt=,curr=,prot=,\n"
      "                   fuse=,delay=,fusetrip=,prottrip=, and mvolt=,mcurr=,\n"
      "                   what a measurement would answer; sel=N alone when\n"
      "                   only the selection changed\n"
      "  --do COMMAND     run a control command at start-up (repeatable)\n"
      "\n"
      "The first line on standard output is\n"
      "  listening tcp ADDRESS:PORT    or    listening pty /dev/pts/N\n"
      "SIGTERM, SIGINT or SIGHUP end the program.\n"
      "\n"
      "Timing: like the supply, each peer's commands are worked on one at a\n"
      "time, in the order they came in. Work on a command begins once it has\n"
      "come in and the one before is done: a query is done when its reply has\n"
      "left, a setting (or a refused command) when its work time is over. A\n"
      "reply leaves on its own, in a write of its own, at the end of its\n"
      "query's work time (plus any delay a fault adds); commands sent behind\n"
      "a late reply wait for it. Each TCP connection has its own queue, and\n"
      "whatever it still holds goes when the connection closes; the serial\n"
      "line keeps its queue while its users close and reopen it.\n"
      "\n"
      "Every output starts off, at 0 V with a 0.1 A limit, protection at 32.5 V,\n"
      "the fuse off with a 0 ms delay, and no load. Set-points beyond an\n"
      "output's range (32.05 V, 10 A, protection 33 V, fuse delay 250 ms) are\n"
      "refused with -222,\"Data out of range\"; selecting an output the model\n"
      "lacks is refused with -221,\"Settings conflict\" and the selection stays.\n"
      "A refused command gets no reply and puts its error into the error queue\n"
      "(%zu entries; when full the last becomes -350,\"Queue overflow\"), which\n"
      "SYSTem:ERRor? reads oldest first, 0,\"No error\" when empty, and *CLS\n"
      "empties. Commands (short or long keywords, any case):\n",
      hmpsim::kErrorQueueSize);
  for (const std::string& c : hmpsim::ScpiCommandList()) std::printf("  %s\n", c.c_str());
  std::printf("\n%.*s", static_cast<int>(hmpsim::ControlHelp().size()),
              hmpsim::ControlHelp().data());
}

// Returns the exit status so that main can leave with "return Usage(...)". The message goes to
// standard error because standard output is kept for the listening line.
int Usage(const std::string& why) {
  std::fprintf(stderr, "hmp-sim: %s\nTry 'hmp-sim --help'.\n", why.c_str());
  return 2;
}

// The error message for --latency in main spells this limit out as 60000, so change both together.
constexpr int64_t kMaxLatencyMs = 60000;

// Accepts decimal digits only, and they must fill the whole string: "12x" stops at the x and
// fails, as do a sign, a space and a number too big for 64 bits. On failure *out keeps its old
// value.
bool ParseCount(std::string_view s, uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// Goes through the unsigned overload, so "-5" is refused. max must not be negative, or the cast
// would turn it into a huge limit; v is at most max, so it fits when cast back.
bool ParseCount(std::string_view s, int64_t max, int64_t* out) {
  uint64_t v = 0;
  if (!ParseCount(s, static_cast<uint64_t>(max), &v)) return false;
  *out = static_cast<int64_t>(v);
  return true;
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

// MS or MS:JITTER, JITTER at most MS.
bool ParseLatency(std::string_view s, int64_t* ms, int64_t* jitter) {
  const size_t colon = s.find(':');
  // Without a colon the count is npos, so this takes the whole string.
  const std::string_view a = s.substr(0, colon);
  const std::string_view b = colon == std::string_view::npos ? "0" : s.substr(colon + 1);
  // The order matters: *ms must be set before it serves as the jitter's limit. "20:5" passes and
  // means 15 to 25 ms, "20" gives jitter 0, and "5:20" fails because 20 exceeds 5. The limit keeps
  // a work time from going below zero.
  return ParseCount(a, kMaxLatencyMs, ms) && ParseCount(b, *ms, jitter);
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
    // Splits at the first equals sign, so "--log=a=b" has the value "a=b".
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Yields the text after the equals sign or else takes the next argument, advancing i so that
    // the loop does not read it again as an option.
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
      // With a value attached, as in "--pty=1", a plain flag misses its branch and ends up as an
      // unknown argument.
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
    } else if (arg == "--latency") {
      if (!need(&v) || !ParseLatency(v, &opt.latency_ms, &opt.jitter_ms)) {
        return Usage("--latency needs MS or MS:JITTER, 0 to 60000 ms, JITTER at most MS");
      }
    } else if (arg == "--seed") {
      if (!need(&v) || !ParseCount(v, UINT64_MAX, &opt.seed)) {
        return Usage("--seed needs a number");
      }
    } else if (arg == "--crlf" && !has_value) {
      opt.crlf = true;
    } else if (arg == "--sci" && !has_value) {
      opt.scientific = true;
    } else if (arg == "--control") {
      // An empty path is refused, since an empty control_path is the default for an option not
      // given.
      if (!need(&v) || v.empty()) return Usage("--control needs a path");
      opt.control_path = std::string(v);
    } else if (arg == "--log") {
      if (!need(&v) || v.empty()) return Usage("--log needs a file");
      opt.log_path = std::string(v);
    } else if (arg == "--do") {
      if (!need(&v)) return Usage("--do needs a command");
      opt.commands.emplace_back(v);
    } else {
      // Quotes argv[i] because arg has already lost any "=value" part.
      return Usage("unknown argument " + std::string(argv[i]));
    }
  }
  // Equal means both were given or neither was.
  if (opt.tcp == pty) return Usage("give one of --tcp HOST:PORT and --pty");
  return hmpsim::RunServer(opt);
}
