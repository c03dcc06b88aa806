// vtx-runtime: the stand-in for the runtime server. Lays out the runtime
// database for one device in an object directory of its own, starts the
// scanner, sends it scan requests at the device's scan rate and the other
// wake-up codes on request, writes set-points and switches, receives alarm
// records, and shows what changes. See --help.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/process_util.h"
#include "database/shm_segment.h"
#include "database/wake_mailslot.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "runtime/rt_commands.h"
#include "runtime/rt_demo.h"
#include "runtime/rt_events.h"
#include "runtime/rt_monitor.h"
#include "runtime/rt_pipe_server.h"
#include "runtime/rt_site.h"
#include "runtime/rt_system.h"
#include "runtime/runtime_db.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitScannerFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kMailslotMessageMax = 4096;
constexpr int64_t kPollIntervalMs = 100;
constexpr int64_t kStopTimeoutMs = 15000;
constexpr int32_t kDefaultScanRateMs = 1000;
constexpr int32_t kMinScanRateMs = 10;

void PrintHelp() {
  std::printf(
      "Usage: vtx-runtime [--scanner PATH] [--object-dir DIR] [--live | --log]\n"
      "                   [--ready-timeout SECONDS] SITE-FILE\n"
      "       vtx-runtime --make-demo DIR (--instrument HOST:PORT |\n"
      "                   --serial DEVICE [--baud RATE]) [--force]\n"
      "\n"
      "Plays the runtime server for one device: lays out the shared-memory\n"
      "database (qv_device, qv_datproc, qv_loggers, qv_errors and qv_<code>,\n"
      "qv_<code>_conf, qv_<code>_event per table) in a new object directory,\n"
      "removed at exit; starts the scanner as `PATH <device number>`, waits\n"
      "until it is ready and sends it a scan request at the device's scan rate.\n"
      "Without --scanner it serves whatever scanner enters its process id and\n"
      "ready flag in the device record. The scanner gets a parent-death signal:\n"
      "when vtx-runtime is killed, the scanner is sent SIGTERM and stops.\n"
      "\n"
      "The scanner's environment: VTXOS_OBJECT_DIR, the new object directory;\n"
      "VTX_CURRENT_CONFIG, the site's configuration root; VTX_SAVED_VALUES, where\n"
      "it keeps its retained outputs from one run to the next: SAVED_VALUES\n"
      "beside the site file (created when missing); VTX_BIN, where it finds\n"
      "ZORPA_ex.so when its own directory does not hold it: the scanner's\n"
      "directory. VTX_SAVED_VALUES and VTX_BIN already set are kept.\n"
      "\n"
      "It receives alarm records on the mailslot xalarms (and derived notices\n"
      "on derived) and shows every change of the tables, the system errors and\n"
      "the statistics, with each error code in words: a live view on a terminal\n"
      "(PgUp, PgDn and Tab page the channels), one line per event otherwise.\n"
      "It answers the runtime-server pipe \\\\.\\pipe\\vantorix (pipe/vantorix in\n"
      "the object directory; on Windows 9x the mailslot tarnvikr) from the site,\n"
      "every command of the runtime-server client:\n"
      "  QP, IP,SEL, TP,SEL, CP,NAME,C|I|R|T|N, DP,NAME, EP,NAME    processors\n"
      "  QE, IE,SEL, TE,SEL, CE,NAME,C|I|R|N, DE,NAME, EE,NAME      devices; CE\n"
      "      sends the scanner 302 (C), 304 (I), 303 (R) or N; DE pauses the scans\n"
      "  SE,NAME,LENGTH      the device's system-error message (1,TEXT or 0,)\n"
      "  QL, NL,N, TL,SEL, DL,NAME,USER, EL,NAME,USER, CL,NAME,F|S|N  loggers\n"
      "  RL,NAME, YL|ML|XL,NAME,TEXT  acknowledged for a logger of the site\n"
      "  RV,TABLE,CH,...  FV,TAG,VALUE,COMPUTER,USER  SV,TAG,COMPUTER,USER,TEXT\n"
      "      values: read from the tables, written through the value store\n"
      "  CV,TAG,...  TC,TAG,...  the channels' values as text, their status words\n"
      "SEL is *,N (the first N), K (the K-th) or a name; a TAG is a table code\n"
      "and a channel (AO1: AO, channel 1). Each message on the pipe is a 4-byte\n"
      "little-endian length and then the request (a text and its NUL) or the\n"
      "reply. Each exchange is shown as a line \"pipe: REQUEST -> REPLY\", each\n"
      "connection it closes with the reason; it holds 64 connections at most.\n"
      "It writes the capture files DATPROC.TXT, DEVCAP.TXT and LOGCAP.TXT into\n"
      "the root.\n"
      "\n"
      "Commands, one a line on standard input:\n"
      "  scan | reconfigure | init | reset | stop | help\n"
      "  set CODE CHANNEL VALUE   a set-point (number) or a switch (on/off)\n"
      "  fault PREFIX error CODE [TEXT] | delay MS | close | empty | oversize\n"
      "                           spoil the pipe's replies to the requests that\n"
      "                           begin with PREFIX (such as DL or DL,LOG2)\n"
      "  fault clear              answer every request truly again\n"
      "Ctrl-C (SIGINT, SIGTERM, SIGHUP) sends the stop code, waits for the\n"
      "scanner and reports its exit status. Exit status: 0 when the scanner\n"
      "stopped with 0 when asked, 1 when it failed, 2 for a usage or site error.\n"
      "\n"
      "  --scanner PATH        the scanner program (ZORPA_sc)\n"
      "  --object-dir DIR      the object directory to create (must not exist);\n"
      "                        default a new vtx-runtime.XXXXXX in /dev/shm\n"
      "  --live, --log         the live view or the line log (default: the live\n"
      "                        view when standard output is a terminal)\n"
      "  --ready-timeout S     how long the scanner may take to be ready (10)\n"
      "  --make-demo DIR       write a demo site (DIR/demo.site) and its device\n"
      "                        directory DIR/config/ZORPA_1, an HMP4040 with a\n"
      "                        few channels; DIR must be new or empty\n"
      "  --instrument H:P      ... reached by TCP: a dotted IPv4 address (no\n"
      "                        names are looked up) and a port (5025 on a supply)\n"
      "  --serial DEVICE       ... on a serial device such as /dev/ttyUSB0 or\n"
      "                        hmp-sim's pseudo-terminal; the registry value\n"
      "                        HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM\n"
      "                        maps it to the COM name the device is given; as\n"
      "                        a user other than root, set VTXOS_REGISTRY to a\n"
      "                        registry store of your own first\n"
      "  --baud RATE           the serial bit rate; default 9600\n"
      "  --force               replace the demo's files in a DIR that has some\n"
      "\n"
      "The site file:\n"
      "  root    PATH          configuration root (VTX_CURRENT_CONFIG); default .\n"
      "  device  DIR           the device's directory below the root: the driver\n"
      "                        name, '_' and the number in upper case (ZORPA_1)\n"
      "  driver  NAME          driver name; default ZORPA\n"
      "  number  N             device number, 1 to 99; default 1\n"
      "  name    TEXT          print name (24 characters, no ',' or ';', kept in\n"
      "                        upper case); default DIR\n"
      "  table   KIND CODE [N] KIND ai di ao do ci dc, CODE two letters; N\n"
      "                        channels, default as many as the channel file\n"
      "                        holds (dc needs N)\n"
      "  syser   CODE          a SYSER processor (CODE two letters) with a\n"
      "                        channel for the device\n"
      "  derived on|off        a DERIVED processor\n"
      "  errors  N             entries of qv_errors; default 8\n"
      "  logger  NAME TYPE N on|off\n"
      "                        a logger NAME of type TYPE, number N, active or\n"
      "                        not; as many as wanted\n"
      "Relative paths count from the site file's directory; '#' starts a comment.\n");
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "vtx-runtime: %s\nTry 'vtx-runtime --help'.\n", why.c_str());
  return kExitUsage;
}

