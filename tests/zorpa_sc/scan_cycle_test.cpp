// The scan cycle over the test's own runtime database: fake scan handlers
// fill the working arrays as each case says, and what the cycle publishes,
// the records it sends to `xalarms`, the logger codes and the derived
// notices are read back as the runtime would see them. The last cases run
// the driver's real hooks against hmp-sim.
#include "zorpa_sc/scan_cycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/process_util.h"
#include "database/shm_segment.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_mutex.h"
#include "support/runtime_db_builder.h"
#include "support/sim_process.h"
#include "support/test_env.h"
#include "zorpa_sc/instrument_link.h"
#include "zorpa_sc/scpi_protocol.h"

namespace {

namespace af = analog_flag;
namespace df = digital_flag;

constexpr const char* kCodes[kScanKinds] = {"AI", "DI", "AO", "DO", "CI"};
constexpr uint16_t kChannels = 16;
constexpr const char* kComputer = "SCANHOST";
constexpr const char* kUser = "operator";
// Status bits that belong to the runtime. RuntimeBitsPassThrough sets them and expects a scan to
// carry them through, except kStatusAcknowledged, which goes when the channel has no alarm.
constexpr uint32_t kOwnedBits = 0x2 | 0x40 | 0x100 | 0x1000;

// Copies the bit pattern, so a value in a record is compared exactly and not by floating-point
// equality.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
// The float whose bits are kScanNoValueBits. Bind fills last_reported with it, which tells the
// scan that no value has been reported for the channel yet.
float NoValue() {
  const uint32_t b = kScanNoValueBits;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// What the fake instrument does in one scan, per kind.
struct FakeDevice {
  // A channel missing from this map is left alone by the handler, so it keeps the status it had,
  // which is bad after Bind.
  std::map<int, float> readings[kScanKinds];  // AI, CI: value read per channel
  std::map<int, int> states;                  // DI: state read per channel
  std::set<int> failing[kScanKinds];          // channels the handler marks bad
  // What the handler returns: -1 fails with errno taken from `error`, 2 says it did nothing, and
  // with 0 the arrays are filled first.
  int result[kScanKinds] = {};
  int error = 0;  // errno with result -1
  int calls[kScanKinds] = {};
  int last_count[kScanKinds] = {};
  // Runs inside the handler, before its result is looked at. A test can use it to record the order
  // of the kinds or to change scan_state in the middle of a scan.
  std::function<void()> during[kScanKinds];
};
// Global because the hooks are plain functions with no argument for a test's own data. SetUp
// replaces it, so settings and call counts do not carry over from one test to the next.
FakeDevice g_fake;

// Shared body of the five fake handlers. It counts the call, runs the `during` hook, and then
// either returns early with the arrays untouched (-1 or 2) or fills `count` channels. `values` may
// be null for digital kinds, and the branches for those do not use it.
int FakeScan(int kind, uint16_t count, uint32_t* status, float* values) {
  ++g_fake.calls[kind];
  g_fake.last_count[kind] = count;
  if (g_fake.during[kind]) g_fake.during[kind]();
  if (g_fake.result[kind] == -1) {
    errno = g_fake.error;
    return -1;
  }
  if (g_fake.result[kind] == 2) return 2;
  for (int i = 0; i < count; ++i) {
    if (g_fake.failing[kind].count(i) != 0) {
      // Sets the bad bit alone; the other bits of the word stay, as the scan compares them with
      // the remembered word.
      status[i] |= kStatusBad;
      continue;
    }
    if (kind == kKindAI || kind == kKindCI) {
      auto it = g_fake.readings[kind].find(i);
      if (it == g_fake.readings[kind].end()) continue;
      values[i] = it->second;
      status[i] &= ~kStatusBad;
    } else if (kind == kKindDI) {
      auto it = g_fake.states.find(i);
      if (it == g_fake.states.end()) continue;
      // The state goes straight into the lowest bit, so this relies on kStatusState being that
      // bit. Bad is cleared in the same step, since a state was read.
      status[i] = (status[i] & ~(kStatusBad | kStatusState)) | (it->second & 1);
    } else {
      status[i] &= ~kStatusBad;  // an output written or confirmed
    }
  }
  return g_fake.result[kind];
}

// The hook signature does not carry the kind, so the template argument supplies it. Digital kinds
// have odd numbers and Bind gives them no value array; a non-null pointer here means the scan
// passed the wrong array.
template <int K>
int FakeScanOf(const DeviceConfigArea*, uint16_t count, const ChannelConfig*, uint32_t* status,
               float* values) {
  if ((K & 1) != 0 && values != nullptr) ADD_FAILURE() << "values for a digital kind";
  return FakeScan(K, count, status, values);
}

// The position in the inner list is the kind, so each template argument has to match its index.
// Scan() hands this table to scan_DeviceWith; the simulator tests at the end call scan_Device
// instead.
const DriverHooks kFakeHooks = {{{10000, nullptr, FakeScanOf<0>},
                                 {10000, nullptr, FakeScanOf<1>},
                                 {10000, nullptr, FakeScanOf<2>},
                                 {10000, nullptr, FakeScanOf<3>},
                                 {0, nullptr, FakeScanOf<4>}},
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                "CAN'T READ CONFIGURATION -%04d",
                                {0, nullptr}};

// The record the alarm processor should receive, byte for byte.
std::vector<uint8_t> ExpectedRecord(const char* code, uint16_t channel, uint16_t delay,
                                    uint32_t flags, uint32_t value_bits) {
  // Starting from zeros and copying at most one character less than each field leaves both names
  // terminated with zeros behind them. Comparing whole records therefore also notices stray bytes
  // after a name. `channel` is the number the record carries, one more than the table index, with
  // kEventChannelBad added where it applies.
  EventRecord r{};
  std::memcpy(r.code, code, 2);
  r.channel = channel;
  r.delay = delay;
  r.flags = flags;
  r.value_bits = value_bits;
  std::strncpy(r.computer, kComputer, sizeof r.computer - 1);
  std::strncpy(r.user, kUser, sizeof r.user - 1);
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  return bytes;
}

// Fixture for the whole scan. A test calls Build, describes channels with Channel, sets readings
// in g_fake, calls Scan, and then reads the shared table through Word, Value and Table and the
// messages through the Take functions. The scan works on the globals scan_state, scan_bindings and
// scan_changed, so two fixtures cannot be active in one process at the same time.
class ScanCycleTest : public vtxtest::IsolatedTest {
 protected:
  // Puts the globals back to a known start. `running` must be 1, because a scan with it at 0 calls
  // no handler, as NotRunningScansNothing shows.
  void SetUp() override {
    g_fake = FakeDevice{};
    scan_changed = {};
    scan_state.running = 1;
  }

  // The handles start at -1, so a test that stopped in Build before creating a slot closes just
  // what it opened.
  void TearDown() override {
    for (int fd : {alarm_slot_, derived_slot_, logger_slot_})
      if (fd >= 0) os_CloseHandle(fd);
  }

  // The runtime database with a device of five tables of `channels` each,
  // ALARM and DERIVED running, one logger recording every channel, and the
  // kinds bound as the scanner's set-up binds them, every channel bad.
  void Build(uint16_t channels = kChannels, bool sixth = false) {
    vtxtest::RuntimeDbDescription desc;
    vtxtest::RtDevice dev;
    dev.number = 1;
    dev.directory = "ZORPA1";
    for (int k = 0; k < kScanKinds; ++k) dev.codes[k] = kCodes[k];
    if (sixth) dev.sixth_code = "ZS";
    desc.devices.push_back(dev);
    desc.processors.push_back({"ALARM", "Alarms", "AL", 0, 1, 0, 0});
    desc.processors.push_back({"DERIVED", "Derived", "DV", 0, 1, 0, 0});
    // This number goes both into the logger's entry and into the name of its mailslot further
    // down, so the two must stay equal for the logger's codes to reach the test.
    logger_pid_ = static_cast<uint32_t>(getpid()) + 100000u;
    desc.loggers.push_back({"LOG1", 1, logger_pid_});
    for (int k = 0; k < kScanKinds; ++k) {
      vtxtest::RtTable t;
      t.code = kCodes[k];
      t.channels = channels;
      for (uint32_t c = 0; c < channels; ++c) {
        t.event_marks.push_back({0, c});
        t.event_marks.push_back({1, c});
      }
      desc.tables.push_back(t);
    }
    ASSERT_TRUE(db_.Build(desc));
    // The scan takes the device and the two names from scan_state. The names end up in each record
    // sent, which is why ExpectedRecord uses the same constants.
    scan_state.device = db_FindDevice("ZORPA", 1);
    ASSERT_NE(scan_state.device, nullptr);
    std::strcpy(scan_state.computer_name, kComputer);
    std::strcpy(scan_state.user_name, kUser);

    // The test owns the receiving ends of all three mailslots. They are created before the first
    // scan, so that what it sends can be read back afterwards.
    alarm_slot_ = os_CreateMailslot("\\\\.\\mailslot\\xalarms", 0, 0, os_GetSecurityAttributes());
    derived_slot_ = os_CreateMailslot("\\\\.\\mailslot\\derived", 0, 0, os_GetSecurityAttributes());
    const std::string logger = "\\\\.\\mailslot\\qv_" + std::to_string(logger_pid_) + ".slt";
    logger_slot_ = os_CreateMailslot(logger.c_str(), 0, 0, os_GetSecurityAttributes());
    ASSERT_GE(alarm_slot_, 0);
    ASSERT_GE(derived_slot_, 0);
    ASSERT_GE(logger_slot_, 0);

    // A failed ASSERT in Bind returns from Bind alone; the wrapper makes Build stop as well.
    for (int k = 0; k < kScanKinds; ++k) ASSERT_NO_FATAL_FAILURE(Bind(k, channels));
  }

  // Connects one kind to the scan and resets its first `count` channels to bad with value 0.
  // Inputs and outputs use the arrays the opposite way round: an input is read into private
  // vectors and published to the shared table, while an output is worked on in the shared table,
  // where the runtime writes it, and remembered in the private vectors. It may be called again
  // with another count.
  void Bind(int kind, uint16_t count) {
    void* segment = db_GetDataSegment(kCodes[kind]);
    ASSERT_NE(segment, nullptr);
    DbValueTableView& v = views_[kind];
    ASSERT_EQ(db_CheckValueTable(segment, &v), 0);
    ASSERT_LE(count, v.channel_count);
    const bool numeric = (kind & 1) == 0;
    const bool output = kind == kKindAO || kind == kKindDO;
    // The binding holds raw pointers into these vectors, so they get their size before the
    // pointers are taken. Resizing one later without a new Bind would leave the scan with a
    // dangling pointer.
    status_[kind].assign(count, kStatusBad);
    values_[kind].assign(count, 0.0f);
    // With no value reported yet, the first good reading becomes the reference for significant
    // changes and is not itself a change.
    last_[kind].assign(count, NoValue());
    zero_[kind].assign(count, 0.0f);
    for (uint32_t i = 0; i < count; ++i) {
      v.status[i] = kStatusBad;
      v.values[i] = 0.0f;
    }
    KindBinding& b = scan_bindings[kind];
    // Clears what an earlier Bind left, so that the pointers not set below are null: the value
    // arrays of a digital kind and the zero offsets of an output.
    b = KindBinding{};
    b.data_segment = segment;
    b.table = v.table;
    b.channels = static_cast<ChannelConfig*>(db_GetChannelConfigs(kCodes[kind]));
    ASSERT_NE(b.channels, nullptr);
    b.count = count;
    // For an output the working word is the table's own word, so a state the runtime sets there is
    // what the handler sees.
    b.working_status = output ? v.status : status_[kind].data();
    b.remembered_status = output ? status_[kind].data() : v.status;
    if (numeric) {
      b.working_values = output ? v.values : values_[kind].data();
      b.remembered_values = output ? values_[kind].data() : v.values;
      b.last_reported = last_[kind].data();
      // Both numeric inputs, AI and CI, get an array of zero offsets, although the scaling cases
      // show that CI does not subtract it.
      if (!output) b.zero_offsets = zero_[kind].data();
    }
  }

  ChannelConfig& Conf(int kind, int i) { return scan_bindings[kind].channels[i]; }

  // An enabled channel of the kind's own Type with these flags.
  ChannelConfig& Channel(int kind, int i, uint32_t flags) {
    // Wipes the whole record, so limits, priorities, delays and hardware bytes have to be set
    // after this call. The analog view also serves digital channels here, which relies on type,
    // flags and the enable bit lying in the same place in both views.
    ChannelConfig& c = Conf(kind, i);
    std::memset(&c, 0, sizeof c);
    c.analog.type = static_cast<uint8_t>(kind);
    c.analog.flags = flags | af::kEnable;
    return c;
  }

  // What the table shows after the scan.
  uint32_t Word(int kind, int i) const { return views_[kind].status[i]; }
  float Value(int kind, int i) const { return views_[kind].values[i]; }
  ValueTable* Table(int kind) const { return views_[kind].table; }

  int Scan(int force = 0) { return scan_DeviceWith(&kFakeHooks, force); }

  // Reads until the slot reports an error, which is how an empty slot ends the loop. The messages
  // are consumed, so a later call returns just those sent since.
  std::vector<std::vector<uint8_t>> Drain(int slot) {
    std::vector<std::vector<uint8_t>> messages;
    for (;;) {
      std::vector<uint8_t> buf(512);
      uint32_t got = 0;
      if (os_ReadMailslot(slot, buf.data(), static_cast<uint32_t>(buf.size()), &got, -1) != 0)
        break;
      buf.resize(got);
      messages.push_back(buf);
    }
    return messages;
  }

  // The size check is not fatal. The copy is therefore limited to the smaller size, and a short
  // message leaves zeros in the rest of the record instead of reading past its end.
  std::vector<EventRecord> TakeRecords() {
    std::vector<EventRecord> out;
    for (const auto& m : Drain(alarm_slot_)) {
      EXPECT_EQ(m.size(), kEventRecordSize);
      EventRecord r{};
      std::memcpy(&r, m.data(), std::min(m.size(), sizeof r));
      out.push_back(r);
    }
    return out;
  }
  // Drains the same slot as TakeRecords, so after one scan a test can use one of the two but not
  // both.
  std::vector<std::vector<uint8_t>> TakeRecordBytes() { return Drain(alarm_slot_); }

  // Each message is one 32-bit code. The codes come back in the order they were sent.
  std::vector<int32_t> TakeLoggerCodes() {
    std::vector<int32_t> out;
    for (const auto& m : Drain(logger_slot_)) {
      EXPECT_EQ(m.size(), 4u);
      int32_t code = 0;
      std::memcpy(&code, m.data(), std::min<size_t>(m.size(), 4));
      out.push_back(code);
    }
    return out;
  }

  // The bytes are taken as they are. Tests compare them with \"AI\", so a terminating NUL in the
  // message would make them fail.
  std::vector<std::string> TakeDerived() {
    std::vector<std::string> out;
    for (const auto& m : Drain(derived_slot_)) out.emplace_back(m.begin(), m.end());
    return out;
  }

  vtxtest::RuntimeDb db_;
  // Views of the shared tables as the runtime sees them. Word and Value read here, so they show
  // what was published and not what an input handler left in its working array.
  DbValueTableView views_[kScanKinds] = {};
  // Private half of each kind's arrays, in the role Bind gives them: working arrays for inputs,
  // remembered ones for outputs.
  std::vector<uint32_t> status_[kScanKinds];
  std::vector<float> values_[kScanKinds];
  std::vector<float> last_[kScanKinds];
  std::vector<float> zero_[kScanKinds];
  int alarm_slot_ = -1, derived_slot_ = -1, logger_slot_ = -1;
  uint32_t logger_pid_ = 0;
};

// Kind and side of a record as one number: the kind, plus 0x10 for the high
// side.
uint32_t Summary(const EventRecord& r) { return r.flags & 0x17; }
// The low three bits are 0 for an alarm raised, 1 for an alarm cleared, 4 for a warning raised and
// 5 for a warning cleared. So 0x15 is a cleared warning of the high side and 0x4 a raised one of
// the low side.
constexpr uint32_t kAlarmRaisedHigh = 0x10, kAlarmRaisedLow = 0x0;
constexpr uint32_t kAlarmClearedHigh = 0x11, kAlarmClearedLow = 0x1;
constexpr uint32_t kWarningRaisedHigh = 0x14, kWarningRaisedLow = 0x4;
constexpr uint32_t kWarningClearedHigh = 0x15, kWarningClearedLow = 0x5;

// ---------------------------------------------------------------------------
// Scaling and zero offset.

struct ScaleCase {
  const char* name;
  int kind;
  uint32_t flags;
  float raw;
  float published;
};
// GoogleTest finds this by overload and prints the case's name; without it a failure would show
// the bytes of the struct.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ScanScaling : public ScanCycleTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ScanScaling, PublishesScaledInputsAndOutputsAsWritten) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const ScaleCase& tc = GetParam();
  ChannelConfig& c = Channel(tc.kind, 2, tc.flags);
  c.analog.gain = 2.0f;
  c.analog.offset = 1.0f;
  // Outputs have no zero offsets, so the pointer is null for the AO case.
  if (scan_bindings[tc.kind].zero_offsets != nullptr) scan_bindings[tc.kind].zero_offsets[2] = 7.0f;
  if (tc.kind == kKindAO)
    views_[kKindAO].values[2] = tc.raw;  // the runtime's set-point
  else
    g_fake.readings[tc.kind][2] = tc.raw;

  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(Value(tc.kind, 2), tc.published);
  EXPECT_EQ(Word(tc.kind, 2) & (kStatusBad | kStatusHasValue), kStatusHasValue);
  EXPECT_EQ(Table(tc.kind)->error_code, 0);
  // A scan that took a good value leaves one mark for its kind. ScanForeignType checks the
  // opposite, a kind whose channel stays bad and leaves none.
  EXPECT_EQ(scan_changed.marks[tc.kind], 1);
}

// Gain is 2, offset 1 and zero 7. A raw 3 scales to 3 * 2 + 1 = 7, and taking off the zero gives
// 0. With the zero alone it is 3 - 7 = -4. A CI channel ignores the zero and stays at 7. An AO
// channel is neither scaled nor shifted, because its table holds the runtime's own set-point.
const ScaleCase kScaleCases[] = {
    {"AiScaled", kKindAI, af::kScalingEnable, 3.0f, 7.0f},
    {"AiScaledLessZero", kKindAI, af::kScalingEnable | af::kReferenceEnable, 3.0f, 0.0f},
    {"AiZeroOnly", kKindAI, af::kReferenceEnable, 3.0f, -4.0f},
    {"AiRaw", kKindAI, 0, 3.0f, 3.0f},
    {"CiScaledNoZero", kKindCI, af::kScalingEnable | af::kReferenceEnable, 3.0f, 7.0f},
    {"AoAsWritten", kKindAO, af::kScalingEnable | af::kReferenceEnable, 3.0f, 3.0f},
};
INSTANTIATE_TEST_SUITE_P(Cases, ScanScaling, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// NaN and infinity.

struct BadValueCase {
  const char* name;
  float value;
  bool error_alarm;
  float gain = 1.0f;  // other than 1: scaling on
};
void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.name; }

class ScanBadValue : public ScanCycleTest, public ::testing::WithParamInterface<BadValueCase> {};

// A good scan comes first, so the bad value is a change from good to bad, the moment at which an
// error alarm is raised. A third scan with a good value then ends it.
TEST_P(ScanBadValue, MarksBadAndRaisesOnlyTheErrorAlarm) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const BadValueCase& tc = GetParam();
  ChannelConfig& c =
      Channel(kKindAI, 4,
              af::kHighAlarmEnable | af::kLowAlarmEnable | af::kEventEnable |
                  af::kErrorAlarmDriveCommon | (tc.error_alarm ? af::kErrorAlarmEnable : 0) |
                  (tc.gain != 1.0f ? af::kScalingEnable : 0));
  c.analog.gain = tc.gain;
  c.analog.offset = 0.0f;
  // Infinity lies beyond both high limits, so a scan that compared it would raise a high alarm and
  // an event. The three priorities differ, so the one in the record tells which alarm was sent.
  c.analog.high_alarm_limit = 100.0f;
  c.analog.low_alarm_limit = -100.0f;
  c.analog.high_event_limit = 1000.0f;
  c.analog.low_event_limit = -1000.0f;
  c.analog.error_alarm_priority = 77;
  c.analog.error_alarm_delay = 3;
  c.analog.high_alarm_priority = 11;
  c.analog.low_alarm_priority = 12;
  g_fake.readings[kKindAI][4] = 5.0f;
  ASSERT_EQ(Scan(), 0);
  ASSERT_TRUE(TakeRecords().empty());

