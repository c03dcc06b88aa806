// The scanner program end to end: the real ZORPA_sc runs as its own
// process, as the runtime server starts it, against a runtime database laid
// out by the test, a device directory with its configuration and channel
// files, and hmp-sim on TCP or a pseudo-terminal. The test plays the
// runtime: it writes set-points into the tables, sends wake-up codes to the
// scanner's mailslot, reads what the scanner published and what the
// simulator received, and collects the alarm records on `xalarms`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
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
#include "hmp_sim/sim_process.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "platform/os_registry.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* kAI = "ZA";
constexpr const char* kDI = "ZB";
constexpr const char* kAO = "ZC";
constexpr const char* kDO = "ZD";
constexpr const char* kStats = "ZS";
constexpr const char* kDirectory = "ZORPA1";
constexpr const char* kPrintName = "Bench supply";
constexpr const char* kComPort = "COM7";
constexpr int kWaitMs = 15000;

// Channel records: a type, a hardware area (what and which output) and
// flags; an analogue low alarm limit where one is set.
ChannelConfig Channel(uint8_t type, uint8_t hw_type, int8_t output, uint32_t flags) {
  ChannelConfig c{};
  c.bytes[24] = type;
  std::memcpy(c.bytes + kChanFlagsOffset, &flags, sizeof flags);
  const size_t hw = (type & 1) != 0 ? kChanDigitalHwOffset : kChanAnalogHwOffset;
  c.bytes[hw] = hw_type;
  c.bytes[hw + 1] = static_cast<uint8_t>(output);
  return c;
}

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