std::atomic<bool> g_changed{false};
int g_change_event = -1;

// Every wake-up code this process receives means something changed: a
// subscription fired or a peer woke the runtime.
int OnWake(int32_t) {
  g_changed = true;
  if (g_change_event >= 0) os_SetEvent(g_change_event);
  return 0;
}

class Runtime {
 public:
  Runtime(RtSite site, bool live) : site_(std::move(site)), live_(live), monitor_(site_) {}
  ~Runtime() { Cleanup(); }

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

void Runtime::Say(const std::string& line, RtNoteKind kind) {
  if (in_command_ && kind == RtNoteKind::kEvent) kind = RtNoteKind::kFeedback;
  if (live_) {
    monitor_.Remember({kind, line}, rt_ClockText());
    return;
  }
  if (rt_WriteAll(1, rt_ClockText() + " " + line + "\n") != 0) output_lost_ = true;
}

void Runtime::Redraw() {
  if (!live_) return;
  int rows = 0;
  int cols = 0;
  rt_TerminalSize(1, &rows, &cols);
  if (rows <= 0) rows = 24;
  const std::string header =
      "vtx-runtime  " + object_dir_ + "  (Ctrl-C stops, 'help' lists commands)";
  Timestamp now{};
  time_Now(&now);
  std::string out = "\x1b[H";
  for (const std::string& line : monitor_.Render(cols, rows, header, now)) out += line + "\x1b[K\n";
  out += "\x1b[J> " + input_;
  rt_WriteAll(1, out);
  last_draw_ = rt_NowMs();
}

bool Runtime::Setup(const std::string& object_dir) {
  if (rt_MakeFreshDir(object_dir, &object_dir_) != 0) {
    std::fprintf(stderr, "vtx-runtime: cannot create the object directory%s%s: error %s%s\n",
                 object_dir.empty() ? "" : " ", object_dir.c_str(), rt_CodeText(errno).c_str(),
                 errno == 183 ? "; name a fresh one" : "");
    return false;
  }
  made_dir_ = true;
  setenv("VTXOS_OBJECT_DIR", object_dir_.c_str(), 1);
  std::error_code ec;
  const std::string root = std::filesystem::absolute(site_.root, ec).lexically_normal().string();
  setenv("VTX_CURRENT_CONFIG", ec ? site_.root.c_str() : root.c_str(), 1);
  if (getenv("VTX_SAVED_VALUES") == nullptr) {
    const std::string saved =
        std::filesystem::absolute(site_.saved_values, ec).lexically_normal().string();
    if (rt_MakeDir(saved) != 0) {
      std::fprintf(stderr, "vtx-runtime: cannot create %s: error %s\n", saved.c_str(),
                   rt_CodeText(errno).c_str());
      return false;
    }
    setenv("VTX_SAVED_VALUES", saved.c_str(), 1);
  }

  vtxrt::RuntimeDbDescription desc;
  std::vector<RtConfigStamp> stamps;
  std::string error;
  if (rt_DescribeSite(site_, os_GetCurrentProcessId(), &desc, &stamps, &error) != 0) {
    std::fprintf(stderr, "vtx-runtime: %s\n", error.c_str());
    return false;
  }
  if (!layout_.Build(desc)) {
    std::fprintf(stderr, "vtx-runtime: %s\n", layout_.error().c_str());
    return false;
  }
  // The configurations loaded into qv_<code>_conf carry their files' times.
  for (const RtConfigStamp& s : stamps) {
    void* seg = layout_.segment(vtxrt::RuntimeDbLayout::DataName(s.code));
    if (seg == nullptr ||
        shm_WriteData(seg, &s.stamp, sizeof s.stamp, offsetof(ValueTable, config_time)) != 0) {
      std::fprintf(stderr, "vtx-runtime: cannot stamp qv_%s\n", s.code.c_str());
      return false;
    }
  }

  pipe_ = std::make_unique<RtPipeServer>(rt_PipeModelOf(site_, desc));
  if (!pipe_->Start(&error)) {
    std::fprintf(stderr, "vtx-runtime: %s\n", error.c_str());
    return false;
  }
  if (rt_WriteCaptureFiles(getenv("VTX_CURRENT_CONFIG"), pipe_->model(), &error) != 0)
    Say("runtime: " + error);

  g_change_event = os_CreateEvent(true, false);
  if (g_change_event < 0 || (wake_Install(OnWake) == nullptr && errno != 0)) {
    std::fprintf(stderr, "vtx-runtime: cannot install the wake-up mailslot: error %s\n",
                 rt_CodeText(errno).c_str());
    return false;
  }
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  alarm_slot_ = os_CreateMailslot("\\\\.\\mailslot\\xalarms", kMailslotMessageMax, 0, sa);
  if (alarm_slot_ < 0) {
    std::fprintf(stderr, "vtx-runtime: cannot create the mailslot xalarms: error %s\n",
                 rt_CodeText(errno).c_str());
    return false;
  }
  if (site_.derived) {
    derived_slot_ = os_CreateMailslot("\\\\.\\mailslot\\derived", kMailslotMessageMax, 0, sa);
    if (derived_slot_ < 0) {
      std::fprintf(stderr, "vtx-runtime: cannot create the mailslot derived: error %s\n",
                   rt_CodeText(errno).c_str());
      return false;
    }
  }
  Say("runtime: database of " + site_.device + " laid out in " + object_dir_ + " (" +
      std::to_string(layout_.segments().size()) + " segments)");
  Say(std::string("runtime: the scanner keeps its retained outputs in ") +
      getenv("VTX_SAVED_VALUES"));
  return true;
}

bool Runtime::StartScanner(const std::string& scanner) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(scanner, ec).lexically_normal().string();
  scanner_path_ = path;
  if (getenv("VTX_BIN") == nullptr)
    setenv("VTX_BIN", std::filesystem::path(path).parent_path().c_str(), 1);
  const std::string number = std::to_string(site_.number);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(number.c_str()),
                             nullptr};
  if (rt_SpawnInOwnGroup(path.c_str(), argv.data(), &child_) != 0) {
    Say("scanner: cannot start " + path + ": error " + rt_CodeText(errno));
    return false;
  }
  child_alive_ = true;
  Say("scanner: started " + path + " " + number + ", process " + std::to_string(child_));
  return true;
}