  g_fake.readings[kKindAI][4] = tc.value;
  ASSERT_EQ(Scan(), 0);
  const uint32_t w = Word(kKindAI, 4);
  EXPECT_NE(w & kStatusBad, 0u);
  // No event may start from a value that is no number, whether or not the error alarm is enabled.
  EXPECT_EQ(w & kStatusEvent, 0u);
  const auto bytes = TakeRecordBytes();
  if (!tc.error_alarm) {
    EXPECT_EQ(w & kStatusAlarm, 0u);
    EXPECT_TRUE(bytes.empty());
    return;
  }
  // The error alarm does not carry the high bit. Its delay is 3 and not 0, so it starts
  // unacknowledged.
  EXPECT_EQ(w & (kStatusAlarm | kStatusAlarmHigh | kStatusAcknowledged), kStatusAlarm);
  ASSERT_EQ(bytes.size(), 1u);
  // Table index 4 is channel 5 in the record, marked bad. Priority 77 sits above the low seven
  // bits, and the value field says that there is no value.
  EXPECT_EQ(bytes[0],
            ExpectedRecord("AI", 5 | kEventChannelBad, 3,
                           (77u << 7) | kEventFlagDriveCommon | kEventFlagNumeric, kEventNoValue));

  // Good again: the error alarm ends with the old (bad) word.
  g_fake.readings[kKindAI][4] = 5.0f;
  ASSERT_EQ(Scan(), 0);
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, kEventAlarmCleared | kEventFlagNumeric);
  EXPECT_EQ(records[0].channel, 5 | kEventChannelBad);
  // The clearing record carries the new good value after scaling: 5 as it is, or 50 with a gain of
  // 10. Both are inside the alarm limits, so no other alarm follows.
  EXPECT_EQ(records[0].value_bits, Bits(5.0f * tc.gain));
  EXPECT_EQ(Word(kKindAI, 4) & (kStatusAlarm | kStatusBad), 0u);
}