bool WaitFor(const std::function<bool()>& condition, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

DbValueTableView Table(const char* code) {
  DbValueTableView view{};
  EXPECT_EQ(db_CheckValueTable(db_GetDataSegment(code), &view), 0) << code;
  return view;
}

std::string ReadBytes(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return vtxtest::ReadFile(path);
}

struct ScannerSetup {
  bool serial = false;
  bool save_outputs = false;
  bool alarm_processor = false;
  std::vector<std::string> sim_extra;
};

ScannerSetup Serial() {
  ScannerSetup s;
  s.serial = true;
  return s;
}
ScannerSetup SavingOutputs() {
  ScannerSetup s;
  s.save_outputs = true;
  return s;
}
ScannerSetup WithAlarmProcessor() {
  ScannerSetup s;
  s.alarm_processor = true;
  return s;
}
ScannerSetup SimArgs(std::vector<std::string> args) {
  ScannerSetup s;
  s.sim_extra = std::move(args);
  return s;
}

class ScannerTest : public vtxtest::IsolatedTest {
 protected:
  void Prepare(const ScannerSetup& setup = {}) {
    setup_ = setup;
    config_root_ = env_.path("config");
    device_dir_ = config_root_ + "/" + kDirectory;
    saved_dir_ = env_.path("saved");
    fs::create_directories(device_dir_);
    fs::create_directories(saved_dir_);
    setenv("VTX_CURRENT_CONFIG", config_root_.c_str(), 1);
    setenv("VTX_SAVED_VALUES", saved_dir_.c_str(), 1);

    ctl_ = env_.path("ctl.sock");
    std::vector<std::string> args = setup.serial ? std::vector<std::string>{"--pty"}
                                                 : std::vector<std::string>{"--tcp", "127.0.0.1:0"};
    args.insert(args.end(), {"--control", ctl_});
    args.insert(args.end(), setup.sim_extra.begin(), setup.sim_extra.end());
    ASSERT_TRUE(sim_.Start(args)) << sim_.error();
    if (setup.serial) {
      ASSERT_NO_FATAL_FAILURE(RegisterPort(sim_.pty()));
    }

    vtxtest::RuntimeDbDescription layout;
    vtxtest::RtDevice dev;
    dev.print_name = kPrintName;
    dev.number = 1;
    dev.directory = kDirectory;
    dev.codes = {kAI, kDI, kAO, kDO, ""};
    dev.sixth_code = kStats;
    layout.devices.push_back(dev);
    layout.errors.entries = 4;
    if (setup.alarm_processor) {
      vtxtest::RtProcessor alarm;
      alarm.name = "ALARM";
      alarm.print_name = "Alarms";
      alarm.pid = 1;
      layout.processors.push_back(alarm);
    }
    for (auto [code, n] : {std::pair{kAI, 2}, {kDI, 1}, {kAO, 1}, {kDO, 1}, {kStats, 10}}) {
      vtxtest::RtTable t;
      t.code = code;
      t.channels = static_cast<uint16_t>(n);
      layout.tables.push_back(t);
    }
    ASSERT_TRUE(db_.Build(layout));
    device_ = db_FindDevice("ZORPA", 1);
    ASSERT_NE(device_, nullptr);

    WriteDeviceConfig();
    WriteChannels("ai", {AiVoltage(), AiCurrent()});
    WriteChannels("di", {Channel(kChanTypeDI, kHwOutputStatus, 1, digital_flag::kEnable)});
    WriteChannels("ao", {AoVoltage()});
    WriteChannels("do", {Channel(kChanTypeDO, kHwOutputStatus, 1, digital_flag::kEnable)});
  }

  void TearDown() override {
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
    ASSERT_EQ(
        os_RegSetValueEx(key, device.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(kComPort),
                         static_cast<uint32_t>(std::strlen(kComPort) + 1)),
        0);
    os_RegCloseKey(key);
  }

  DeviceConfigArea Area() const {
    DeviceConfigArea area{};
    area.scan_rate = 1000;
    if (setup_.serial) {
      area.settings.connection = kConnectionSerial;
      std::strcpy(area.settings.com_port, kComPort);
      area.settings.baud_rate = 9600;
    } else {
      area.settings.connection = kConnectionEthernet;
      std::strcpy(area.settings.ip_address, "127.0.0.1");
      area.settings.tcp_port = sim_.port();
    }
    return area;
  }

  void WriteDeviceConfig() {
    const DeviceConfigArea area = Area();
    std::string config(1, '\1');  // AutoEnable
    config.append(reinterpret_cast<const char*>(&area), sizeof area);
    vtxtest::WriteFile(device_dir_ + "/config", config);
    std::string save(6, '\0');
    save[0] = setup_.save_outputs ? 1 : 0;
    const uint32_t rate = 60000;
    std::memcpy(save.data() + 2, &rate, sizeof rate);
    vtxtest::WriteFile(device_dir_ + "/saveconfig", save);
  }

  void WriteChannels(const std::string& kind, const std::vector<ChannelConfig>& channels) {
    std::string file(kChanFileHeaderSize, '\0');
    for (const ChannelConfig& c : channels)
      file.append(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes);
    vtxtest::WriteFile(device_dir_ + "/" + kind, file);
  }

  // Starts ZORPA_sc with `args` (argv[0] `program`, the real binary's path
  // when empty).
  void Launch(const std::vector<std::string>& args, std::string program = "") {
    if (program.empty()) program = ZORPA_SC_PATH;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(os_SpawnProcess(ZORPA_SC_PATH, argv.data(), &pid_), 0) << errno;
  }

  // Started and through its first initialisation.
  void StartScanner() {
    // What an earlier scanner left is not taken for this one's start.
    device_->ready = 0;
    device_->next_scan = Timestamp{};
    ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
    ASSERT_TRUE(WaitFor([&] { return Initialised() || Exited(); }));
    ASSERT_TRUE(Initialised()) << "exit " << exit_code_ << ", message " << Message();
  }

  bool Initialised() const {
    return device_->ready == 1 && device_->busy == 0 && device_->next_scan.seconds != 0;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int code = 0;
    if (os_WaitProcess(pid_, 0, &code) != 0) return false;
    exit_code_ = code;
    pid_ = -1;
    return true;
  }

  // The exit status once it ends, or -1.
  int WaitExit(int ms = kWaitMs) {
    if (pid_ <= 0) return exit_code_;
    int code = 0;
    if (os_WaitProcess(pid_, static_cast<uint32_t>(ms), &code) != 0) return -1;
    pid_ = -1;
    exit_code_ = code;
    return code;
  }

  void Send(int32_t code) { ASSERT_EQ(wake_Send(static_cast<uint32_t>(pid_), code), 0) << errno; }

  // The scanner's system-error message.
  std::string Message() const {
    DbErrorTable t{};
    if (db_OpenErrors() != 0 || db_GetErrorTable(&t) != 0) return "<no table>";
    auto text = [](const uint8_t* at, size_t width) {
      const char* c = reinterpret_cast<const char*>(at);
      return std::string(c, strnlen(c, width));
    };
    for (uint32_t i = 0; i < t.count && i < t.capacity; ++i) {
      const uint8_t* e = t.entries + size_t{kSysErrorEntrySize} * i;
      if (e[0] == 2 && text(e + 1, 130) == kPrintName) return text(e + 131, 255);
    }
    return "<no entry>";
  }

  // The simulator's log: lines received, with their times.
  struct Received {
    long long ms;
    std::string line;
  };
  std::vector<Received> Log() {
    std::vector<Received> lines;
    std::istringstream in(simtest::Control(ctl_, "log"));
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
  pid_t pid_ = -1;
  int exit_code_ = -1;
  size_t seen_ = 0;
};

// What one forced scan of the device sends: DO, AO, DI, AI in turn.
const Lines kForcedScan = {"INST OUT1",     "OUTP:STAT OFF", "INST OUT1",
                           "VOLT 0.000000", "INST OUT1",     "OUTP:STAT?",
                           "INST OUT1",     "MEAS:VOLT?",    "MEAS:CURR?"};
// An ordinary scan with no output changed.
const Lines kQueriesOnly = {"INST OUT1", "OUTP:STAT?", "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"};

TEST_F(ScannerTest, StartUpConnectsConfiguresScansAndPublishes) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());

  Lines expected = {"SYST:MIX"};
  expected.insert(expected.end(), kForcedScan.begin(), kForcedScan.end());
  EXPECT_EQ(Take(), expected);

  EXPECT_EQ(device_->running, 1);
  EXPECT_EQ(device_->ready, 1);
  EXPECT_EQ(device_->busy, 0);
  EXPECT_EQ(device_->scanner_pid, static_cast<uint32_t>(pid_));
  const DeviceConfigArea area = Area();
  EXPECT_EQ(std::memcmp(device_->config_area, &area, sizeof area), 0);
  // Published aligned to the scan rate of 1000 ms.
  EXPECT_EQ(device_->next_scan.milliseconds, 0);
  EXPECT_EQ(Message(), "");

  const DbValueTableView ai = Table(kAI);
  ASSERT_EQ(ai.channel_count, 2u);
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(ai.status[i] & kStatusBad, 0u) << i;
  EXPECT_EQ(ai.table->error_code, 0);
  EXPECT_EQ(Table(kDO).status[0] & kStatusBad, 0u);
  EXPECT_EQ(Table(kAO).status[0] & kStatusBad, 0u);

  // The traffic counts of group 0 and its active status.
  const DbValueTableView stats = Table(kStats);
  ASSERT_EQ(stats.channel_count, 10u);
  EXPECT_EQ(stats.status[0] & kStatusState, kStatusState);
  EXPECT_GT(stats.values[2], 0.0f);  // bytes received
  EXPECT_GT(stats.values[7], 0.0f);  // bytes sent
  const uint8_t* conf = static_cast<uint8_t*>(db_GetChannelConfigs(kStats));
  ASSERT_NE(conf, nullptr);
  EXPECT_NE(conf[0], 0) << "the statistics channels are described";

  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, ScanWritesChangedOutputsAndPublishesReadings) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Take();
  const Timestamp next = device_->next_scan;

  Table(kAO).values[0] = 5.0f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 5.0f; }));
  EXPECT_EQ(Take(), Lines({"INST OUT1", "OUTP:STAT ON", "INST OUT1", "VOLT 5.000000", "INST OUT1",
                           "OUTP:STAT?", "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"}));
  EXPECT_TRUE(WaitFor([&] { return (Table(kDI).status[0] & kStatusState) != 0; }));
  // An ordinary scan publishes no next scan time.
  EXPECT_EQ(std::memcmp(&device_->next_scan, &next, sizeof next), 0);

  // Nothing changed: only the queries.
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 3));
  EXPECT_EQ(Take(), kQueriesOnly);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, ReconfigureWritesOnlyTheChangedKindsOutputs) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 2.5f;
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 2));
  Take();

  // The AO file rewritten, with a new time.
  WriteChannels("ao", {AoVoltage()});
  fs::last_write_time(device_dir_ + "/ao",
                      fs::last_write_time(device_dir_ + "/ao") + std::chrono::seconds(2));
  Send(kWakeReconfigure);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 3));
  ASSERT_TRUE(WaitFor([&] { return device_->busy == 0; }));
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT 2.500000", "INST OUT1", "OUTP:STAT?", "INST OUT1",
                           "MEAS:VOLT?", "MEAS:CURR?"}));
  EXPECT_EQ(Message(), "");

  // Unchanged files: no output is written again.
  Send(kWakeReconfigure);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 4));
  EXPECT_EQ(Take(), kQueriesOnly);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, InitialiseValuesZeroesReferenceChannelsAndSavesTheOffsets) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 4.25f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 4.25f; }));

  Send(kWakeInitialiseValues);
  // The voltage reads 0 from now on; the current has no reference.
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 0.0f && device_->busy == 0; }));
  EXPECT_EQ(Table(kAI).status[0] & kStatusBad, 0u);
  const std::string saved = ReadBytes(saved_dir_ + "/ZORPA1_ai.bin");
  ASSERT_EQ(saved.size(), 32u);
  uint32_t word = 0;
  std::memcpy(&word, saved.data() + 12, sizeof word);
  EXPECT_EQ(word, Bits(4.25f));
  std::memcpy(&word, saved.data() + 16 + 12, sizeof word);
  EXPECT_EQ(word, 0u);

  // Kept over a restart: the next scanner subtracts it as well.
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Table(kAI).values[0], 0.0f);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, ResetCountersWithoutCounterTableDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Take();
  const Timestamp next = device_->next_scan;
  Send(kWakeResetCounters);
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 2));
  EXPECT_EQ(Take(), kQueriesOnly);
  EXPECT_EQ(std::memcmp(&device_->next_scan, &next, sizeof next), 0);
  EXPECT_EQ(device_->busy, 0);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