void Runtime::Look() {
  std::vector<RtNote> notes;
  monitor_.Poll(&notes);
  for (const RtNote& n : notes) Say(n.text, n.kind);
  // Subscriptions fire once; ask again for the next change.
  for (const auto& [name, seg] : layout_.segments())
    if (!name.ends_with("_event") && name != kDbDeviceSegment && name != kDbProcessorSegment &&
        name != kDbLoggerSegment)
      shm_Subscribe(seg, 0x4000);
}

void Runtime::ReadMailslots() {
  char buf[kMailslotMessageMax];
  for (int slot : {alarm_slot_, derived_slot_}) {
    if (slot < 0) continue;
    for (;;) {
      uint32_t n = 0;
      if (os_ReadMailslot(slot, buf, sizeof buf, &n, -1) != 0) {
        if (errno != 1460) Say("runtime: cannot read a mailslot: error " + std::to_string(errno));
        break;
      }
      if (slot == alarm_slot_) {
        Say("alarm: " +
                rt_DescribeRecord(
                    buf, n, [this](const std::string& c, int ch) { return monitor_.TagOf(c, ch); }),
            RtNoteKind::kAlarm);
      } else if (n == 2) {
        Say("derived: values of " + std::string(buf, 2) + " changed");
      } else {
        Say("derived: malformed notice of " + std::to_string(n) + " bytes");
      }
    }
  }
}

