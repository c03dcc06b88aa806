#include "zorpa_sc/scanner_process.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "config/desc_library.h"
#include "config/device_config.h"
#include "config/xml_document.h"
#include "database/comm_stats.h"
#include "database/db_directory.h"
#include "database/debug_output.h"
#include "database/named_dirs.h"
#include "database/platform_info.h"
#include "database/syserr.h"
#include "database/wake_mailslot.h"
#include "platform/os_console.h"
#include "platform/os_dynlib.h"
#include "platform/os_error.h"
#include "platform/os_eventlog.h"
#include "platform/os_path.h"
#include "platform/os_process.h"
#include "platform/os_settings.h"
#include "zorpa_sc/scan_cycle.h"
#include "zorpa_sc/scanner_lifecycle.h"

namespace {

// Ends the process before its device was found: nothing of the database
// has been touched.
[[noreturn]] void QuietExit(int code) {
  wake_Uninstall();
  std::exit(code);
}

// Started by hand where no runtime has laid out its database, or one
// without this device, the scanner says so in one line before it ends
// quietly; for a runtime's mistakes in starting it, it stays silent.
[[noreturn]] void EndWithoutRuntime(const char* program, const std::string& prefix,
                                    uint16_t number) {
  std::string name = program != nullptr ? program : "ZORPA_sc";
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  const std::string how = "; the scanner is started by the runtime server (vtx-runtime) as " +
                          name + " <device number>\n";
  std::string line;
  if (db_OpenDevices() != 0) {
    // A segment that is not there is errno 0.
    const int code = errno;
    line =
        name + ": no runtime database in " + os_SettingObjectDir() +
        (code == 0 ? " (no qv_device there)" : " (qv_device: error " + std::to_string(code) + ")") +
        how;
  } else if (!prefix.empty() && number != 0 && db_FindDevice(prefix.c_str(), number) == nullptr) {
    line = name + ": the runtime database has no device " + std::to_string(number) + " of driver " +
           prefix + how;
  }
  if (!line.empty()) os_WriteHandle(STDERR_FILENO, line.data(), static_cast<uint32_t>(line.size()));
  QuietExit(0);
}

// Stop signals are taken by a thread of their own, so that they reach the
// scanner as the stop code and it ends the orderly way. Blocked before any
// other thread starts, so that every thread inherits the mask.
void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

// A stop signal is the stop code, recorded here rather than sent through
// the mailslot: a damaged or full mailslot must not keep the scanner from
// stopping the orderly way.
void StopOnSignal() {
  scan_state.running.store(0);
  wake_Interrupt();
}

void StartStopSignalThread(const sigset_t& set) {
  try {
    std::thread([set] {
      for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) == 0) StopOnSignal();
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread a blocked signal would never be taken: let the
    // signals end the process as they would by default.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

// Windows 9x keeps a registered service process alive when the user logs
// off.
void RegisterAsService() {
  if (os_GetPlatformId() != 1) return;
  const OsErrorKeeper keep;
  HMODULE kernel = os_LoadLibrary("KERNEL32.DLL");
  if (kernel == nullptr) return;
  using RegisterFn = uint32_t(uint32_t pid, uint32_t type);
  if (auto* fn = reinterpret_cast<RegisterFn*>(os_GetProcAddress(kernel, "RegisterServiceProcess")))
    fn(os_GetCurrentProcessId(), 1);
  os_FreeLibrary(kernel);
}

void Report(const char* format) {
  const OsErrorKeeper keep;
  syserr_Report(format, errno & 0xFFF, 0, 0);
}

// The configuration root, then the device's own directory in it.
int EnterConfigDirectory(const char* root, const char* device_directory) {
  const std::string native = os_NativePath(root);
  if (chdir(native.c_str()) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  if (scan_IsPlainDirectoryName(device_directory) == 0) {
    os_SetError(oserr::kInvalidName);
    return -1;
  }
  if (chdir(device_directory) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  return 0;
}

void StartStatistics(DeviceRecord* device) {
  const uint32_t n = db_DeviceCount();
  for (uint32_t i = 0; i < n; ++i) {
    if (db_GetDevice(i) != device) continue;
    const char* sixth = db_GetDeviceSixthCode(i);
    if (sixth == nullptr || sixth[0] == '\0') return;
    const char code[3] = {sixth[0], sixth[1], '\0'};
    stats_Init(device, code);
    return;
  }
}

bool TimerDue() {
  if (scan_state.save_outputs == 0) return false;
  Timestamp now;
  time_Now(&now);
  return scan_SaveTimerDue(&now, &scan_state.save_timer, scan_state.save_rate_ms) != 0;
}

}  // namespace

int scan_OnMessage(int32_t code) {
  switch (code) {
    case kWakeStop: scan_state.running.store(0); break;
    case kWakeScan: scan_state.pending_scans.fetch_add(1); break;
    case kWakeReconfigure: scan_state.reconfigure_requested = 1; break;
    case kWakeResetCounters: scan_state.reset_counters_requested = 1; break;
    case kWakeInitialiseValues: scan_state.initialise_values_requested = 1; break;
    default: break;
  }
  return 0;
}

bool scan_IsScannerOf(uint32_t pid, const DeviceRecord* device) {
  std::string program;
  std::vector<std::string> args;
  if (device == nullptr || os_GetProcessCommandLine(pid, &program, &args) != 0 || args.size() != 2)
    return false;
  // Its program file, where it can be seen, must be a scanner's too: a
  // process merely named like one is not.
  const uint16_t number = scan_ParseDeviceNumber(args[1].c_str());
  auto leads_here = [&](const std::string& name) {
    std::string prefix;
    return number != 0 && scan_DriverPrefix(name.c_str(), &prefix) &&
           db_FindDevice(prefix.c_str(), number) == device;
  };
  return leads_here(args[0]) && (program.empty() || leads_here(program));
}

bool scan_DriverPrefix(const char* program, std::string* prefix) {
  if (program == nullptr || prefix == nullptr) return false;
  std::string_view name(program);
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const size_t underscore = name.rfind('_');
  if (underscore == std::string_view::npos) return false;
  prefix->assign(name.substr(0, underscore));
  return true;
}

uint16_t scan_ParseDeviceNumber(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Only the low 16 bits count, so the digits are taken modulo 65536.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    value = (value * 10 + static_cast<uint32_t>(*p - '0')) & 0xFFFF;
  return static_cast<uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

int scan_IsPlainDirectoryName(const char* name) {
  if (name == nullptr) return 0;
  const std::string_view n(name);
  if (n.empty() || n == "." || n == "..") return 0;
  return n.find_first_of("/\\:") == std::string_view::npos ? 1 : 0;
}

int scan_SaveTimerDue(const Timestamp* now, Timestamp* timer, int32_t save_rate_ms) {
  const int64_t rate = save_rate_ms > 0 ? save_rate_ms : 0;
  const int64_t d = time_DiffMs(now, timer);
  if (d <= 0 && d >= -rate) return 0;
  if (d < -rate || d > 2 * rate) {
    // Far behind, or ahead as after the clock was set back: start afresh.
    *timer = *time_NextTick(now, now, static_cast<uint32_t>(rate));
    return 1;
  }
  while (time_Compare(timer, now) <= 0) time_AddMs(timer, static_cast<int32_t>(rate));
  return 1;
}

void scan_SetRealtimePriority() {
  const OsErrorKeeper keep;
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  if (param.sched_priority >= 0 && sched_setscheduler(0, SCHED_RR, &param) == 0) return;
  // Else the lowest nice value the limit allows (20 - RLIMIT_NICE); one
  // above the current value would lower the priority instead.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return;
  long best = -20;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 40)
    best = 20 - static_cast<long>(limit.rlim_cur);
  if (best < current) setpriority(PRIO_PROCESS, 0, static_cast<int>(best));
}

void scan_MainLoop() {
  while (scan_state.running.load() != 0) {
    wake_SetGate(1);
    int result = 0;
    const char* failure = nullptr;
    bool reconfigure = false;
    if (scan_state.reconfigure_requested != 0) {
      scan_state.reconfigure_requested = 0;
      wake_SetGate(0);
      result = scan_Reconfigure();
      failure = "CAN'T RECONFIGURE DEVICE -%04d";
      reconfigure = true;
    } else if (scan_state.initialise_values_requested != 0) {
      scan_state.initialise_values_requested = 0;
      wake_SetGate(0);
      result = scan_InitialiseValues();
      failure = "CAN'T INITIALISE VALUES - %04d";
    } else if (scan_state.reset_counters_requested != 0) {
      scan_state.reset_counters_requested = 0;
      wake_SetGate(0);
      result = scan_ResetCounters();
      failure = "CAN'T RESET COUNTERS -%04d";
    } else if (TimerDue()) {
      // Before the scans: with scans queued back to back the loop might
      // otherwise never come to it.
      scan_SaveChangedOutputs();
    } else if (scan_state.pending_scans.load() > 0) {
      scan_state.pending_scans.fetch_sub(1);
      wake_SetGate(0);
      result = scan_Device(0);
      failure = "CAN'T SCAN DEVICE -%04d";
    } else if (scan_state.running.load() != 0) {
      // A stop recorded since the loop last looked is not slept through.
      wake_WaitTicks(0);
    }
    if (result != -1 || scan_state.running.load() == 0) continue;
    if (reconfigure && os_GetLastError() == kCfgXmlParseError) {
      const OsErrorKeeper keep;
      syserr_ReportText(xml_GetErrorText());
    } else {
      Report(failure);
    }
    scan_InitialiseDevice(errno);
  }
}

void scan_Main(int argc, char** argv) {
  // Before anything is opened: the exit closes standard input, which must
  // never be one of the scanner's own descriptors.
  os_ReserveStandardHandles();
  sigset_t stop_signals;
  BlockStopSignals(&stop_signals);
  scan_SetRealtimePriority();
  RegisterAsService();
  if (wake_Install(scan_OnMessage) == nullptr && errno != 0) {
    // Without its mailslot the scanner could never be asked for anything.
    std::exit(errno);
  }
  StartStopSignalThread(stop_signals);

  const char* program = argc >= 1 ? argv[0] : nullptr;
  std::string prefix;
  if (argc < 1 || !scan_DriverPrefix(argv[0], &prefix)) EndWithoutRuntime(program, "", 0);
  if (argc != 2) EndWithoutRuntime(program, "", 0);
  const uint16_t number = scan_ParseDeviceNumber(argv[1]);
  if (number == 0) EndWithoutRuntime(program, "", 0);
  DeviceRecord* device = db_FindDevice(prefix.c_str(), number);
  if (device == nullptr) EndWithoutRuntime(program, prefix, number);
  // Another scanner of this device still serves it: the runtime's scans and
  // stop go to the process the record names, so this one leaves the record,
  // the tables and the instrument alone.
  if (const uint32_t other = device->scanner_pid;
      other != 0 && other != os_GetCurrentProcessId() && scan_IsScannerOf(other, device)) {
    const std::string text = std::string(argv[0]) + " " + argv[1] +
                             ": the device is already served by its scanner, process " +
                             std::to_string(other) + "; this one ends without touching it";
    evlog_ReportError(".", kOsEventError, text.c_str());
    QuietExit(oserr::kAlreadyExists);
  }
  scan_SetDevice(device);

  debug_Create(scan_DirectoryName());
  const char* root = path_GetNamed("VTX_CURRENT_CONFIG");
  if (root == nullptr) {
    Report("CAN'T GET CONFIG DIR -%04d");
    scan_Exit(errno);
  }
  if (EnterConfigDirectory(root, scan_DirectoryName()) != 0) {
    Report("CAN'T ACCESS CONFIG DIR -%04d");
    scan_Exit(errno);
  }
  StartStatistics(device);

  device->running = 1;
  device->scanner_pid = os_GetCurrentProcessId();
  const char* print = device->print_name;
  syserr_Register(kSysErrDriver,
                  std::string(print, strnlen(print, sizeof device->print_name)).c_str());
  time_SetProcessTimeZone();

  if (scan_InitialiseMemory() == -1) scan_Exit(errno);
  device->ready = 1;
  scan_InitialiseDevice(0);

  scan_MainLoop();
  scan_SaveChangedOutputs();
  scan_Exit(0);
}