// In the two overflow cases the reading itself is finite. 3e38 fits a float, whose largest value
// is about 3.4e38, but ten times that becomes infinity, so the test for a good value has to come
// after scaling.
const BadValueCase kBadValueCases[] = {
    {"NanNoErrorAlarm", std::numeric_limits<float>::quiet_NaN(), false},
    {"NanErrorAlarm", std::numeric_limits<float>::quiet_NaN(), true},
    {"InfinityNoErrorAlarm", std::numeric_limits<float>::infinity(), false},
    {"InfinityErrorAlarm", std::numeric_limits<float>::infinity(), true},
    {"MinusInfinityErrorAlarm", -std::numeric_limits<float>::infinity(), true},
    // A finite reading whose scaled value is no number is no good value either.
    {"ScaledOverflowNoErrorAlarm", 3e38f, false, 10.0f},
    {"ScaledOverflowErrorAlarm", -3e38f, true, 10.0f},
};
INSTANTIATE_TEST_SUITE_P(Cases, ScanBadValue, ::testing::ValuesIn(kBadValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Significant change against the last reported value.

struct SigStep {
  float value;
  bool change;
};

class ScanSigChange : public ScanCycleTest, public ::testing::WithParamInterface<float> {};

// Runs the same steps with a threshold of 0.5 and of -0.5 and expects the same answers, so the
// sign of the configured value does not matter.
TEST_P(ScanSigChange, ComparesWithTheLastReportedValue) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ChannelConfig& c = Channel(kKindAI, 0, af::kSigChangeEnable);
  c.analog.sig_change_value = GetParam();
  // Reaching the threshold counts as a change. 10.4 is 0.4 from the reference 10.0 and stays quiet
  // without moving it; 10.5 is 0.5 away, is reported and becomes the new reference. 10.9 is then
  // 0.4 away and 11.0 again 0.5. The values are chosen so that a comparison with the previous
  // reading would give other answers.
  const SigStep steps[] = {
      {10.0f, false},                                  // the first good reading is the reference
      {10.4f, false}, {10.5f, true},  {10.9f, false},  // against 10.5, not 10.4
      {11.0f, true},  {11.0f, false},                  // unchanged
  };
  for (const SigStep& s : steps) {
    SCOPED_TRACE(s.value);
    g_fake.readings[kKindAI][0] = s.value;
    ASSERT_EQ(Scan(), 0);
    // In an AI word kStatusState says that this scan saw a significant change. It is gone after
    // the next scan without one, so it describes a single scan and not a lasting state.
    EXPECT_EQ((Word(kKindAI, 0) & kStatusState) != 0, s.change);
    const auto codes = TakeLoggerCodes();
    if (s.change)
      EXPECT_EQ(codes, std::vector<int32_t>{static_cast<int32_t>(kLoggerNotifySigBase)});
    else
      EXPECT_TRUE(codes.empty());
  }
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_TRUE(TakeDerived().empty());  // significant changes alone tell DERIVED nothing
}

INSTANTIATE_TEST_SUITE_P(Threshold, ScanSigChange, ::testing::Values(0.5f, -0.5f),
                         [](const auto& info) { return info.param > 0 ? "Positive" : "Negative"; });

// ---------------------------------------------------------------------------
// Alarms, warnings and events over a sequence of readings.

struct Step {
  // One step is one scan. A status bit named in neither `set` nor `clear` is not checked.
  float value;
  std::vector<uint32_t> records;  // Summary() of each record, in order
  uint32_t set;                   // bits the published word has
  uint32_t clear;                 // bits it has not
  std::vector<int32_t> logger = {};
};

struct SequenceCase {
  const char* name;
  uint32_t flags;
  // Called after the common defaults are in place, so a case states just the limits it is about.
  std::function<void(ChannelAnalogView&)> limits;
  std::vector<Step> steps;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class ScanSequence : public ScanCycleTest, public ::testing::WithParamInterface<SequenceCase> {};

// All steps of a case run on one channel without a reset between them, so each expectation depends
// on the state the earlier steps left. Records and logger codes are drained at each step, so they
// belong to that step's scan.
TEST_P(ScanSequence, SendsRecordsOnEveryChangeOfState) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const SequenceCase& tc = GetParam();
  ChannelConfig& c = Channel(kKindAI, 6, tc.flags);
  c.analog.high_alarm_priority = 200;
  c.analog.low_alarm_priority = 100;
  c.analog.high_alarm_delay = 5;
  c.analog.low_alarm_delay = 6;
  // Puts the alarm and event limits out of reach, since the zeros left by Channel would be met by
  // ordinary readings. Warning limits stay 0 until the case sets them.
  c.analog.high_alarm_limit = 1e9f;
  c.analog.low_alarm_limit = -1e9f;
  c.analog.high_event_limit = 1e9f;
  c.analog.low_event_limit = -1e9f;
  tc.limits(c.analog);
  for (size_t n = 0; n < tc.steps.size(); ++n) {
    const Step& s = tc.steps[n];
    SCOPED_TRACE("step " + std::to_string(n) + ": " + std::to_string(s.value));
    g_fake.readings[kKindAI][6] = s.value;
    ASSERT_EQ(Scan(), 0);
    const auto records = TakeRecords();
    std::vector<uint32_t> got;
    for (const EventRecord& r : records) {
      got.push_back(Summary(r));
      // Table index 6 goes out as channel 7, and the record carries the reading that caused it,
      // for a clearing record too.
      EXPECT_EQ(r.channel, 7);
      EXPECT_EQ(r.value_bits, Bits(s.value));
      EXPECT_EQ(std::string(r.code, 2), "AI");
      const uint32_t kind = r.flags & 7;
      const uint16_t delay = (r.flags & kEventFlagHigh) != 0 ? 5 : 6;
      // The delay travels with a raised alarm alone; cleared alarms and both kinds of warning
      // record carry 0.
      EXPECT_EQ(r.delay, kind == kEventAlarmRaised ? delay : 0);
      if (kind == kEventAlarmRaised || kind == kEventWarningRaised) {
        // A warning has no priority of its own here and goes out with that of the alarm on its
        // side: 200 for high, 100 for low.
        EXPECT_EQ(r.flags >> 7, (r.flags & kEventFlagHigh) != 0 ? 200u : 100u);
      }
    }
    EXPECT_EQ(got, s.records);
    const uint32_t w = Word(kKindAI, 6);
    EXPECT_EQ(w & s.set, s.set) << std::hex << w;
    EXPECT_EQ(w & s.clear, 0u) << std::hex << w;
    EXPECT_EQ(TakeLoggerCodes(), s.logger);
  }
}

constexpr uint32_t kHighAlarm = kStatusAlarm | kStatusAlarmHigh;
constexpr uint32_t kHighWarning = kStatusWarning | kStatusWarningHigh;

const SequenceCase kSequences[] = {
    {"HighDeadbandHolds",
     af::kHighAlarmEnable | af::kHighAlarmDeadbandEnable,
     [](ChannelAnalogView& a) {
       // The deadband is a level and not a width. The alarm starts at 100, holds down to and
       // including 90, and ends at 89. The high bit stays in the word after the end, so a reader
       // must test kStatusAlarm before it looks at the side.
       a.high_alarm_limit = 100.0f;
       a.high_alarm_deadband = 90.0f;
     },
     {{50.0f, {}, 0, kStatusAlarm},
      {100.0f, {kAlarmRaisedHigh}, kHighAlarm, kStatusAcknowledged},  // the limit counts
      {95.0f, {}, kHighAlarm, 0},
      {90.0f, {}, kHighAlarm, 0},
      {89.0f, {kAlarmClearedHigh}, kStatusAlarmHigh, kStatusAlarm}}},
    {"HighWithoutDeadband",
     af::kHighAlarmEnable,
     [](ChannelAnalogView& a) {
       // The same level is configured but its flag is off, so 95 already ends the alarm.
       a.high_alarm_limit = 100.0f;
       a.high_alarm_deadband = 90.0f;
     },
     {{50.0f, {}, 0, kStatusAlarm},
      {100.0f, {kAlarmRaisedHigh}, kHighAlarm, 0},
      {95.0f, {kAlarmClearedHigh}, 0, kStatusAlarm}}},
    {"LowDeadbandHolds",
     af::kLowAlarmEnable | af::kLowAlarmDeadbandEnable,
     [](ChannelAnalogView& a) {
       // Mirror image of the high side: raised at 10, held up to and including 12, ended at 12.5.
       a.low_alarm_limit = 10.0f;
       a.low_alarm_deadband = 12.0f;
     },
     {{50.0f, {}, 0, kStatusAlarm},
      {10.0f, {kAlarmRaisedLow}, kStatusAlarm, kStatusAlarmHigh},
      {11.0f, {}, kStatusAlarm, 0},
      {12.0f, {}, kStatusAlarm, 0},
      {12.5f, {kAlarmClearedLow}, 0, kStatusAlarm}}},
    {"HighWarningHoldsByTheAlarmDeadband",
     af::kHighAlarmEnable | af::kHighWarningEnable | af::kHighAlarmDeadbandEnable,
     [](ChannelAnalogView& a) {
       // The warning borrows the width of the alarm's deadband, 100 - 90 = 10, below its own
       // limit. It therefore holds down to 80 - 10 = 70: 70.5 keeps it and 69 ends it.
       a.high_warning_limit = 80.0f;
       a.high_alarm_limit = 100.0f;
       a.high_alarm_deadband = 90.0f;
     },
     {{50.0f, {}, 0, kStatusWarning},
      {80.0f, {kWarningRaisedHigh}, kHighWarning, kStatusAlarm},
      {70.5f, {}, kHighWarning, 0},
      {69.0f, {kWarningClearedHigh}, 0, kStatusWarning}}},
    {"LowWarningHoldsByTheAlarmDeadband",
     af::kLowAlarmEnable | af::kLowWarningEnable | af::kLowAlarmDeadbandEnable,
     [](ChannelAnalogView& a) {
       // The width is 12 - 10 = 2, so the warning holds up to 20 + 2 = 22: 21.5 keeps it and 22.5
       // ends it.
       a.low_warning_limit = 20.0f;
       a.low_alarm_limit = 10.0f;
       a.low_alarm_deadband = 12.0f;
     },
     {{50.0f, {}, 0, kStatusWarning},
      {20.0f, {kWarningRaisedLow}, kStatusWarning, kStatusWarningHigh | kStatusAlarm},
      {21.5f, {}, kStatusWarning, 0},
      {22.5f, {kWarningClearedLow}, 0, kStatusWarning}}},
    {"WarningNeedsItsAlarmEnabled",
     af::kHighWarningEnable,
     [](ChannelAnalogView& a) { a.high_warning_limit = 80.0f; },
     {{50.0f, {}, 0, kStatusWarning}, {90.0f, {}, 0, kStatusWarning}}},
    {"WarningChangesSide",
     af::kHighAlarmEnable | af::kHighWarningEnable | af::kLowAlarmEnable | af::kLowWarningEnable,
     [](ChannelAnalogView& a) {
       // The alarm limits stay out of reach, so warnings are all that is sent. Going from 85 to 15
       // in one scan ends the high warning before the low one starts, and the order of the two
       // records matters.
       a.high_warning_limit = 80.0f;
       a.low_warning_limit = 20.0f;
     },
     {{50.0f, {}, 0, kStatusWarning},
      {85.0f, {kWarningRaisedHigh}, kHighWarning, 0},
      {15.0f, {kWarningClearedHigh, kWarningRaisedLow}, kStatusWarning, kStatusWarningHigh}}},
    {"JumpFromHighToLowAlarm",
     af::kHighAlarmEnable | af::kLowAlarmEnable,
     [](ChannelAnalogView& a) {
       // One scan jumps across both limits. The receiver has to hear the end of the high alarm
       // before the start of the low one.
       a.high_alarm_limit = 100.0f;
       a.low_alarm_limit = 10.0f;
     },
     {{50.0f, {}, 0, kStatusAlarm},
      {150.0f, {kAlarmRaisedHigh}, kHighAlarm, 0},
      {5.0f, {kAlarmClearedHigh, kAlarmRaisedLow}, kStatusAlarm, kStatusAlarmHigh},
      {50.0f, {kAlarmClearedLow}, 0, kStatusAlarm}}},
    {"WarningAndAlarmTogether",
     af::kHighAlarmEnable | af::kHighWarningEnable,
     [](ChannelAnalogView& a) {
       // When both change in one scan, the warning's record goes before the alarm's, for raising
       // and for clearing.
       a.high_warning_limit = 80.0f;
       a.high_alarm_limit = 100.0f;
     },
     {{50.0f, {}, 0, kStatusAlarm | kStatusWarning},
      {150.0f, {kWarningRaisedHigh, kAlarmRaisedHigh}, kHighAlarm | kHighWarning, 0},
      {50.0f, {kWarningClearedHigh, kAlarmClearedHigh}, 0, kStatusAlarm | kStatusWarning}}},
    {"EventsCountStartsAndEnds",
     af::kEventEnable,
     [](ChannelAnalogView& a) {
       // Events send no records. The loggers get the net number of starts less ends in a scan,
       // added to kLoggerNotifyBase: +1 at 90, nothing at 95, nothing at 10 where an end and a
       // start cancel, and -1 at 50.
       a.high_event_limit = 80.0f;
       a.low_event_limit = 20.0f;
     },
     {{50.0f, {}, 0, kStatusEvent},
      {90.0f, {}, kStatusEvent | kStatusEventHigh, 0, {kLoggerNotifyBase + 1}},
      {95.0f, {}, kStatusEvent | kStatusEventHigh, 0, {}},
      {10.0f, {}, kStatusEvent, kStatusEventHigh, {}},  // end and start: no net count
      {50.0f, {}, 0, kStatusEvent, {kLoggerNotifyBase - 1}}}},
};
INSTANTIATE_TEST_SUITE_P(Cases, ScanSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// A side change of an event is an end and a start: DERIVED hears of it even
// though the loggers' net count is 0.
TEST_F(ScanCycleTest, EventSideChangeTellsDerived) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ChannelConfig& c = Channel(kKindAI, 1, af::kEventEnable);
  c.analog.high_event_limit = 80.0f;
  c.analog.low_event_limit = 20.0f;
  g_fake.readings[kKindAI][1] = 90.0f;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(TakeDerived(), std::vector<std::string>{"AI"});
  // 91 continues the same event, so nothing started or ended and DERIVED is not told.
  g_fake.readings[kKindAI][1] = 91.0f;
  ASSERT_EQ(Scan(), 0);
  EXPECT_TRUE(TakeDerived().empty());
  g_fake.readings[kKindAI][1] = 10.0f;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(TakeDerived(), std::vector<std::string>{"AI"});
  EXPECT_TRUE(TakeLoggerCodes().size() == 1u);  // only the first start
}

// ---------------------------------------------------------------------------
// Alarm delay: an alarm without delay is born acknowledged.

struct DelayCase {
  const char* name;
  uint16_t delay;
  bool runtime_no_ack;  // the runtime's 0x40 already in the table's word
  uint32_t expect_bits;
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class ScanDelay : public ScanCycleTest, public ::testing::WithParamInterface<DelayCase> {};

// The first scan at 50 leaves the channel good and without alarm, so the alarm starts in the
// second scan, after the runtime's bit has been placed.
TEST_P(ScanDelay, SetsAcknowledgedAndTheRecordsDelay) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const DelayCase& tc = GetParam();
  ChannelConfig& c = Channel(kKindAI, 3, af::kHighAlarmEnable | af::kHighAlarmDriveCommon);
  c.analog.high_alarm_limit = 100.0f;
  c.analog.high_alarm_priority = 200;
  c.analog.high_alarm_delay = tc.delay;
  g_fake.readings[kKindAI][3] = 50.0f;
  ASSERT_EQ(Scan(), 0);
  if (tc.runtime_no_ack) views_[kKindAI].status[3] |= kStatusNoAck;

  g_fake.readings[kKindAI][3] = 150.0f;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(Word(kKindAI, 3) & (kStatusAcknowledged | kStatusNoAck), tc.expect_bits);
  const auto bytes = TakeRecordBytes();
  ASSERT_EQ(bytes.size(), 1u);
  // 0x6438 is priority 200 shifted left by seven bits, 0x6400, plus 0x38 for the high side,
  // drive-common and numeric flags.
  EXPECT_EQ(bytes[0], ExpectedRecord("AI", 4, tc.delay, 0x6438, Bits(150.0f)));
}

// Without a delay the scan itself sets both the acknowledged and the no-ack bit. With a delay of 5
// it sets neither, but a no-ack bit that the runtime had already placed survives.
const DelayCase kDelayCases[] = {
    {"NoDelay", 0, false, kStatusAcknowledged | kStatusNoAck},
    {"Delay5", 5, false, 0},
    {"Delay5KeepsTheRuntimesNoAck", 5, true, kStatusNoAck},
};
INSTANTIATE_TEST_SUITE_P(Cases, ScanDelay, ::testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The runtime's bits pass through: an input takes them from the table, an
// output keeps what the runtime wrote into it.
TEST_F(ScanCycleTest, RuntimeBitsPassThrough) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Channel(kKindAI, 0, 0);
  Channel(kKindDO, 0, 0);
  g_fake.readings[kKindAI][0] = 1.0f;
  // For the input the bits exist in the published table alone and are taken out of the working
  // word. Finding them after the scan shows that it brought them over. The output's table is its
  // own working array, so there they merely have to survive.
  views_[kKindAI].status[0] |= kOwnedBits;
  status_[kKindAI][0] &= ~kOwnedBits;
  views_[kKindDO].status[0] |= kOwnedBits;
  ASSERT_EQ(Scan(), 0);
  // Acknowledged goes with the alarm, so a channel without one loses it.
  const uint32_t kept = kOwnedBits & ~kStatusAcknowledged;
  EXPECT_EQ(Word(kKindAI, 0) & kOwnedBits, kept);
  EXPECT_EQ(Word(kKindDO, 0) & kOwnedBits, kept);
  EXPECT_EQ(status_[kKindDO][0] & kOwnedBits, kept);  // remembered for the next scan
}

// The runtime's acknowledgement lasts while the alarm does, also through a
// change of value inside the deadband, and ends with it.
TEST_F(ScanCycleTest, AcknowledgementLastsWhileTheAlarmDoes) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ChannelConfig& c = Channel(kKindAI, 0, af::kHighAlarmEnable | af::kHighAlarmDeadbandEnable);
  c.analog.high_alarm_limit = 100.0f;
  c.analog.high_alarm_deadband = 90.0f;
  // With a delay the alarm starts unacknowledged. With 0 it would be acknowledged from the start,
  // and the operator's bit below would prove nothing.
  c.analog.high_alarm_delay = 5;
  g_fake.readings[kKindAI][0] = 150.0f;
  ASSERT_EQ(Scan(), 0);
  ASSERT_EQ(Word(kKindAI, 0) & kStatusAcknowledged, 0u);
  views_[kKindAI].status[0] |= kStatusAcknowledged;  // the operator acknowledges
  // 95 is under the limit of 100 but above the deadband level of 90, so the alarm is still the
  // same one and must keep its acknowledgement.
  for (float v : {150.0f, 120.0f, 95.0f}) {
    SCOPED_TRACE(v);
    g_fake.readings[kKindAI][0] = v;
    ASSERT_EQ(Scan(), 0);
    EXPECT_EQ(Word(kKindAI, 0) & (kHighAlarm | kStatusAcknowledged),
              kHighAlarm | kStatusAcknowledged);
  }
  // The one record is the raising; neither the acknowledgement nor the changes of value send
  // another.
  EXPECT_TRUE(TakeRecords().size() == 1u);
  g_fake.readings[kKindAI][0] = 80.0f;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(Word(kKindAI, 0) & (kStatusAlarm | kStatusAcknowledged), 0u);
}

