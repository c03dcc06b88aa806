#include "runtime/rt_runtime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/process_util.h"
#include "database/shm_segment.h"
#include "database/wake_mailslot.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "runtime/rt_events.h"

namespace {

constexpr uint32_t kMailslotMessageMax = 4096;
constexpr int64_t kPollIntervalMs = 100;
constexpr int64_t kStopTimeoutMs = 15000;
constexpr int32_t kDefaultScanRateMs = 1000;
constexpr int32_t kMinScanRateMs = 10;

std::atomic<bool> g_changed{false};
int g_change_event = -1;

// Every wake-up code this process receives means something changed: a
// subscription fired or a peer woke the runtime.
int OnWake(int32_t) {
  g_changed = true;
  if (g_change_event >= 0) os_SetEvent(g_change_event);
  return 0;
}

}  // namespace

void RtRuntime::Say(const std::string& line, RtNoteKind kind) {
  if (in_command_ && kind == RtNoteKind::kEvent) kind = RtNoteKind::kFeedback;
  if (live_) {
    monitor_.Remember({kind, line}, rt_ClockText());
    return;
  }
  if (rt_WriteAll(1, rt_ClockText() + " " + line + "\n") != 0) output_lost_ = true;
}

void RtRuntime::Redraw() {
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

bool RtRuntime::Setup(const std::string& object_dir) {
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

bool RtRuntime::StartScanner(const std::string& scanner) {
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

void RtRuntime::Look() {
  std::vector<RtNote> notes;
  monitor_.Poll(&notes);
  for (const RtNote& n : notes) Say(n.text, n.kind);
  // Subscriptions fire once; ask again for the next change.
  for (const auto& [name, seg] : layout_.segments())
    if (!name.ends_with("_event") && name != kDbDeviceSegment && name != kDbProcessorSegment &&
        name != kDbLoggerSegment)
      shm_Subscribe(seg, 0x4000);
}

void RtRuntime::ReadMailslots() {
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

void RtRuntime::Send(int32_t code, const char* what) {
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

void RtRuntime::BeginStop(const char* why) {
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

void RtRuntime::CheckChild() {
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
std::string RtRuntime::WhyNotReady(int code) const {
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

void RtRuntime::Execute(const std::string& line) {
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
          what =
              "now fail with -1," + std::to_string(f.code) + (f.text.empty() ? "" : "," + f.text);
          break;
        case RtFaultAction::kDelay:
          what = "now come after " + std::to_string(f.delay_ms) + " ms";
          break;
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

void RtRuntime::HandleInput() {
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

int RtRuntime::Run(const std::string& scanner, const std::string& object_dir, int ready_timeout_s) {
  signal_fd_ = rt_InstallSignalPipe();
  if (signal_fd_ < 0) {
    std::fprintf(stderr, "vtx-runtime: cannot catch signals: error %s\n",
                 rt_CodeText(errno).c_str());
    return kRtExitUsage;
  }
  if (!Setup(object_dir)) return kRtExitUsage;
  RtRawInput raw(0);
  if (live_) {
    raw_ = &raw;
    rt_WriteAll(1, "\x1b[?1049h\x1b[H\x1b[J");
  }
  if (!scanner.empty() && !StartScanner(scanner)) failed_ = stopping_ = true;
  if (scanner.empty())
    Say("runtime: no --scanner given, so none is started; waiting for a scanner to enter its "
        "process id and ready flag in the device record. Start one as " +
        site_.driver + "_sc " + std::to_string(site_.number) + " with VTXOS_OBJECT_DIR=" +
        object_dir_ + " VTX_CURRENT_CONFIG=" + getenv("VTX_CURRENT_CONFIG") +
        " VTX_SAVED_VALUES=" + getenv("VTX_SAVED_VALUES"));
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
  return failed_ ? kRtExitScannerFailed : kRtExitOk;
}

void RtRuntime::Cleanup() {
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
