// The scanner program run as the runtime server runs it, for end-to-end
// tests: a runtime database laid out by the test, a device directory with
// its configuration and channel files, hmp-sim on TCP or a pseudo-terminal,
// and the real ZORPA_sc (ZORPA_SC_PATH) started against them. The fixture
// plays the runtime: it reads the tables, sends wake-up codes and reads
// what the simulator received.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/process_util.h"
#include "database/wake_mailslot.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "platform/os_registry.h"
#include "support/runtime_db_builder.h"
#include "support/scanner_site.h"
#include "support/sim_process.h"
#include "support/test_env.h"
#include "zorpa_ex/zorpa_ex.h"

namespace scantest {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using vtxtest::kAI;
using vtxtest::kAO;
using vtxtest::kDI;
using vtxtest::kDirectory;
using vtxtest::kDO;
using vtxtest::kPrintName;
using vtxtest::kStats;
inline constexpr const char* kComPort = "COM7";
// An upper limit, not a delay: WaitFor returns as soon as its condition holds, so only a failing
// wait takes this long.
inline constexpr int kWaitMs = 15000;

// Channel records: a type, a hardware area (what and which output) and
// flags.
inline ChannelConfig Channel(uint8_t type, uint8_t hw_type, int8_t output, uint32_t flags) {
  return vtxtest::SiteChannel(type, hw_type, output, flags);
}

// The float's bit pattern, for exact comparison with a word read from a saved file; 3.0f gives
// 0x40400000.
inline uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The condition is tested before the clock, so it runs at least once even with `ms` 0. It runs
// again every few milliseconds and must therefore bear repeated calls, as Exited() does.
inline bool WaitFor(const std::function<bool()>& condition, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Sends a scan code every `period` until it goes, as a runtime whose scan
// rate is faster than the scans.
class ScanClock {
 public:
  ScanClock(pid_t pid, std::chrono::milliseconds period)
      : thread_([this, pid, period] {
          while (!stop_.load()) {
            wake_Send(static_cast<uint32_t>(pid), kWakeScan);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~ScanClock() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The view refers to the table itself, so a test sets an output by assigning through it. A failed
// check is recorded but does not stop the caller, because a function that returns a value cannot
// use ASSERT.
inline DbValueTableView Table(const char* code) {
  DbValueTableView view{};
  EXPECT_EQ(db_CheckValueTable(db_GetDataSegment(code), &view), 0) << code;
  return view;
}

// A missing file gives an empty string, so a test's size check fails in place of an exception.
inline std::string ReadBytes(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return vtxtest::ReadFile(path);
}

struct ScannerSetup {
  bool serial = false;
  // Channels of the AI, DI, AO and DO tables.
  std::array<uint16_t, 4> channels = {2, 1, 1, 1};
  bool save_outputs = false;
  uint32_t save_rate_ms = 60000;
  bool alarm_processor = false;
  // The simulator logs to a file, read in place of the lines it keeps to
  // hand (the latest 100000).
  bool log_file = false;
  std::vector<std::string> sim_extra;
};

inline ScannerSetup Serial() {
  ScannerSetup s;
  s.serial = true;
  return s;
}
inline ScannerSetup SavingOutputs() {
  ScannerSetup s;
  s.save_outputs = true;
  return s;
}
inline ScannerSetup WithAlarmProcessor() {
  ScannerSetup s;
  s.alarm_processor = true;
  return s;
}
inline ScannerSetup SimArgs(std::vector<std::string> args) {
  ScannerSetup s;
  s.sim_extra = std::move(args);
  return s;
}

class ScannerTest : public vtxtest::IsolatedTest {
 protected:
  void Prepare(const ScannerSetup& setup = {}) {
    setup_ = setup;
    device_dir_ = vtxtest::MakeSiteDirs(env_.root());
    ASSERT_FALSE(device_dir_.empty());
    config_root_ = env_.path("config");
    saved_dir_ = env_.path("saved");

    ctl_ = env_.path("ctl.sock");
    std::vector<std::string> args = setup.serial ? std::vector<std::string>{"--pty"}
                                                 : std::vector<std::string>{"--tcp", "127.0.0.1:0"};
    args.insert(args.end(), {"--control", ctl_});
    if (setup.log_file) args.insert(args.end(), {"--log", env_.path("sim.log")});
    args.insert(args.end(), setup.sim_extra.begin(), setup.sim_extra.end());
    ASSERT_TRUE(sim_.Start(args)) << sim_.error();
    if (setup.serial) {
      ASSERT_NO_FATAL_FAILURE(RegisterPort(sim_.pty()));
    }

    ASSERT_TRUE(db_.Build(vtxtest::SiteDatabase(setup.channels, setup.alarm_processor)));
    device_ = db_FindDevice("ZORPA", 1);
    ASSERT_NE(device_, nullptr);

    WriteDeviceConfig();
    WriteChannels("ai", {AiVoltage(), AiCurrent()});
    WriteChannels("di", {Channel(kChanTypeDI, kHwOutputStatus, 1, digital_flag::kEnable)});
    WriteChannels("ao", {AoVoltage()});
    WriteChannels("do", {Channel(kChanTypeDO, kHwOutputStatus, 1, digital_flag::kEnable)});
  }

  void TearDown() override {
    // The check is essential: `pid_` is -1 once the exit was collected, and kill(-1, SIGKILL)
    // would signal every process the user may signal. Only a scanner left over from a failed test
    // gets here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int code = 0;
      os_WaitProcess(pid_, kWaitMs, &code);
    }
    sim_.Stop();
  }

  static ChannelConfig AiVoltage() {
    return Channel(kChanTypeAI, kHwVoltage, 1,
                   analog_flag::kEnable | analog_flag::kReferenceEnable);
  }
  // The current of an unloaded output is 0: a low alarm from the first scan.
  static ChannelConfig AiCurrent() {
    ChannelConfig c =
        Channel(kChanTypeAI, kHwCurrent, 1, analog_flag::kEnable | analog_flag::kLowAlarmEnable);
    c.analog.low_alarm_limit = 1.0f;
    return c;
  }
  static ChannelConfig AoVoltage() {
    return Channel(kChanTypeAO, kHwVoltage, 1, analog_flag::kEnable);
  }

  static void RegisterPort(const std::string& device) {
    HKEY key = nullptr;
    ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // The value's name is the pseudo-terminal's path and its data the COM name, which is all the
    // device configuration holds. The length includes the terminating zero.
    ASSERT_EQ(
        os_RegSetValueEx(key, device.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(kComPort),
                         static_cast<uint32_t>(std::strlen(kComPort) + 1)),
        0);
    os_RegCloseKey(key);
  }

  DeviceConfigArea Area() const {
    return setup_.serial ? vtxtest::SerialArea(kComPort, 9600) : vtxtest::TcpArea(sim_.port());
  }

  void WriteDeviceConfig() {
    vtxtest::WriteFile(device_dir_ + "/config", vtxtest::ConfigFile(Area()));
    vtxtest::WriteFile(device_dir_ + "/saveconfig",
                       vtxtest::SaveConfigFile(setup_.save_outputs, setup_.save_rate_ms));
  }

  void WriteChannels(const std::string& kind, const std::vector<ChannelConfig>& channels) {
    vtxtest::WriteFile(device_dir_ + "/" + kind, vtxtest::ChannelFile(channels));
  }

  // Starts ZORPA_sc with `args` (argv[0] `program`, the real binary's path
  // when empty).
  void Launch(const std::vector<std::string>& args, std::string program = "") {
    // `program` changes argv[0] only. The file executed is always ZORPA_SC_PATH, so a test can
    // present a name that does not exist on disk.
    if (program.empty()) program = ZORPA_SC_PATH;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in `all`, which must be complete by now: growing it could
    // move them.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(os_SpawnProcess(ZORPA_SC_PATH, argv.data(), &pid_), 0) << errno;
    // Kept apart from `pid_`, which is reset on exit, so that MailslotFile() still works after the
    // scanner has gone.
    launched_ = pid_;
  }

  // The wake-up mailslot's FIFO of the scanner started last.
  std::string MailslotFile() const {
    return env_.object_dir() + "/mailslot/qv_" + std::to_string(launched_) + ".slt";
  }

  // Started and through its first initialisation.
  void StartScanner() {
    // What an earlier scanner left is not taken for this one's start.
    device_->ready = 0;
    device_->next_scan = Timestamp{};
    ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
    // Watching for an exit as well ends the wait early when the start fails, and leaves the exit
    // code for the message below.
    ASSERT_TRUE(WaitFor([&] { return Initialised() || Exited(); }));
    ASSERT_TRUE(Initialised()) << "exit " << exit_code_ << ", message " << Message();
  }

  bool Initialised() const {
    // `ready` alone is not enough: with a refused connection it is 1 while `busy` stays 1. The
    // next scan time is set by the forced scan of the start, not by ordinary scans.
    return device_->ready == 1 && device_->busy == 0 && device_->next_scan.seconds != 0;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int code = 0;
    // A timeout of 0 only polls. The exit can be collected once, so the code is stored and `pid_`
    // cleared for later calls here and in WaitExit().
    if (os_WaitProcess(pid_, 0, &code) != 0) return false;
    exit_code_ = code;
    pid_ = -1;
    return true;
  }

  // The exit status once it ends, or -1.
  int WaitExit(int ms = kWaitMs) {
    if (pid_ <= 0) return exit_code_;
    int code = 0;
    // On a timeout `pid_` is kept, so TearDown() still kills the process.
    if (os_WaitProcess(pid_, static_cast<uint32_t>(ms), &code) != 0) return -1;
    pid_ = -1;
    exit_code_ = code;
    return code;
  }

  // Every thread's stack of the running scanner, when gdb is at hand: what
  // a scanner that does not stop is waiting for.
  std::string ThreadStacks() const {
    if (pid_ <= 0) return "";
    const std::string command = "gdb -p " + std::to_string(pid_) +
                                " -batch -ex 'thread apply all bt' 2>&1";
    FILE* gdb = popen(command.c_str(), "r");
    if (gdb == nullptr) return "";
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, gdb)) > 0;) out.append(buffer, n);
    pclose(gdb);
    return out;
  }

  // Needs a running scanner, as the mailslot is addressed by `pid_`.
  void Send(int32_t code) { ASSERT_EQ(wake_Send(static_cast<uint32_t>(pid_), code), 0) << errno; }

  // The scanner's system-error message.
  std::string Message() const {
    DbErrorTable t{};
    if (db_OpenErrors() != 0 || db_GetErrorTable(&t) != 0) return "<no table>";
    auto text = [](const uint8_t* at, size_t width) {
      const char* c = reinterpret_cast<const char*>(at);
      // The fields have a fixed width and may fill it without a terminator, so the length is
      // bounded.
      return std::string(c, strnlen(c, width));
    };
    // Bounded by the capacity too, so a larger count cannot lead past the entries.
    for (uint32_t i = 0; i < t.count && i < t.capacity; ++i) {
      const uint8_t* e = t.entries + size_t{kSysErrorEntrySize} * i;
      // The name takes bytes 1 to 130 and the message starts at 131. An entry with no text returns
      // "", which the tests tell apart from "<no entry>", where the scanner never reported.
      if (e[0] == 2 && text(e + 1, 130) == kPrintName) return text(e + 131, 255);
    }
    return "<no entry>";
  }

  // The simulator's whole log.
  std::string LogText() {
    return setup_.log_file ? ReadBytes(env_.path("sim.log")) : simtest::Control(ctl_, "log");
  }

  // The simulator's log: lines received, with their times.
  struct Received {
    long long ms;
    std::string line;
  };
  std::vector<Received> Log() {
    std::vector<Received> lines;
    std::istringstream in(LogText());
    std::string line;
    while (std::getline(in, line)) {
      const size_t sp = line.find(' ');
      if (sp == std::string::npos || line.compare(sp + 1, 3, "RX ") != 0) continue;
      lines.push_back({std::atoll(line.substr(0, sp).c_str()), line.substr(sp + 4)});
    }
    return lines;
  }
  Lines AllLines() {
    Lines out;
    for (const Received& r : Log()) out.push_back(r.line);
    return out;
  }
  // Lines since the last call.
  Lines Take() {
    Lines all = AllLines();
    Lines fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const std::string& l : AllLines()) n += l == line ? 1 : 0;
    return n;
  }
  // Waits until the simulator has received `line` `n` times in all.
  bool WaitCount(const std::string& line, size_t n) {
    return WaitFor([&] { return Count(line) >= n; });
  }

  ScannerSetup setup_;
  std::string config_root_, device_dir_, saved_dir_, ctl_;
  simtest::SimProcess sim_;
  vtxtest::RuntimeDb db_;
  DeviceRecord* device_ = nullptr;
  // -1 when no scanner runs or its exit has been collected.
  pid_t pid_ = -1;
  pid_t launched_ = -1;
  int exit_code_ = -1;
  size_t seen_ = 0;
};

}  // namespace scantest