void Runtime::Send(int32_t code, const char* what) {
  const uint32_t pid = monitor_.device().pid;
  if (pid == 0 || !monitor_.device().ready) {
    Say(std::string("runtime: no ready scanner for ") + what);
    return;
  }
  if (wake_Send(pid, code) != 0)
    Say(std::string("runtime: cannot send ") + what + ": error " + rt_CodeText(errno));
  else if (code != kWakeScan)
    Say(std::string("runtime: sent ") + what + " (" + std::to_string(code) + ")");
}

void Runtime::BeginStop(const char* why) {
  if (stopping_) {
    // Asked twice: end the scanner now.
    if (child_alive_) rt_KillChild(child_);
    return;
  }
  stopping_ = true;
  stop_deadline_ = rt_NowMs() + kStopTimeoutMs;
  Say(std::string("runtime: stopping (") + why + ")");
  if (monitor_.device().pid != 0 && monitor_.device().ready && (child_alive_ || child_ < 0)) {
    Send(kWakeStop, "stop");
    stop_sent_ = true;
  }
}

void Runtime::CheckChild() {
  if (!child_alive_) return;
  int code = 0;
  if (os_WaitProcess(child_, 0, &code) != 0) return;
  child_alive_ = false;
  child_status_ = code;
  if (code >= 256)
    Say("scanner: killed by signal " + std::to_string(code - 256));
  else
    Say("scanner: ended with exit status " + std::to_string(code));
  if (!stopping_) {
    Say(served_ ? "scanner: ended without being asked"
                : "scanner: ended before it was ready" + WhyNotReady(code));
    failed_ = true;
    stopping_ = true;
  } else if (code != 0) {
    failed_ = true;
  }
}