// A stop during a slow scan: the kind in progress (DI) finishes, AI is not
// scanned, the changed outputs are saved and the exit is orderly.
class ScannerStopTest : public ScannerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScannerStopTest, StopDuringScanFinishesTheKindAndSavesOutputs) {
  const bool by_signal = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare(SavingOutputs()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Take();
  ASSERT_EQ(simtest::Control(ctl_, "fault late 400"), "ok");
  Table(kAO).values[0] = 3.0f;
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("OUTP:STAT?", 2));
  if (by_signal) {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
  } else {
    Send(kWakeStop);
  }
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT 3.000000", "INST OUT1", "OUTP:STAT?"}));

  EXPECT_EQ(device_->running, 0);
  for (const char* code : {kAI, kDI, kAO, kDO}) {
    const DbValueTableView t = Table(code);
    for (uint32_t i = 0; i < t.channel_count; ++i)
      EXPECT_NE(t.status[i] & kStatusBad, 0u) << code << " " << i;
    EXPECT_EQ(t.table->error_code, 0) << code;
  }
  const std::string saved = ReadBytes(saved_dir_ + "/ZORPA1_ao.bin");
  ASSERT_EQ(saved.size(), 16u);
  uint32_t word = 0;
  std::memcpy(&word, saved.data() + 12, sizeof word);
  EXPECT_EQ(word, Bits(3.0f));
}