// ---------------------------------------------------------------------------
// Digital channels.

TEST_F(ScanCycleTest, DigitalAlarmFollowsTheState) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ChannelConfig& c = Channel(kKindDI, 2,
                             df::kAlarmEnable | df::kAlarmState | df::kAlarmDriveCommon |
                                 df::kEventEnable | df::kEventState);
  c.digital.alarm_priority = 9;
  c.digital.alarm_delay = 0;
  g_fake.states[2] = 0;
  ASSERT_EQ(Scan(), 0);
  EXPECT_TRUE(TakeRecords().empty());
  // A good digital channel does not carry kStatusHasValue, unlike a numeric one.
  EXPECT_EQ(Word(kKindDI, 2) & (kStatusBad | kStatusHasValue | kStatusAlarm), 0u);

  g_fake.states[2] = 1;
  ASSERT_EQ(Scan(), 0);
  // An alarm or event on a digital state is reported as the high side, while the error alarm of a
  // bad channel comes without the high bit. The delay is 0, hence the acknowledged and no-ack
  // bits.
  EXPECT_EQ(Word(kKindDI, 2) & 0xFFF, kStatusState | kStatusAlarm | kStatusAlarmHigh |
                                          kStatusAcknowledged | kStatusNoAck | kStatusEvent |
                                          kStatusEventHigh);
  auto bytes = TakeRecordBytes();
  ASSERT_EQ(bytes.size(), 1u);
  // Digital records have no numeric flag and carry kEventNoValue. Priority 9 is shifted up as for
  // analog alarms.
  EXPECT_EQ(bytes[0], ExpectedRecord("DI", 3, 0, (9u << 7) | kEventFlagDriveCommon | kEventFlagHigh,
                                     kEventNoValue));
  EXPECT_EQ(TakeLoggerCodes(), std::vector<int32_t>{kLoggerNotifyBase + 1});

  // Unchanged: nothing sent, the word stays.
  ASSERT_EQ(Scan(), 0);
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_NE(Word(kKindDI, 2) & kStatusAlarm, 0u);

  g_fake.states[2] = 0;
  ASSERT_EQ(Scan(), 0);
  bytes = TakeRecordBytes();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0],
            ExpectedRecord("DI", 3, 0, kEventAlarmCleared | kEventFlagHigh, kEventNoValue));
  EXPECT_EQ(Word(kKindDI, 2) & (kStatusAlarm | kStatusAcknowledged | kStatusEvent), 0u);
  EXPECT_EQ(TakeLoggerCodes(), std::vector<int32_t>{kLoggerNotifyBase - 1});
}