// The scanner ends quietly with 0 when it finds no device record for its
// driver prefix (its file name before the last '_') and number; from the
// device record it laid out, the runtime can tell which it was.
std::string Runtime::WhyNotReady(int code) const {
  if (code >= 256) return "";
  const DeviceRecord* rec = db_FindDevice(site_.driver.c_str(), site_.number);
  if (rec != nullptr && rec->scanner_pid != 0)
    return ": it ended with exit status " + std::to_string(code) + " while starting; see its error";
  if (code != 0)
    return ": it ended with exit status " + std::to_string(code) +
           " before it took its device record";
  const std::string site_device =
      "the site's device is driver " + site_.driver + " number " + std::to_string(site_.number);
  if (scanner_path_.empty()) return "";
  const std::string name = std::filesystem::path(scanner_path_).filename().string();
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos)
    return ": its file name " + name +
           " has no driver prefix before a '_' (as in ZORPA_sc), so it looks for no device; " +
           site_device;
  const std::string prefix = name.substr(0, underscore);
  if (db_FindDevice(prefix.c_str(), site_.number) == nullptr)
    return ": it found no device record for driver " + prefix + " (its file name before the '_')" +
           " number " + std::to_string(site_.number) + "; " + site_device;
  return ": it found no device record for its driver and number";
}