INSTANTIATE_TEST_SUITE_P(CodeOrSignal, ScannerStopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sigterm" : "StopCode"; });

TEST_F(ScannerTest, ScansRequestedDuringAScanAreDroppedByAReconfigure) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_EQ(simtest::Control(ctl_, "fault late 300"), "ok");
  Send(kWakeScan);
  ASSERT_TRUE(WaitCount("OUTP:STAT?", 2));
  Send(kWakeScan);
  Send(kWakeScan);
  Send(kWakeReconfigure);
  // The scan, then the reconfigure's own forced scan, and nothing after.
  ASSERT_TRUE(WaitCount("MEAS:CURR?", 3));
  ASSERT_TRUE(WaitFor([&] { return device_->busy == 0; }));
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);
  EXPECT_EQ(Count("OUTP:STAT?"), 3u);
  EXPECT_EQ(Count("MEAS:CURR?"), 3u);
}

// An instrument that stops answering: the scan fails, every channel is bad
// with the link's code, the device is initialised again about once a
// second, and everything recovers when it answers again. The alarm of the
// current channel is cleared by the failure and raised again afterwards.
TEST_F(ScannerTest, NoReplyFailsTheScanRetriesAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(Prepare(WithAlarmProcessor()));
  const int slot = os_CreateMailslot("\\\\.\\mailslot\\xalarms", 0, 0, os_GetSecurityAttributes());
  ASSERT_GE(slot, 0) << errno;
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_EQ(simtest::Control(ctl_, "fault noreply"), "ok");
  const size_t opens = Count("SYST:MIX");

  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T SCAN DEVICE -1868"; }));
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).table->error_code == 10060; }));
  // The inputs stay bad; each attempt writes the outputs before its
  // queries fail.
  for (const char* code : {kAI, kDI}) EXPECT_NE(Table(code).status[0] & kStatusBad, 0u) << code;
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T INITIALISE DEVICE -1868"; }));
  ASSERT_TRUE(WaitCount("SYST:MIX", opens + 2));
  {
    const std::vector<Received> log = Log();
    std::vector<long long> at;
    for (const Received& r : log)
      if (r.line == "SYST:MIX") at.push_back(r.ms);
    ASSERT_GE(at.size(), opens + 2);
    // Each attempt waits out its queries' time-outs, then a second.
    const long long gap = at[opens + 1] - at[opens];
    EXPECT_GE(gap, 1000);
    EXPECT_LT(gap, 6000);
  }

  ASSERT_EQ(simtest::Control(ctl_, "clear"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Message().empty() && device_->busy == 0; }));
  EXPECT_EQ(Table(kAI).table->error_code, 0);
  EXPECT_EQ(Table(kAI).status[0] & kStatusBad, 0u);
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);

  // Raised at the start, cleared by the failure, raised on recovery, and
  // cleared by the exit.
  std::vector<uint32_t> kinds;
  for (;;) {
    EventRecord r{};
    uint32_t got = 0;
    if (os_ReadMailslot(slot, &r, sizeof r, &got, -1) != 0) break;
    ASSERT_EQ(got, sizeof r);
    if (std::memcmp(r.code, kAI, 2) == 0 && (r.channel & 0x7FFF) == 2) kinds.push_back(r.flags & 7);
  }
  os_CloseHandle(slot);
  EXPECT_EQ(kinds, std::vector<uint32_t>({kEventAlarmRaised, kEventAlarmCleared, kEventAlarmRaised,
                                          kEventAlarmCleared}));
}