TEST_F(ScanCycleTest, DigitalErrorAlarmOnABadChannel) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ChannelConfig& c = Channel(
      kKindDO, 5,
      df::kAlarmEnable | df::kAlarmState | df::kErrorAlarmEnable | df::kErrorAlarmDriveCommon);
  c.digital.alarm_priority = 9;
  c.digital.alarm_delay = 1;
  c.digital.error_alarm_priority = 4;
  c.digital.error_alarm_delay = 2;
  // An output is worked on in the shared table, so the test sets the state there. The first scan
  // writes the output, which clears the bad bit, and state 0 raises nothing.
  views_[kKindDO].status[5] = kStatusBad;  // state 0, not the alarm state
  ASSERT_EQ(Scan(), 0);
  EXPECT_TRUE(TakeRecords().empty());

  g_fake.failing[kKindDO].insert(5);
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(Word(kKindDO, 5) & (kStatusBad | kStatusAlarm | kStatusAlarmHigh | kStatusAcknowledged),
            kStatusBad | kStatusAlarm);
  auto bytes = TakeRecordBytes();
  ASSERT_EQ(bytes.size(), 1u);
  // Priority 4, delay 2 and the drive-common flag come from the error alarm's own settings, not
  // from those of the state alarm.
  EXPECT_EQ(bytes[0], ExpectedRecord("DO", 6 | kEventChannelBad, 2,
                                     (4u << 7) | kEventFlagDriveCommon, kEventNoValue));

  // Was and is bad: not evaluated, even when forced.
  ASSERT_EQ(Scan(1), 0);
  EXPECT_TRUE(TakeRecords().empty());

  // The runtime switches the output to the alarm state and it is written.
  g_fake.failing[kKindDO].clear();
  views_[kKindDO].status[5] |= kStatusState;
  ASSERT_EQ(Scan(), 0);
  // Two changes meet in one scan. The error alarm ends first, still with the bad mark on its
  // channel number, and then the state alarm starts with its own priority 9 and delay 1. It has no
  // drive-common flag, since just the error alarm was configured with one.
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].flags, kEventAlarmCleared);
  EXPECT_EQ(records[0].channel, 6 | kEventChannelBad);
  EXPECT_EQ(records[1].flags, (9u << 7) | kEventFlagHigh);
  EXPECT_EQ(records[1].channel, 6);
  EXPECT_EQ(records[1].delay, 1);
}