void Runtime::Execute(const std::string& line) {
  const RtCommand c = rt_ParseCommand(line);
  switch (c.type) {
    case RtCommandType::kNone: return;
    case RtCommandType::kInvalid: Say("command: " + c.error); return;
    case RtCommandType::kHelp: {
      std::string_view help = rt_CommandHelp();
      while (!help.empty()) {
        const size_t nl = help.find('\n');
        Say(std::string(help.substr(0, nl)));
        help = nl == std::string_view::npos ? std::string_view{} : help.substr(nl + 1);
      }
      if (const std::string change = monitor_.VisibleChange(); !change.empty()) Say(change);
      return;
    }
    case RtCommandType::kScan:
      Send(kWakeScan, "scan");
      Say("runtime: sent scan");
      return;
    case RtCommandType::kReconfigure: Send(kWakeReconfigure, "reconfigure"); return;
    case RtCommandType::kInitialiseValues: Send(kWakeInitialiseValues, "initialise values"); return;
    case RtCommandType::kResetCounters: Send(kWakeResetCounters, "reset counters"); return;
    case RtCommandType::kStop: BeginStop("asked"); return;
    case RtCommandType::kFault: {
      const RtPipeFault& f = c.fault;
      std::string what;
      switch (f.action) {
        case RtFaultAction::kError:
          what = "now fail with -1," + std::to_string(f.code) + (f.text.empty() ? "" : "," + f.text);
          break;
        case RtFaultAction::kDelay: what = "now come after " + std::to_string(f.delay_ms) + " ms"; break;
        case RtFaultAction::kClose: what = "now close the connection instead"; break;
        case RtFaultAction::kEmpty: what = "are now empty"; break;
        case RtFaultAction::kOversize:
          what = "are now " + std::to_string(kRtOversizeReply) + " bytes long";
          break;
      }
      pipe_->SetFault(f);
      Say("runtime: replies to " + f.prefix + " " + what);
      return;
    }
    case RtCommandType::kClearFaults:
      pipe_->ClearFaults();
      Say("runtime: every request is answered truly again");
      return;
    case RtCommandType::kSet: {
      std::string message;
      rt_WriteOutput(c.code, c.channel, c.value, &message);
      Say("runtime: " + message);
      return;
    }
  }
}

void Runtime::HandleInput() {
  char buf[512];
  const long n = rt_Read(0, buf, sizeof buf);
  if (n <= 0) {
    input_open_ = false;  // the end of the commands, not of the runtime
    return;
  }
  for (long i = 0; i < n; ++i) {
    char ch = 0;
    switch (keys_.Feed(buf[i], &ch)) {
      case RtKey::kEnter: {
        const std::string line = input_;
        input_.clear();
        if (live_ && !line.empty()) monitor_.BeginFeedback(line);
        in_command_ = true;
        Execute(line);
        in_command_ = false;
        break;
      }
      case RtKey::kErase:
        if (!input_.empty()) input_.pop_back();
        break;
      case RtKey::kText:
        if (input_.size() < 400) input_ += ch;
        break;
      case RtKey::kPageUp: monitor_.TurnPage(-1); break;
      case RtKey::kPageDown: monitor_.TurnPage(1); break;
      case RtKey::kNextPage: monitor_.TurnPage(1, true); break;
      case RtKey::kNone: break;
    }
  }
}