TEST_F(ScannerTest, RefusedConnectionAtStartIsRetriedUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(Prepare(SimArgs({"--do", "refuse on"})));
  ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T INITIALISE DEVICE -1869"; }));
  EXPECT_EQ(device_->busy, 1);
  EXPECT_EQ(device_->ready, 1);
  EXPECT_EQ(Table(kAI).table->error_code, 0);
  EXPECT_NE(Table(kAI).status[0] & kStatusBad, 0u);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(2000), 0);
  // The last failure stays shown.
  EXPECT_EQ(Message(), "CAN'T INITIALISE DEVICE -1869");
  EXPECT_EQ(device_->running, 0);
}

TEST_F(ScannerTest, SerialLinkScansAndReportsItsTimeout) {
  ASSERT_NO_FATAL_FAILURE(Prepare(Serial()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Lines expected = {"SYST:MIX"};
  expected.insert(expected.end(), kForcedScan.begin(), kForcedScan.end());
  EXPECT_EQ(Take(), expected);

  ASSERT_EQ(simtest::Control(ctl_, "fault noreply"), "ok");
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Message() == "CAN'T SCAN DEVICE -1460"; }));
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).table->error_code == 1460; }));
  ASSERT_EQ(simtest::Control(ctl_, "clear"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Message().empty() && device_->busy == 0; }));
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, SavedOutputsAreRestoredAndWrittenAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Prepare(SavingOutputs()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 7.5f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 7.5f; }));
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);

  // A fresh runtime's tables, and an instrument switched back.
  Table(kAO).values[0] = 0.0f;
  Table(kDO).status[0] = 0;
  Take();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Take(), Lines({"SYST:MIX", "INST OUT1", "OUTP:STAT ON", "INST OUT1", "VOLT 7.500000",
                           "INST OUT1", "OUTP:STAT?", "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"}));
  EXPECT_EQ(Table(kAO).values[0], 7.5f);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, MissingChannelFileEndsTheStart) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  fs::remove(device_dir_ + "/di");
  ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
  EXPECT_EQ(WaitExit(), 2);
  EXPECT_EQ(Message(), "CAN'T READ CONFIGURATION -0002");
  EXPECT_EQ(device_->running, 0);
  EXPECT_EQ(device_->ready, 0);
  // The kinds bound so far are marked bad.
  EXPECT_NE(Table(kAI).status[0] & kStatusBad, 0u);
}

