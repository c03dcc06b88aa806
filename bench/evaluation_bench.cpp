// The scan cycle's evaluation without the instrument, and the value
// store's write of one channel.
//
// Evaluation: one AI table of 10000 channels, every channel enabled with
// warnings, alarms, events and significant change configured; a fake scan
// handler fills the readings. Three tables of readings: unchanged from the
// last scan, changed within the limits, and changed while held in high
// alarm (so every limit is looked at but no record is due). The figure is
// nanoseconds per channel, lock, publication and signal included.
//
// Value store: one channel of a table the writer evaluates (a code in no
// directory), written with lock, evaluation and signal, alternating
// between two values so every write is a change.
//
// Statistics: one counted event on the device's statistics table (one
// group), which changes one counter and so publishes at once.
//
// Lock pair: the table lock a write takes, alone; and under it the robust
// pthread mutex alone, the floor of every lock the lock rule asks for.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"
#include "config/channel_config.h"
#include "database/comm_stats.h"
#include "database/db_directory.h"
#include "database/process_util.h"
#include "database/shm_segment.h"
#include "database/value_store.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_security.h"
#include "runtime/runtime_db.h"
#include "zorpa_sc/scan_cycle.h"

namespace {

namespace af = analog_flag;

constexpr uint16_t kChannels = 10000;
constexpr uint16_t kStoreChannels = 16;

enum Readings : int { kUnchanged = 0, kChanged = 1, kInAlarm = 2 };

struct FakeInstrument {
  Readings readings = kUnchanged;
  unsigned scans = 0;
};
FakeInstrument g_fake;

// What a driver's AI handler does for a channel it read: the reading and
// bad cleared.
int FakeAiScan(const DeviceConfigArea*, uint16_t count, const ChannelConfig*, uint32_t* status,
               float* values) {
  const bool odd = (g_fake.scans++ & 1) != 0;
  float v = 5.0f;
  if (g_fake.readings == kChanged) v = odd ? 6.0f : 5.0f;
  if (g_fake.readings == kInAlarm) v = odd ? 160.0f : 150.0f;
  for (uint16_t i = 0; i < count; ++i) {
    values[i] = v;
    status[i] &= ~kStatusBad;
  }
  return 0;
}

const DriverHooks kFakeHooks = {{{kChannels, nullptr, FakeAiScan},
                                 {0, nullptr, nullptr},
                                 {0, nullptr, nullptr},
                                 {0, nullptr, nullptr},
                                 {0, nullptr, nullptr}},
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                "CAN'T READ CONFIGURATION -%04d",
                                {0, nullptr}};

// An AI channel as a configuration might hold it: warnings inside alarms,
// deadbands, events, and a significant change larger than any step here.
ChannelConfig AiChannel() {
  ChannelConfig c{};
  c.analog.type = kChanTypeAI;
  c.analog.flags = af::kEnable | af::kEventEnable | af::kHighAlarmEnable |
                   af::kHighAlarmDeadbandEnable | af::kLowAlarmEnable |
                   af::kLowAlarmDeadbandEnable | af::kSigChangeEnable | af::kHighWarningEnable |
                   af::kLowWarningEnable | af::kErrorAlarmEnable;
  c.analog.high_alarm_limit = 100.0f;
  c.analog.high_alarm_deadband = 95.0f;
  c.analog.high_warning_limit = 90.0f;
  c.analog.low_alarm_limit = -100.0f;
  c.analog.low_alarm_deadband = -95.0f;
  c.analog.low_warning_limit = -90.0f;
  c.analog.high_event_limit = 1000.0f;
  c.analog.low_event_limit = -1000.0f;
  c.analog.sig_change_value = 500.0f;
  c.analog.high_alarm_priority = 200;
  c.analog.low_alarm_priority = 100;
  c.analog.high_alarm_delay = 5;
  return c;
}

struct Setup {
  vtxrt::RuntimeDbLayout db;
  std::vector<uint32_t> status;
  std::vector<float> values, last_reported, zero;
  int alarm_slot = -1;
  int logger_slot = -1;
  int derived_slot = -1;
};
Setup* g_setup = nullptr;

void Drain(int slot) {
  std::vector<uint8_t> buf(4096);
  uint32_t got = 0;
  while (os_ReadMailslot(slot, buf.data(), static_cast<uint32_t>(buf.size()), &got, -1) == 0) {
  }
}

// The runtime database with the device's AI table and a table "EV" that
// is in no directory, ALARM, DERIVED and one logger recording every
// channel; the AI kind bound as the scanner's set-up binds it.
bool BuildDatabase(Setup& s) {
  vtxrt::RuntimeDbDescription desc;
  vtxrt::RtDevice dev;
  dev.number = 1;
  dev.directory = "ZORPA1";
  dev.codes = {"AI", "", "", "", ""};
  dev.sixth_code = "ZS";
  desc.devices.push_back(dev);
  const uint32_t own = static_cast<uint32_t>(getpid());
  desc.processors.push_back({"ALARM", "Alarms", "AL", 0, 1, 0, own});
  desc.processors.push_back({"DERIVED", "Derived", "DV", 0, 1, 0, own});
  desc.loggers.push_back({"LOG1", 1, own + 100000u});
  vtxrt::RtTable ai;
  ai.code = "AI";
  ai.channels = kChannels;
  for (uint32_t c = 0; c < kChannels; ++c) ai.event_marks.push_back({1, c});
  desc.tables.push_back(ai);
  vtxrt::RtTable ev;
  ev.code = "EV";
  ev.channels = kStoreChannels;
  ChannelConfig out{};
  out.analog.type = kChanTypeAO;
  out.analog.flags = af::kEnable | af::kHighAlarmEnable | af::kLowAlarmEnable;
  out.analog.high_alarm_limit = 100.0f;
  out.analog.low_alarm_limit = -100.0f;
  std::array<uint8_t, 216> bytes{};
  std::memcpy(bytes.data(), out.bytes, bytes.size());
  ev.configs.assign(kStoreChannels, bytes);
  for (uint32_t c = 0; c < kStoreChannels; ++c) ev.event_marks.push_back({1, c});
  desc.tables.push_back(ev);
  vtxrt::RtTable stats;
  stats.code = "ZS";
  stats.channels = kStatsRowsPerGroup;
  desc.tables.push_back(stats);
  if (!s.db.Build(desc)) {
    std::fprintf(stderr, "database: %s\n", s.db.error().c_str());
    return false;
  }

  s.alarm_slot = os_CreateMailslot("\\\\.\\mailslot\\xalarms", 0, 0, os_GetSecurityAttributes());
  s.derived_slot = os_CreateMailslot("\\\\.\\mailslot\\derived", 0, 0, os_GetSecurityAttributes());
  const std::string logger = "\\\\.\\mailslot\\qv_" + std::to_string(own + 100000u) + ".slt";
  s.logger_slot = os_CreateMailslot(logger.c_str(), 0, 0, os_GetSecurityAttributes());
  if (s.alarm_slot < 0 || s.derived_slot < 0 || s.logger_slot < 0) {
    std::fprintf(stderr, "mailslots: error %d\n", errno);
    return false;
  }

  scan_state.device = db_FindDevice("ZORPA", 1);
  void* segment = db_GetDataSegment("AI");
  DbValueTableView v{};
  if (scan_state.device == nullptr || segment == nullptr || db_CheckValueTable(segment, &v) != 0) {
    std::fprintf(stderr, "the AI table does not open\n");
    return false;
  }
  std::strcpy(scan_state.computer_name, "BENCHHOST");
  std::strcpy(scan_state.user_name, "bench");
  auto* channels = static_cast<ChannelConfig*>(db_GetChannelConfigs("AI"));
  if (channels == nullptr) return false;
  const ChannelConfig c = AiChannel();
  for (uint16_t i = 0; i < kChannels; ++i) std::memcpy(&channels[i], &c, sizeof c);

  s.status.assign(kChannels, kStatusBad);
  s.values.assign(kChannels, 0.0f);
  s.zero.assign(kChannels, 0.0f);
  float none;
  const uint32_t none_bits = kScanNoValueBits;
  std::memcpy(&none, &none_bits, sizeof none);
  s.last_reported.assign(kChannels, none);
  KindBinding& b = scan_bindings[kKindAI];
  b = KindBinding{};
  b.data_segment = segment;
  b.table = v.table;
  b.channels = channels;
  b.count = kChannels;
  b.working_status = s.status.data();
  b.remembered_status = v.status;
  b.working_values = s.values.data();
  b.remembered_values = v.values;
  b.last_reported = s.last_reported.data();
  b.zero_offsets = s.zero.data();
  return true;
}

void BM_Evaluation(benchmark::State& state) {
  g_fake.readings = static_cast<Readings>(state.range(0));
  // Two scans to reach the steady state of the readings (alarms raised,
  // references taken), then the records they sent are taken away.
  for (int i = 0; i < 2; ++i) scan_DeviceWith(&kFakeHooks, 0);
  Drain(g_setup->alarm_slot);
  Drain(g_setup->logger_slot);
  Drain(g_setup->derived_slot);
  for (auto _ : state) {
    if (scan_DeviceWith(&kFakeHooks, 0) != 0) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChannels);
  // Seconds per channel; the table prints it as nanoseconds.
  state.counters["per_channel"] = benchmark::Counter(
      static_cast<double>(kChannels),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  Drain(g_setup->alarm_slot);
  Drain(g_setup->logger_slot);
  Drain(g_setup->derived_slot);
}

// Instructions an iteration, where the processor's counter can be read.
class Instructions {
 public:
  void Start() { start_ = counter_.Read(); }
  void Report(benchmark::State& state) {
    if (!counter_.ok() || state.iterations() == 0) return;
    state.counters["instructions"] = static_cast<double>(counter_.Read() - start_) /
                                     static_cast<double>(state.iterations());
  }

 private:
  vtxbench::InstructionCounter counter_;
  uint64_t start_ = 0;
};

void BM_ValueStoreWrite(benchmark::State& state) {
  const float values[2] = {10.0f, 20.0f};
  unsigned n = 0;
  Instructions instructions;
  instructions.Start();
  for (auto _ : state) {
    if (val_WriteAnalog("EV", 1, 1, &values[n++ & 1]) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  instructions.Report(state);
  Drain(g_setup->alarm_slot);
  Drain(g_setup->logger_slot);
  Drain(g_setup->derived_slot);
}

// The floor under one value-store write: the lock pair the lock rule asks
// of every write (the table's robust, recursive, process-shared mutex with
// the owner and depth kept in the segment), and nothing else.
void BM_TableLockPair(benchmark::State& state) {
  void* segment = db_GetDataSegment("EV");
  if (segment == nullptr) {
    state.SkipWithError("the EV table does not open");
    return;
  }
  Instructions instructions;
  instructions.Start();
  for (auto _ : state) {
    if (shm_Lock(segment) != 0 || shm_Unlock(segment) != 0) {
      state.SkipWithError("lock failed");
      break;
    }
  }
  instructions.Report(state);
}

// The floor under the lock pair: the robust, recursive, process-shared
// pthread mutex itself, locked and unlocked with nothing around it.
void BM_RobustMutexPair(benchmark::State& state) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  Instructions instructions;
  instructions.Start();
  for (auto _ : state) {
    if (pthread_mutex_lock(&mutex) != 0 || pthread_mutex_unlock(&mutex) != 0) {
      state.SkipWithError("lock failed");
      break;
    }
  }
  instructions.Report(state);
  pthread_mutex_destroy(&mutex);
}

void BM_StatsPublish(benchmark::State& state) {
  stats_Init(db_FindDevice("ZORPA", 1), "ZS");
  Instructions instructions;
  instructions.Start();
  for (auto _ : state) stats_AddRxPackets(0, 1);
  instructions.Report(state);
  stats_Exit();
  Drain(g_setup->alarm_slot);
  Drain(g_setup->logger_slot);
  Drain(g_setup->derived_slot);
}

}  // namespace

BENCHMARK(BM_Evaluation)
    ->ArgName("readings")
    ->Arg(kUnchanged)
    ->Arg(kChanged)
    ->Arg(kInAlarm)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValueStoreWrite)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TableLockPair)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RobustMutexPair)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_StatsPublish)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vtxbench::BenchEnv env;
  Setup setup;
  if (!BuildDatabase(setup)) return 1;
  g_setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int fd : {setup.alarm_slot, setup.derived_slot, setup.logger_slot})
    if (fd >= 0) os_CloseHandle(fd);
  return 0;
}