int Runtime::Run(const std::string& scanner, const std::string& object_dir, int ready_timeout_s) {
  signal_fd_ = rt_InstallSignalPipe();
  if (signal_fd_ < 0) {
    std::fprintf(stderr, "vtx-runtime: cannot catch signals: error %s\n",
                 rt_CodeText(errno).c_str());
    return kExitUsage;
  }
  if (!Setup(object_dir)) return kExitUsage;
  RtRawInput raw(0);
  if (live_) {
    raw_ = &raw;
    rt_WriteAll(1, "\x1b[?1049h\x1b[H\x1b[J");
  }
  if (!scanner.empty() && !StartScanner(scanner)) failed_ = stopping_ = true;
  if (scanner.empty())
    Say("runtime: no --scanner given, so none is started; waiting for a scanner to enter its "
        "process id and ready flag in the device record. Start one as " + site_.driver +
        "_sc " + std::to_string(site_.number) + " with VTXOS_OBJECT_DIR=" + object_dir_ +
        " VTX_CURRENT_CONFIG=" + getenv("VTX_CURRENT_CONFIG") + " VTX_SAVED_VALUES=" +
        getenv("VTX_SAVED_VALUES"));
  ready_deadline_ = rt_NowMs() + int64_t{ready_timeout_s} * 1000;
  Look();
  Redraw();

  while (true) {
    CheckChild();
    const int64_t now = rt_NowMs();
    const RtDeviceState& dev = monitor_.device();
    const bool ready = dev.ready != 0 && dev.pid != 0 && (child_ < 0 || child_alive_);
    if (stopping_) {
      if (child_ >= 0) {
        if (!child_alive_) break;
        if (now >= stop_deadline_) {
          Say("scanner: did not stop in " + std::to_string(kStopTimeoutMs / 1000) + " s; ended");
          rt_KillChild(child_);
          failed_ = true;
          stop_deadline_ = now + kStopTimeoutMs;
        }
      } else if (!stop_sent_ || dev.running == 0 || now >= stop_deadline_) {
        break;
      }
    } else if (ready && !Scanning()) {
      served_ = true;
    } else if (ready) {
      if (!served_) {
        served_ = true;
        next_scan_ms_ = now;
      }
      if (now >= next_scan_ms_) {
        Send(kWakeScan, "scan");
        int32_t rate = dev.scan_rate_ms;
        if (rate <= 0) {
          if (!warned_rate_) Say("runtime: the device has no scan rate; scanning once a second");
          warned_rate_ = true;
          rate = kDefaultScanRateMs;
        }
        if (rate < kMinScanRateMs) rate = kMinScanRateMs;
        next_scan_ms_ += rate;
        if (next_scan_ms_ <= now) next_scan_ms_ = now + rate;  // fell behind: no burst
      }
    } else if (child_ >= 0 && !served_ && now >= ready_deadline_) {
      Say("scanner: not ready after " + std::to_string(ready_timeout_s) + " s");
      failed_ = true;
      BeginStop("the scanner is not ready");
      if (child_alive_) rt_KillChild(child_);
    }

    int64_t wait = kPollIntervalMs;
    if (!stopping_ && ready && Scanning() && next_scan_ms_ - now < wait)
      wait = std::max<int64_t>(0, next_scan_ms_ - now);
    const int64_t due = pipe_->NextDue(now);
    if (due >= 0 && due < wait) wait = due;
    std::vector<int> fds = {signal_fd_, g_change_event, alarm_slot_};
    if (derived_slot_ >= 0) fds.push_back(derived_slot_);
    for (const int fd : pipe_->Handles()) fds.push_back(fd);
    if (input_open_ && !stopping_) fds.push_back(0);
    const uint32_t r = os_WaitForAny(fds.data(), nullptr, static_cast<uint32_t>(fds.size()),
                                     static_cast<uint32_t>(wait));
    bool stop = false;
    bool child = false;
    rt_TakeSignals(signal_fd_, &stop, &child);
    if (stop) BeginStop("signal");
    if (output_lost_ && !stopping_) BeginStop("the output is gone");
    if (r < fds.size() && fds[r] == 0) HandleInput();
    pipe_->Serve(rt_NowMs(), [this](const std::string& line) { Say(line); });
    ReadMailslots();
    if (g_changed.exchange(false)) os_ResetEvent(g_change_event);
    Look();
    if (live_ && rt_NowMs() - last_draw_ >= 100) Redraw();
  }
  ReadMailslots();
  Look();
  Cleanup();
  return failed_ ? kExitScannerFailed : kExitOk;
}