// ---------------------------------------------------------------------------
// Forced scans.

// A channel in a high alarm, a high warning and a high event.
void ConfigureAllStates(ChannelConfig& c) {
  // A reading of 150 meets all three limits and 0 meets none. The one event flag covers both
  // sides, so the low event limit must be moved away from the 0 that Channel leaves, which is just
  // where the quiet channel reads.
  c.analog.high_alarm_limit = 100.0f;
  c.analog.high_warning_limit = 80.0f;
  c.analog.high_event_limit = 120.0f;
  c.analog.low_alarm_limit = -1e9f;
  c.analog.low_event_limit = -1e9f;
  c.analog.high_alarm_priority = 3;
}
constexpr uint32_t kAllStatesFlags =
    af::kHighAlarmEnable | af::kHighWarningEnable | af::kEventEnable;

TEST_F(ScanCycleTest, DisabledChannelIsBadAndAForcedScanClearsIt) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ChannelConfig& c = Channel(kKindAI, 8, kAllStatesFlags);
  ConfigureAllStates(c);
  g_fake.readings[kKindAI][8] = 150.0f;
  ASSERT_EQ(Scan(), 0);
  ASSERT_EQ(TakeRecords().size(), 2u);
  ASSERT_EQ(TakeLoggerCodes(), std::vector<int32_t>{kLoggerNotifyBase + 1});
  TakeDerived();

  // Disabling the channel marks it bad at the next ordinary scan, but its alarm, warning and event
  // are not ended by that: no record and no logger code goes out.
  c.analog.flags &= ~af::kEnable;
  ASSERT_EQ(Scan(), 0);
  EXPECT_NE(Word(kKindAI, 8) & kStatusBad, 0u);
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_TRUE(TakeLoggerCodes().empty());

  // The forced scan ends the states the disabled channel still had, with the warning's record
  // first, and counts the end of the event. This differs from an enabled channel that stays bad,
  // which even a forced scan does not evaluate.
  ASSERT_EQ(Scan(1), 0);
  const uint32_t w = Word(kKindAI, 8);
  EXPECT_NE(w & kStatusBad, 0u);
  EXPECT_EQ(w & (kStatusAlarm | kStatusWarning | kStatusEvent), 0u);
  std::vector<uint32_t> got;
  for (const EventRecord& r : TakeRecords()) got.push_back(Summary(r));
  EXPECT_EQ(got, (std::vector<uint32_t>{kWarningClearedHigh, kAlarmClearedHigh}));
  EXPECT_EQ(TakeLoggerCodes(), std::vector<int32_t>{kLoggerNotifyBase - 1});
  EXPECT_EQ(scan_changed.marks[kKindAI], 1);  // from the first scan only
}