// Started wrongly, the scanner ends at once with 0 and writes nothing.
struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  std::string program;  // argv[0]; empty: the binary's path
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.name; }

class ScannerCommandLineTest : public ScannerTest,
                               public ::testing::WithParamInterface<CommandLine> {};

TEST_P(ScannerCommandLineTest, EndsQuietly) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Launch(GetParam().args, GetParam().program));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(device_->running, 0);
  EXPECT_EQ(device_->ready, 0);
  EXPECT_EQ(device_->scanner_pid, 0u);
  EXPECT_EQ(Message(), "<no entry>");
  EXPECT_EQ(Table(kAI).status[0], 0u);
  EXPECT_TRUE(AllLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerCommandLineTest,
    ::testing::Values(CommandLine{"NoArgument", {}, ""},
                      CommandLine{"TwoArguments", {"1", "1"}, ""}, CommandLine{"Zero", {"0"}, ""},
                      CommandLine{"Wrapped", {"65536"}, ""},
                      CommandLine{"NoUnderscore", {"1"}, "/opt/scanners/ZORPAsc"},
                      CommandLine{"UnderscoreOnlyInDirectory", {"1"}, "/opt/vtx_bin/ZORPAsc"},
                      CommandLine{"OtherDriver", {"1"}, "/opt/QUAXO_sc"},
                      CommandLine{"OtherNumber", {"2"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, DevicePrefixComesFromTheFileNameOnly) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Launch({"65537"}, "C:\\vtx_bin\\zorpa_sc.exe"));
  ASSERT_TRUE(WaitFor([&] { return Initialised() || Exited(); }));
  EXPECT_TRUE(Initialised());
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ScannerTest, DirectoryNameMustBeOneComponent) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::memcpy(device_->directory_name, "..\0", 3);
  ASSERT_NO_FATAL_FAILURE(Launch({"1"}));
  EXPECT_EQ(WaitExit(), 123);
  EXPECT_EQ(device_->running, 0);
}

}  // namespace