void Runtime::Cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  if (child_alive_) {
    rt_KillChild(child_);
    int code = 0;
    os_WaitProcess(child_, kOsInfinite, &code);
    child_alive_ = false;
  }
  if (live_) {
    rt_WriteAll(1, "\x1b[?1049l");
    live_ = false;
    // The end of the session stays on the screen.
    for (const std::string& line : monitor_.Recent(8)) rt_WriteAll(1, line + "\n");
    if (raw_ != nullptr) raw_->Restore();
    raw_ = nullptr;
  }
  wake_Uninstall();
  if (pipe_ != nullptr) pipe_->Stop();
  if (alarm_slot_ >= 0) os_CloseHandle(alarm_slot_);
  if (derived_slot_ >= 0) os_CloseHandle(derived_slot_);
  alarm_slot_ = derived_slot_ = -1;
  if (made_dir_) {
    if (rt_RemoveTree(object_dir_) != 0)
      Say("runtime: cannot remove " + object_dir_ + ": error " + rt_CodeText(errno));
    else
      Say("runtime: removed " + object_dir_);
    made_dir_ = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The scanner's own start, through this program (see rt_SpawnInOwnGroup).
  if (argc > 1 && std::strcmp(argv[1], kRtExecChildFlag) == 0) rt_ExecChild(argc, argv);
  std::string site_path, scanner, object_dir, demo_dir, instrument, serial, baud;
  bool force = false;
  int view = -1;
  int ready_timeout = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return kExitOk;
    } else if (arg == "--scanner") {
      if (!value(&scanner)) return Usage("--scanner needs a path");
    } else if (arg == "--object-dir") {
      if (!value(&object_dir)) return Usage("--object-dir needs a path");
    } else if (arg == "--live") {
      view = 1;
    } else if (arg == "--log") {
      view = 0;
    } else if (arg == "--ready-timeout") {
      if (!value(&v)) return Usage("--ready-timeout needs seconds");
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ready_timeout);
      if (ec != std::errc() || end != v.data() + v.size() || ready_timeout < 1 ||
          ready_timeout > 3600)
        return Usage("--ready-timeout takes 1 to 3600 seconds");
    } else if (arg == "--make-demo") {
      if (!value(&demo_dir)) return Usage("--make-demo needs a directory");
    } else if (arg == "--instrument") {
      if (!value(&instrument)) return Usage("--instrument needs HOST:PORT");
    } else if (arg == "--serial") {
      if (!value(&serial)) return Usage("--serial needs a device such as /dev/ttyUSB0");
    } else if (arg == "--baud") {
      if (!value(&baud)) return Usage("--baud needs a bit rate");
    } else if (arg == "--force") {
      force = true;
    } else if (arg.starts_with("-")) {
      return Usage("unknown option " + std::string(arg));
    } else if (site_path.empty()) {
      site_path = arg;
    } else {
      return Usage("one site file only");
    }
  }
  signal(SIGPIPE, SIG_IGN);

  if (!demo_dir.empty()) {
    if (!site_path.empty()) return Usage("--make-demo takes no site file");
    if (instrument.empty() == serial.empty())
      return Usage("--make-demo needs either --instrument HOST:PORT or --serial DEVICE");
    RtDemoInstrument where;
    std::string error;
    if (!instrument.empty()) {
      if (!baud.empty()) return Usage("--baud goes with --serial");
      if (rt_ParseInstrument(instrument, &where.host, &where.port, &error) != 0)
        return Usage("--instrument " + instrument + ": " + error);
    } else {
      where.serial = true;
      where.device = serial;
      if (!baud.empty()) {
        const auto [end, ec] = std::from_chars(baud.data(), baud.data() + baud.size(), where.baud);
        if (ec != std::errc() || end != baud.data() + baud.size() || where.baud == 0)
          return Usage("--baud " + baud + ": a bit rate is a number from 1, such as 9600");
      }
    }
    std::string com;
    if (rt_MakeDemo(demo_dir, where, force, &com, &error) != 0) {
      std::fprintf(stderr, "vtx-runtime: %s\n", error.c_str());
      return kExitUsage;
    }
    std::printf("%s/demo.site\n", demo_dir.c_str());
    if (where.serial)
      std::printf("the device's port %s is %s\n", com.c_str(), where.device.c_str());
    return kExitOk;
  }
  if (!instrument.empty() || !serial.empty() || !baud.empty() || force)
    return Usage("--instrument, --serial, --baud and --force go with --make-demo");
  if (site_path.empty()) return Usage("no site file");
  RtSite site;
  std::string error;
  if (rt_LoadSite(site_path, &site, &error) != 0) {
    std::fprintf(stderr, "vtx-runtime: %s\n", error.c_str());
    return kExitUsage;
  }
  const bool live = view < 0 ? rt_IsTerminal(1) && rt_IsTerminal(0) : view == 1;
  Runtime runtime(std::move(site), live);
  return runtime.Run(scanner, object_dir, ready_timeout);
}