TEST_F(ScanCycleTest, ForcedScanResendsWarningsAndRecountsEvents) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ChannelConfig& c = Channel(kKindAI, 9, kAllStatesFlags);
  ConfigureAllStates(c);
  ConfigureAllStates(Channel(kKindAI, 10, kAllStatesFlags));  // quiet at 0
  g_fake.readings[kKindAI][9] = 150.0f;
  g_fake.readings[kKindAI][10] = 0.0f;
  ASSERT_EQ(Scan(), 0);
  TakeRecords();
  TakeLoggerCodes();
  TakeDerived();

  // An ordinary scan of the same readings sends nothing, so whatever the next scan sends is due to
  // forcing.
  ASSERT_EQ(Scan(), 0);
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_TRUE(TakeDerived().empty());

  // Forcing ends and restarts the warning and the event, while the alarm is kept without a new
  // record.
  ASSERT_EQ(Scan(1), 0);
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 2u);  // no alarm record again
  EXPECT_EQ(Summary(records[0]), kWarningClearedHigh);
  EXPECT_EQ(Summary(records[1]), kWarningRaisedHigh);
  EXPECT_EQ(records[1].flags >> 7, 3u);
  // Channel 10 is table index 9. The quiet channel at index 10 would appear as 11, so a forced
  // scan must not send anything for it.
  for (const EventRecord& r : records) EXPECT_EQ(r.channel, 10);
  // The event's end and start cancel for the loggers but reach DERIVED.
  EXPECT_TRUE(TakeLoggerCodes().empty());
  EXPECT_EQ(TakeDerived(), std::vector<std::string>{"AI"});
  EXPECT_EQ(Word(kKindAI, 9) & (kHighAlarm | kHighWarning | kStatusEvent),
            kHighAlarm | kHighWarning | kStatusEvent);
}

// ---------------------------------------------------------------------------
// The kinds: order, results, stop, counts.

TEST_F(ScanCycleTest, StopDuringDigitalOutputsEndsAfterThem) {
  // Shows that `running` is looked at between kinds: a kind already under way is finished and
  // published, and the ones after it are not started.
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<int> order;
  for (int k = 0; k < kScanKinds; ++k) {
    // 9 and -5 are markers that a completed scan of the kind would replace, so finding them later
    // shows that the kind's table was not written.
    Table(k)->error_code = 9;
    Table(k)->duration_ms = -5;
    // The hooks refer to the local `order`, while g_fake outlives the test. SetUp of the next test
    // drops them before another scan can run.
    g_fake.during[k] = [k, &order] { order.push_back(k); };
  }
  g_fake.during[kKindDO] = [&order] {
    order.push_back(kKindDO);
    scan_state.running = 0;  // code 31 arrives meanwhile
    // Gives the outputs a measurable time, so the duration checked below has a sure lower bound of
    // 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  Channel(kKindDO, 0, 0);
  scan_state.device->scan_duration_ms = -77;
  ASSERT_EQ(Scan(), 0);
  // The scan goes from counters over digital and analog outputs to digital and analog inputs. With
  // outputs first, an input read later in the same scan can already show their effect.
  EXPECT_EQ(order, (std::vector<int>{kKindCI, kKindDO}));
  EXPECT_EQ(Table(kKindCI)->error_code, 0);
  EXPECT_EQ(Table(kKindDO)->error_code, 0);
  EXPECT_EQ(status_[kKindDO][0], Word(kKindDO, 0));  // published
  for (int k : {kKindAO, kKindDI, kKindAI}) {
    EXPECT_EQ(Table(k)->error_code, 9);
    EXPECT_EQ(Table(k)->duration_ms, -5);
  }
  EXPECT_GE(Table(kKindDO)->duration_ms, 20);
  // A scan that was stopped still reports a duration for the device, the sum over the kinds that
  // did run.
  EXPECT_EQ(scan_state.device->scan_duration_ms,
            Table(kKindCI)->duration_ms + Table(kKindDO)->duration_ms);
}

TEST_F(ScanCycleTest, NotRunningScansNothing) {
  ASSERT_NO_FATAL_FAILURE(Build());
  scan_state.running = 0;
  scan_state.device->scan_duration_ms = -77;
  ASSERT_EQ(Scan(1), 0);
  for (int k = 0; k < kScanKinds; ++k) EXPECT_EQ(g_fake.calls[k], 0);
  EXPECT_EQ(scan_state.device->scan_duration_ms, -77);
}

TEST_F(ScanCycleTest, FailingHandlerAbortsTheScan) {
  ASSERT_NO_FATAL_FAILURE(Build());
  for (int k = 0; k < kScanKinds; ++k) Table(k)->error_code = 9;
  Channel(kKindAO, 0, 0);
  views_[kKindAO].values[0] = 4.0f;
  // AO is third in the order, so the test can see both sides of the failure: DO before it is
  // published, and DI and AI after it are not called.
  g_fake.result[kKindAO] = -1;
  g_fake.error = oserr::kIoDevice;
  scan_state.device->scan_duration_ms = -77;
  errno = 0;
  EXPECT_EQ(Scan(), -1);
  EXPECT_EQ(errno, oserr::kIoDevice);
  EXPECT_EQ(g_fake.calls[kKindAO], 1);
  EXPECT_EQ(g_fake.calls[kKindDI], 0);
  EXPECT_EQ(g_fake.calls[kKindAI], 0);
  EXPECT_EQ(Table(kKindDO)->error_code, 0);
  EXPECT_EQ(Table(kKindAO)->error_code, 9);
  // The private array holds an output's remembered words. It still has the value from Bind, so the
  // next scan compares with the state before the failure.
  EXPECT_EQ(status_[kKindAO][0], kStatusBad);  // nothing remembered
  EXPECT_EQ(scan_state.device->scan_duration_ms, -77);

  // No lock is left held, the failing output's included.
  for (int k = 0; k < kScanKinds; ++k) {
    const int mutex = shm_GetViewMutex(scan_bindings[k].data_segment);
    if (mutex >= 0) {
      EXPECT_FALSE(os_MutexHeldByCaller(mutex)) << k;
    }
  }
  // The loop skips a segment without a mutex. This makes sure that the failing kind has one, so
  // its check above really took place.
  EXPECT_GE(shm_GetViewMutex(scan_bindings[kKindAO].data_segment), 0);
}

TEST_F(ScanCycleTest, HandlerThatDidNothingPublishesNothing) {
  ASSERT_NO_FATAL_FAILURE(Build());
  for (int k = 0; k < kScanKinds; ++k) {
    Table(k)->error_code = 9;
    Table(k)->duration_ms = -5;
  }
  Channel(kKindDO, 0, 0);
  // A result of 2 is no failure: the scan goes on to the later kinds and returns 0, but the kind's
  // table and remembered words stay as they were.
  g_fake.result[kKindDO] = 2;
  scan_state.device->scan_duration_ms = -77;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(g_fake.calls[kKindAI], 1);
  EXPECT_EQ(Table(kKindDO)->error_code, 9);
  EXPECT_EQ(Table(kKindDO)->duration_ms, -5);
  EXPECT_EQ(status_[kKindDO][0], kStatusBad);
  EXPECT_EQ(Table(kKindAI)->error_code, 0);
  EXPECT_GE(scan_state.device->scan_duration_ms, 0);

  // When the last handler (AI) did nothing, the device's duration stays.
  g_fake.result[kKindDO] = 0;
  g_fake.result[kKindAI] = 2;
  scan_state.device->scan_duration_ms = -77;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(scan_state.device->scan_duration_ms, -77);
}

TEST_F(ScanCycleTest, HandlesOnlyTheBoundCount) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // Binds AI again with fewer channels than its table has. The other kinds keep the binding from
  // Build.
  ASSERT_NO_FATAL_FAILURE(Bind(kKindAI, 3));
  for (int i = 0; i < kChannels; ++i) {
    Channel(kKindAI, i, 0);
    g_fake.readings[kKindAI][i] = 1.0f + static_cast<float>(i);
  }
  // A marker in the words beyond the bound count. Those channels are enabled and have readings
  // waiting, so a scan that went too far would change both word and value.
  for (int i = 3; i < kChannels; ++i) views_[kKindAI].status[i] = 0xABC0;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(g_fake.last_count[kKindAI], 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Value(kKindAI, i), 1.0f + static_cast<float>(i));
  for (int i = 3; i < kChannels; ++i) {
    EXPECT_EQ(Word(kKindAI, i), 0xABC0u);
    EXPECT_EQ(Value(kKindAI, i), 0.0f);
  }
}

// A table of fewer channels than the driver's maximum, end to end.
TEST_F(ScanCycleTest, SmallTable) {
  ASSERT_NO_FATAL_FAILURE(Build(8));
  // The last of the eight channels, so an error by one at the end of the table would show. It goes
  // out as channel 8.
  ChannelConfig& c = Channel(kKindAI, 7, af::kHighAlarmEnable);
  c.analog.high_alarm_limit = 1.0f;
  g_fake.readings[kKindAI][7] = 2.0f;
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(g_fake.last_count[kKindAI], 8);
  EXPECT_EQ(Value(kKindAI, 7), 2.0f);
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, 8);
}

// ---------------------------------------------------------------------------
// A record whose Type is not its table's kind.

struct ForeignCase {
  const char* name;
  int kind;
  uint8_t type;
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ScanForeignType : public ScanCycleTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ScanForeignType, IsTreatedAsNotEnabled) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const ForeignCase& tc = GetParam();
  // Every alarm, warning and event enabled in both views, limits that any
  // value meets.
  ChannelConfig& c = Conf(tc.kind, 1);
  // Conf is used instead of Channel, which would write the matching type into the record.
  std::memset(&c, 0, sizeof c);
  c.analog.type = tc.type;
  c.analog.flags = 0x7FFF;
  c.analog.high_alarm_limit = -1e9f;
  c.analog.high_warning_limit = -1e9f;
  c.analog.high_event_limit = -1e9f;
  // Reading and state are both supplied, so the handler finds good data whatever the kind. The
  // channel must still be published as bad, which shows that the scan decides by the type and not
  // by the handler's answer.
  g_fake.readings[tc.kind][1] = 5.0f;
  g_fake.states[1] = 1;
  // Each mode runs twice, so the channel is seen both from the state Bind left and from the state
  // an earlier scan left.
  for (int force : {0, 1, 0, 1}) {
    SCOPED_TRACE(force);
    ASSERT_EQ(Scan(force), 0);
    EXPECT_NE(Word(tc.kind, 1) & kStatusBad, 0u);
    EXPECT_EQ(Word(tc.kind, 1) & (kStatusAlarm | kStatusWarning | kStatusEvent), 0u);
  }
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_TRUE(TakeLoggerCodes().empty());
  EXPECT_EQ(scan_changed.marks[tc.kind], 0);
}

// Several cases have a wrong type of the same parity as the table's kind, such as DO in a DI table
// or CI in an AI table. Telling analog from digital is therefore not enough; the type has to equal
// the kind.
const ForeignCase kForeignCases[] = {
    {"EvenTypeInDi", kKindDI, kChanTypeAI},     {"EvenTypeInDo", kKindDO, kChanTypeAO},
    {"OtherOddTypeInDi", kKindDI, kChanTypeDO}, {"OddTypeInAi", kKindAI, kChanTypeDI},
    {"CiTypeInAi", kKindAI, kChanTypeCI},       {"AiTypeInAo", kKindAO, kChanTypeAI},
    {"TypeBeyondKindsInAi", kKindAI, 7},        {"TypeBeyondKindsInDi", kKindDI, 201},
};
INSTANTIATE_TEST_SUITE_P(Cases, ScanForeignType, ::testing::ValuesIn(kForeignCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// End to end: the driver's hooks against hmp-sim. The runtime switches
// output 1 on and sets its voltage; the measured voltage raises the AI
// channel's high alarm, the deadband holds it and a lower set-point clears
// it.

class ScanCycleSimTest : public ScanCycleTest {
 protected:
  void SetUp() override {
    ScanCycleTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Build());
    // Port 0 lets the system choose a free one. The real number is read from the simulator after
    // it has started and goes into the device's settings before the link is opened.
    ASSERT_TRUE(sim_.Start({"--tcp", "127.0.0.1:0", "--model", "HMP4040"})) << sim_.error();
    auto* config = reinterpret_cast<DeviceConfigArea*>(scan_state.device->config_area);
    config->settings.connection = kConnectionEthernet;
    std::strcpy(config->settings.ip_address, "127.0.0.1");
    config->settings.tcp_port = sim_.port();
    ASSERT_EQ(scpi_OpenDevice(scan_state.device), 0) << errno;
    // Just the first channel of each kind is configured for the instrument, so the scan is limited
    // to it.
    for (int k = 0; k < kScanKinds; ++k) scan_bindings[k].count = 1;
    scan_bindings[kKindCI].data_segment = nullptr;  // the driver has no counters

    ChannelConfig& ai =
        Channel(kKindAI, 0,
                af::kHighAlarmEnable | af::kHighAlarmDeadbandEnable | af::kHighAlarmDriveCommon);
    ai.analog.high_alarm_limit = 20.0f;
    ai.analog.high_alarm_deadband = 15.0f;
    ai.analog.high_alarm_priority = 200;
    ai.analog.high_alarm_delay = 0;
    // Hw has to follow Channel, which clears the whole record and the hardware bytes with it.
    Hw(ai, kChanAnalogHwOffset, 0);                       // measured voltage
    Hw(Channel(kKindAO, 0, 0), kChanAnalogHwOffset, 0);   // voltage set-point
    Hw(Channel(kKindDO, 0, 0), kChanDigitalHwOffset, 0);  // output state
  }
  void TearDown() override {
    // Closes the link while the runtime database the device belongs to still exists.
    scpi_CloseDevice();
    ScanCycleTest::TearDown();
  }
  static void Hw(ChannelConfig& c, size_t offset, uint8_t type) {
    c.bytes[offset] = type;
    c.bytes[offset + 1] = 1;  // output 1
  }
  // What the runtime writes into the output tables.
  void SetPoint(float volts) {
    // Writes straight into the shared tables, which are also the working arrays of the outputs, so
    // the next scan picks the values up.
    views_[kKindAO].values[0] = volts;
    views_[kKindDO].status[0] |= kStatusState;
  }

  simtest::SimProcess sim_;
};

// Follows one voltage through the whole driver. Outputs are scanned before inputs, so a set-point
// written before a scan is measured in that same scan and one call is enough for each step.
TEST_F(ScanCycleSimTest, SetPointRaisesHoldsAndClearsAnAlarm) {
  SetPoint(25.0f);
  ASSERT_EQ(scan_Device(0), 0) << errno;
  EXPECT_EQ(Value(kKindAI, 0), 25.0f);
  EXPECT_EQ(Word(kKindAI, 0) & (kHighAlarm | kStatusAcknowledged | kStatusNoAck | kStatusBad),
            kHighAlarm | kStatusAcknowledged | kStatusNoAck);
  auto bytes = TakeRecordBytes();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0], ExpectedRecord("AI", 1, 0, 0x6438, Bits(25.0f)));

  // 17 is under the limit of 20 but above the deadband level of 15, so the alarm holds and no
  // record is sent.
  SetPoint(17.0f);
  ASSERT_EQ(scan_Device(0), 0) << errno;
  EXPECT_EQ(Value(kKindAI, 0), 17.0f);
  EXPECT_EQ(Word(kKindAI, 0) & kHighAlarm, kHighAlarm);
  EXPECT_TRUE(TakeRecordBytes().empty());

  // 12 is under the deadband level, so the alarm ends and takes its acknowledgement with it.
  SetPoint(12.0f);
  ASSERT_EQ(scan_Device(0), 0) << errno;
  EXPECT_EQ(Value(kKindAI, 0), 12.0f);
  EXPECT_EQ(Word(kKindAI, 0) & (kStatusAlarm | kStatusAcknowledged), 0u);
  EXPECT_EQ(Word(kKindAI, 0) & kStatusNoAck, kStatusNoAck);  // the runtime's to clear
  bytes = TakeRecordBytes();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0],
            ExpectedRecord("AI", 1, 0, kEventAlarmCleared | kEventFlagHigh | kEventFlagNumeric,
                           Bits(12.0f)));
}

// The instrument going away fails the scan with the link's error and
// publishes nothing of the kind that failed.
TEST_F(ScanCycleSimTest, LostInstrumentFailsTheScan) {
  // A first complete scan shows that the link works, so the failure below comes from stopping the
  // simulator.
  SetPoint(5.0f);
  ASSERT_EQ(scan_Device(0), 0) << errno;
  Table(kKindAI)->error_code = 9;
  sim_.Stop();
  SetPoint(6.0f);
  errno = 0;
  EXPECT_EQ(scan_Device(0), -1);
  // Which code is left depends on how the loss is noticed, so the test asks just for some error.
  EXPECT_NE(errno, 0);
  // AI is the last kind scanned, so its marker stays whichever kind met the failure.
  EXPECT_EQ(Table(kKindAI)->error_code, 9);
}

}  // namespace
