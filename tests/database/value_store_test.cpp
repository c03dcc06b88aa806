/*
 * Exercises the val_ reads and writes on a small runtime database that each test builds from
 * base(), often altered first. A write is judged by what it leaves behind: status words and values
 * in the shared table, alarm records in the "xalarms" mailslot, and wake codes in the mailslot of
 * a logger or of the table's owner. Taking from a mailslot empties it, so each check sees just
 * what was sent since the previous one. Channel numbers start at 1 throughout, while
 * configurations and values are held in arrays from 0.
 */
#include "database/value_store.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/alarm_events.h"
#include "database/channel_config_layout.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/wake_mailslot.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_security.h"
#include "support/mailslot_reader.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

using vtxtest::RtDevice;
using vtxtest::RtTable;
using vtxtest::RuntimeDb;
using vtxtest::RuntimeDbDescription;
using Bytes = std::vector<uint8_t>;
using Config = std::array<uint8_t, 216>;

constexpr uint32_t kOwnerPid = 3910001;  // the scanner of device tables D2, D3
constexpr uint32_t kLoggerPid = 3910002;

using Reader = vtxtest::MailslotReader;

// The fields of a record this suite looks at.
struct Record {
  // kind is the low three bits of flags. They stay in flags too, so a comparison of flags compares
  // the kind as well.
  uint32_t kind, flags;
  uint16_t channel, delay;
  float value;
};
// The fields are copied out by offset because a byte buffer promises no alignment. Bytes 0 and 1
// are not parsed; they hold the table's code. A record of the wrong size fails the test and comes
// back zeroed rather than being read past its end. EXPECT is used since ASSERT cannot return from
// a function with a result.
Record parse(const Bytes& b) {
  Record r{};
  EXPECT_EQ(b.size(), kEventRecordSize);
  if (b.size() != kEventRecordSize) return r;
  std::memcpy(&r.channel, &b[2], 2);
  std::memcpy(&r.delay, &b[4], 2);
  std::memcpy(&r.flags, &b[8], 4);
  std::memcpy(&r.value, &b[12], 4);
  // For example (7 << 7) | 0x10 | 0x8 | 4 is 0x39C, whose low three bits give 4,
  // kEventWarningRaised.
  r.kind = r.flags & 7;
  return r;
}

// The fields are set through the digital view and then copied out as raw bytes, the form in which
// the builder takes a configuration.
Config digital(uint32_t flags, uint8_t priority = 0, uint16_t delay = 0) {
  ChannelConfig c{};
  c.digital.type = kChanTypeDO;
  c.digital.flags = flags;
  c.digital.alarm_priority = priority;
  c.digital.alarm_delay = delay;
  Config out;
  std::memcpy(out.data(), c.bytes, out.size());
  return out;
}

// fill runs after type and flags are set and may change any field of the view. It is a plain
// function pointer, so a lambda passed here must capture nothing.
Config analog(uint32_t flags, void (*fill)(ChannelAnalogView&) = nullptr,
              uint8_t type = kChanTypeAO) {
  ChannelConfig c{};
  c.analog.type = type;
  c.analog.flags = flags;
  if (fill != nullptr) fill(c.analog);
  Config out;
  std::memcpy(out.data(), c.bytes, out.size());
  return out;
}

// configs[0] belongs to channel 1. The list may be shorter than the channel count, or empty, as
// some tests need.
RtTable table(const std::string& code, uint16_t channels, std::vector<Config> configs) {
  RtTable t;
  t.code = code;
  t.channels = channels;
  t.configs = std::move(configs);
  for (uint32_t c = 0; c < channels; ++c) t.event_marks.push_back({1, c});  // logger 0: all
  return t;
}

class ValueStore : public vtxtest::IsolatedTest {
 protected:
  // EV (mode 1: in no directory), D2 and D3 of a device (mode 0), HI of a
  // processor keeping history.
  RuntimeDbDescription base() {
    // Tests change this description by position: tables[0] is EV, tables[3] is HI, and configs[1]
    // is channel 2. New tables therefore go at the end.
    RuntimeDbDescription d;
    d.processors = {{"ALARM", "Alarms", "AL", 0, 1, 0, 3910010},
                    {"HIST", "History", "HI", 0, 1, 1, 3910011}};
    RtDevice dev;
    dev.print_name = "dev";
    dev.directory = "dev";
    dev.codes = {"", "", "D2", "D3", ""};
    dev.scanner_pid = kOwnerPid;
    d.devices = {dev};
    d.loggers = {{"log", 1, kLoggerPid}};
    // With both state flags set, writing 1 raises the alarm and starts the event, and writing 0
    // ends them.
    const uint32_t alarm_on = digital_flag::kEnable | digital_flag::kAlarmEnable |
                              digital_flag::kAlarmState | digital_flag::kEventEnable |
                              digital_flag::kEventState;
    // EV mixes DO, AO, DO and AI channels, so that one range can cross types. Its two DO channels
    // differ in delay, 0 and 3, which decides the bits an alarm is born with.
    d.tables = {
        table("EV", 4,
              {digital(alarm_on, 9, 0), analog(analog_flag::kEnable), digital(alarm_on, 9, 3),
               analog(analog_flag::kEnable, nullptr, kChanTypeAI)}),
        table("D2", 2, {analog(analog_flag::kEnable), analog(analog_flag::kEnable)}),
        table("D3", 2, {digital(alarm_on), digital(alarm_on)}),
        table("HI", 2, {analog(analog_flag::kEnable), analog(analog_flag::kEnable)}),
    };
    d.tables[3].channel_records = true;
    return d;
  }
  // The readers are open before the test writes anything, so whatever a write sends can be taken
  // afterwards.
  void build(const RuntimeDbDescription& d) {
    ASSERT_TRUE(db_.Build(d));
    alarms_.open("xalarms");
    logger_.open("qv_" + std::to_string(kLoggerPid) + ".slt");
  }
  // The table built by another process, so that this one holds none of its
  // mutexes.
  void build_elsewhere(const RuntimeDbDescription& d) {
    // The child's RuntimeDb is gone once the lambda returns, but its sections and mutexes remain
    // as files. This process has opened none of them yet, so a test can delete or replace one
    // before the first write looks for it. alarms_ and logger_ are not opened on this path.
    ASSERT_EQ(vtxtest::RunInChild([&] {
                RuntimeDb db;
                return db.Build(d) ? 0 : 1;
              }),
              0);
  }
  // Returns a reference into the shared table, so tests use it both to plant a status and to read
  // one, without taking the table's lock.
  uint32_t& status(const char* code, int channel) { return db_GetStatusWords(code)[channel - 1]; }
  // Like status(), this refers to shared memory: assigning to it plants a stored value without any
  // evaluation.
  float& value(const char* code, int channel) {
    DbValueTableView v{};
    EXPECT_EQ(db_CheckValueTable(db_GetDataSegment(code), &v), 0);
    return v.values[channel - 1];
  }
  // Empties the alarm mailslot and keeps the order of sending. A second call with no write in
  // between returns nothing.
  std::vector<Record> records() {
    std::vector<Record> out;
    for (const Bytes& b : alarms_.take()) out.push_back(parse(b));
    return out;
  }

  RuntimeDb db_;
  Reader alarms_, logger_;
};

TEST_F(ValueStore, DigitalAlarmIsEvaluatedByTheWriterInModeOne) {
  build(base());
  const uint32_t one = 1, zero = 0;
  ASSERT_EQ(val_WriteDigitalAs("EV", 1, 1, &one, "host", "ann"), 0);
  // The sum is 0x85F. 0x1 is the written state, 0x800 the alarm and 0x8 the event in force. 0x2
  // and 0x40 are set because this channel has no delay; channel 3, with a delay of 3, gets 0x800
  // without them.
  EXPECT_EQ(status("EV", 1), 0x1u | 0x800 | 0x4 | 0x2 | 0x40 | 0x8 | 0x10);
  std::vector<Record> r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, kEventAlarmRaised);
  EXPECT_EQ(r[0].channel, 1);
  EXPECT_EQ(r[0].delay, 0);
  EXPECT_EQ(r[0].value, 1.0f);
  EXPECT_EQ(r[0].flags, (9u << 7) | 0x10);  // high side, no drive common, not numeric
  // An event start arrives as 200001 and an event end as 199999, one above and one below 200000.
  EXPECT_EQ(logger_.codes(), std::vector<int32_t>{200001});

  // The same state again changes nothing; forced, it is evaluated again but
  // nothing is sent.
  ASSERT_EQ(val_WriteDigital("EV", 1, 1, &one), 0);
  ASSERT_EQ(val_ForceDigital("EV", 1, 1, &one), 0);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(logger_.codes().empty());

  ASSERT_EQ(val_WriteDigital("EV", 1, 1, &zero), 0);
  r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, kEventAlarmCleared);
  EXPECT_EQ(r[0].value, 0.0f);
  EXPECT_EQ(status("EV", 1) & (0x800 | 0x2 | 0x8 | 0x1), 0u);
  EXPECT_EQ(logger_.codes(), std::vector<int32_t>{199999});

  // With a delay the alarm is born unacknowledged.
  ASSERT_EQ(val_WriteDigital("EV", 3, 3, &one), 0);
  r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].delay, 3);
  EXPECT_EQ(status("EV", 3) & (0x800 | 0x2 | 0x40), 0x800u);
}

TEST_F(ValueStore, OwnerEvaluatesOtherModesAndIsWokenWith305) {
  build(base());
  Reader owner;
  owner.open("qv_" + std::to_string(kOwnerPid) + ".slt");
  // Planted bits show that the writer touches only the state bit in a table it does not evaluate:
  // 0x800 survives, and channel 1 gets no alarm bit although its configuration enables alarms.
  status("D3", 2) = 0x20 | 0x800;
  const uint32_t states[] = {1, 1};
  ASSERT_EQ(val_WriteDigital("D3", 1, 2, states), 0);
  EXPECT_EQ(status("D3", 1), 0x1u);
  EXPECT_EQ(status("D3", 2), 0x20u | 0x800 | 0x1);
  // One write of two channels wakes the owner once, not once a channel.
  EXPECT_EQ(owner.codes(), std::vector<int32_t>{kWakeValuesWritten});

  const float v = 12.5f;
  ASSERT_EQ(val_WriteAnalog("D2", 2, 2, &v), 0);
  EXPECT_EQ(value("D2", 2), 12.5f);
  EXPECT_EQ(status("D2", 2), 0u);
  EXPECT_EQ(owner.codes(), std::vector<int32_t>{kWakeValuesWritten});

  // The older write stores without waking the owner.
  const float w = 7.0f;
  ASSERT_EQ(val_PutAnalogValues("D2", 1, 1, &w), 0);
  EXPECT_EQ(value("D2", 1), 7.0f);
  EXPECT_TRUE(owner.codes().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(ValueStore, RangesAndMalformedTablesAreRefused) {
  RuntimeDbDescription d = base();
  d.tables.push_back(table("SH", 4, {}));  // its configuration cut short below
  d.tables.push_back(table("WD", 2, {}));
  d.tables.push_back(table("NC", 2, {}));  // no configuration at all
  // Built in a child so that the sections can be removed and replaced below before this process
  // has opened them.
  build_elsewhere(d);
  namespace fs = std::filesystem;
  const fs::path sections = fs::path(env_.object_dir()) / "section/Global";
  ASSERT_TRUE(fs::remove(sections / "qv_NC_conf"));
  ASSERT_TRUE(fs::remove(sections / "qv_SH_conf"));
  // Room for three configurations where the table has four channels. Channel 1 would fit, yet its
  // write is refused too: the size is judged for the whole table.
  ASSERT_NE(shm_CreateDatabase("qv_SH_conf", 216 * 3), nullptr);
  db_GetValueTable("WD")->bytes_per_channel = 4;

  const uint32_t words[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const float floats[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  uint32_t out[8];
  struct Case {
    const char* code;
    int first, last;
    bool range;  // refused by the range check: errno untouched
  };
  // EV has channels 1 to 4, so its rows try a first channel below 1, a last one above 4 and a
  // reversed range. The other rows have a valid range or no table at all, and fail later, where
  // errno may change.
  const Case cases[] = {
      {"EV", 0, 1, true},  {"EV", 1, 5, true},  {"EV", 3, 2, true},
      {"EV", 0, 0, true},  {"EV", 5, 5, true},  {"SH", 1, 1, false},
      {"WD", 1, 1, false}, {"NC", 1, 1, false}, {"ZZ", 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.first) + ".." +
                 std::to_string(c.last));
    // 4321 is a marker. If it survives, the range was refused before anything that sets errno was
    // called.
    errno = 4321;
    EXPECT_EQ(val_WriteDigital(c.code, c.first, c.last, words), -1);
    if (c.range) {
      EXPECT_EQ(errno, 4321);
    }
    errno = 4321;
    EXPECT_EQ(val_WriteAnalog(c.code, c.first, c.last, floats), -1);
    if (c.range) {
      EXPECT_EQ(errno, 4321);
    }
    EXPECT_EQ(val_PutAnalogValues(c.code, c.first, c.last, floats), -1);
    // Only EV's rows, all of them bad ranges, are tried with the read.
    if (c.code[0] == 'E') {
      errno = 4321;
      EXPECT_EQ(val_GetRawValues(c.code, c.first, c.last, out), -1);
      EXPECT_EQ(errno, 4321);
    }
  }
  // A configuration made after a refused write is found by the next one.
  ASSERT_NE(shm_CreateDatabase("qv_NC_conf", 216 * 2), nullptr);
  EXPECT_EQ(val_WriteDigital("NC", 1, 1, words), 0);
  // NC is included although its last write returned 0: nothing has been filled into its new
  // configuration, so the accepted write changes no channel.
  for (const char* code : {"EV", "SH", "WD", "NC"})
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(status(code, c), 0u) << code;
}

TEST_F(ValueStore, RawValuesAreCopiedUnchanged) {
  build(base());
  value("EV", 3) = 1.5f;
  value("EV", 4) = -2.0f;
  uint32_t out[2] = {0, 0};
  // A reversed range, 3 to 2, is refused for reads as well.
  EXPECT_EQ(val_GetRawValues("EV", 3, 2, out), -1);
  ASSERT_EQ(val_GetRawValues("EV", 3, 3, out), 0);
  // The read hands out the bits of the float in a 32-bit word, so they are copied back into a
  // float instead of being converted as a number.
  float f;
  std::memcpy(&f, &out[0], 4);
  EXPECT_EQ(f, 1.5f);
  // A range of 3 to 3 fills one word; the second must stay as it was.
  EXPECT_EQ(out[1], 0u);
  ASSERT_EQ(val_GetRawValues("EV", 3, 4, out), 0);
  std::memcpy(&f, &out[1], 4);
  EXPECT_EQ(f, -2.0f);
}

TEST_F(ValueStore, SignificantChangeAgainstTheStoredValue) {
  RuntimeDbDescription d = base();
  // The write under test uses the size of the threshold, so -5 acts as 5 in both directions. From
  // 95 to 100 is a change of 5 and counts, to 99.9 is 4.9 and does not, and from 100 to 94 is 6
  // and counts.
  d.tables[0].configs[1] = analog(analog_flag::kEnable | analog_flag::kSigChangeEnable,
                                  [](ChannelAnalogView& c) { c.sig_change_value = -5.0f; });
  build(d);
  struct Case {
    float stored, written;
    bool sig;
  };
  for (const Case& c :
       {Case{95.0f, 100.0f, true}, Case{95.0f, 99.9f, false}, Case{100.0f, 94.0f, true}}) {
    SCOPED_TRACE(c.written);
    // The comparison is with the value in the table, so each case plants its own starting point.
    value("EV", 2) = c.stored;
    ASSERT_EQ(val_WriteAnalog("EV", 2, 2, &c.written), 0);
    // The second case starts with 0x1 still set by the first, so it also shows that an
    // insignificant write clears the bit.
    EXPECT_EQ((status("EV", 2) & 0x1) != 0, c.sig);
    EXPECT_EQ(status("EV", 2) & 0x80, 0x80u);
    EXPECT_EQ(value("EV", 2), c.written);
    // 0x80030D40 is 200000 (0x30D40) with the top bit set: a significant change with no event
    // started or ended. It exceeds the positive int32_t range, hence the cast.
    EXPECT_EQ(logger_.codes(), c.sig ? std::vector<int32_t>{static_cast<int32_t>(0x80030D40u)}
                                     : std::vector<int32_t>{});
  }
  // The older write takes the threshold as stored: -5 makes every write a
  // significant change.
  value("EV", 2) = 95.0f;
  const float same = 95.0f;
  ASSERT_EQ(val_PutAnalogValues("EV", 2, 2, &same), 0);
  EXPECT_EQ(status("EV", 2) & 0x1, 0x1u);
}

// Only the high alarm and high warning can react to the values written; the other limits lie far
// outside them. The two priorities differ, 7 and 2, so a record that took the low side's would be
// noticed.
void alarm_limits(ChannelAnalogView& c) {
  c.high_alarm_limit = 100.0f;
  c.high_alarm_deadband = 90.0f;  // a level: held down to 90
  c.high_alarm_delay = 5;
  c.high_alarm_priority = 7;
  c.low_alarm_priority = 2;
  c.high_warning_limit = 80.0f;
  c.low_alarm_limit = -1000.0f;
  c.low_warning_limit = -1000.0f;
  c.high_event_limit = 1000.0f;
  c.low_event_limit = -1000.0f;
}

TEST_F(ValueStore, AnalogWarningsAndAlarmsWithTheirDeadband) {
  RuntimeDbDescription d = base();
  d.tables[0].configs[1] =
      analog(analog_flag::kEnable | analog_flag::kHighAlarmEnable |
                 analog_flag::kHighAlarmDeadbandEnable | analog_flag::kHighAlarmDriveCommon |
                 analog_flag::kHighWarningEnable | analog_flag::kEventEnable,
             alarm_limits);
  build(d);
  struct Step {
    float v;
    std::vector<uint32_t> kinds;  // records sent, in order
    uint32_t bits;                // of 0x800 | 0x600 | 0x4 | 0x2 | 0x40
  };
  // The order matters, as each step starts from the status the last one left. 85 passes the
  // warning limit of 80 and 105 the alarm limit of 100. 95 is below 100 but not below 90, so the
  // alarm holds. 85 ends the alarm but not the warning, and 50 ends both. The side bits 0x4 and
  // 0x200 remain after the clearing.
  const Step steps[] = {
      {85.0f, {kEventWarningRaised}, 0x600},
      {105.0f, {kEventAlarmRaised}, 0x600 | 0x800 | 0x4},
      {95.0f, {}, 0x600 | 0x800 | 0x4},  // held by the deadband
      {85.0f, {kEventAlarmCleared}, 0x600 | 0x4},
      {50.0f, {kEventWarningCleared}, 0x200 | 0x4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.v);
    ASSERT_EQ(val_WriteAnalog("EV", 2, 2, &s.v), 0);
    const std::vector<Record> r = records();
    ASSERT_EQ(r.size(), s.kinds.size());
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].kind, s.kinds[i]);
      EXPECT_EQ(r[i].value, s.v);
      EXPECT_EQ(r[i].channel, 2);
      if (r[i].kind == kEventAlarmRaised) {
        EXPECT_EQ(r[i].delay, 5);
        // Priority 7 sits from bit 7 up, 0x20 comes from kHighAlarmDriveCommon, and the low three
        // bits are 0 for a raised alarm.
        EXPECT_EQ(r[i].flags, (7u << 7) | 0x20 | 0x10 | 0x8);
      }
      if (r[i].kind == kEventWarningRaised) {
        // A warning carries the high alarm's priority but not its drive common bit, 0x20.
        EXPECT_EQ(r[i].flags, (7u << 7) | 0x10 | 0x8 | 4);
      }
    }
    EXPECT_EQ(status("EV", 2) & (0x800 | 0x600 | 0x4 | 0x2 | 0x40), s.bits);
  }
  EXPECT_TRUE(logger_.codes().empty());  // no events: the limits lie far out
}

// A channel without limits (Enable alone, as the statistics' counters) keeps
// the runtime's bits and the sides, and loses what only limits set; what an
// earlier configuration raised on it is still cleared, sent and counted.
TEST_F(ValueStore, ChannelWithoutLimitsKeepsItsSidesAndClearsWhatWasRaised) {
  struct Case {
    const char* name;
    uint32_t before, after;
    std::vector<uint32_t> kinds;  // records sent
    std::vector<int32_t> codes;   // to the logger
  };
  // In each row 0x80 is gained and the side bits 0x4, 0x10 and 0x200 are kept. The first row loses
  // 0x20 and 0x1 silently, while an alarm, warning or event found in force is ended with its
  // record or code.
  const Case cases[] = {
      {"bad, sides, significant change", 0x1000 | 0x200 | 0x20 | 0x10 | 0x4 | 0x1,
       0x1000 | 0x200 | 0x80 | 0x10 | 0x4, {}, {}},
      {"alarm raised", 0x800 | 0x40 | 0x4 | 0x2, 0x80 | 0x4, {kEventAlarmCleared}, {}},
      {"warning raised", 0x400 | 0x200, 0x200 | 0x80, {kEventWarningCleared}, {}},
      {"event on", 0x10 | 0x8, 0x80 | 0x10, {}, {199999}},
  };
  build(base());
  float v = 1.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status("EV", 2) = c.before;
    // The value moves on each round, so the value check cannot pass on what the previous case
    // stored.
    v += 1.0f;
    ASSERT_EQ(val_ForceAnalog("EV", 2, 2, &v), 0);
    EXPECT_EQ(status("EV", 2), c.after);
    EXPECT_EQ(value("EV", 2), v);
    std::vector<uint32_t> kinds;
    for (const Record& r : records()) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(logger_.codes(), c.codes);
  }
}

TEST_F(ValueStore, ChannelsOfAnotherTypeAreLeftAlone) {
  build(base());
  status("EV", 4) = 0x1000;
  value("EV", 4) = 3.0f;
  const float v[4] = {9, 9, 9, 9};
  // Even a forced write skips channels that are not AO, and still returns 0.
  ASSERT_EQ(val_ForceAnalog("EV", 1, 4, v), 0);
  EXPECT_EQ(value("EV", 1), 0.0f);  // DO
  EXPECT_EQ(value("EV", 2), 9.0f);  // AO
  EXPECT_EQ(value("EV", 4), 3.0f);  // AI
  EXPECT_EQ(status("EV", 4), 0x1000u);
  // The same range from the digital side: the AO and AI channels are now the ones passed over.
  const uint32_t states[4] = {1, 1, 1, 1};
  ASSERT_EQ(val_WriteDigital("EV", 1, 4, states), 0);
  EXPECT_EQ(status("EV", 2) & 0x1, 0u);
  EXPECT_EQ(status("EV", 4), 0x1000u);
}

TEST_F(ValueStore, HistoryRecordsOnlyWhereTheyExist) {
  RuntimeDbDescription d = base();
  // NR is set up like HI's processor, but its table is not given channel records.
  d.processors.push_back({"NOREC", "No records", "NR", 0, 1, 1, 3910012});
  d.tables.push_back(table("NR", 2, {analog(analog_flag::kEnable)}));
  build(d);
  const float v = 42.0f;
  ASSERT_EQ(val_WriteAnalog("HI", 2, 2, &v), 0);
  DbValueTableView view{};
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("HI"), &view), 0);
  ASSERT_NE(view.channel_records, nullptr);
  // Channel 2's record starts one record size in, since records are counted from 0.
  const uint8_t* rec = view.channel_records + kDbChannelRecordSize;
  uint16_t word;
  float stored;
  std::memcpy(&word, rec, 2);
  std::memcpy(&stored, rec + 8, 4);
  EXPECT_EQ(word, 4);
  EXPECT_EQ(stored, 42.0f);
  uint16_t first_word;
  std::memcpy(&first_word, view.channel_records, 2);
  EXPECT_EQ(first_word, 0);  // channel 1 was not written

  // A table without channel records must still take the value.
  ASSERT_EQ(val_WriteAnalog("NR", 1, 1, &v), 0);
  EXPECT_EQ(value("NR", 1), 42.0f);
}

TEST_F(ValueStore, NotifyOthersPassesOverTheOwnProcess) {
  build(base());
  void* seg = db_GetDataSegment("EV");
  // The first 32-bit signal slot is free: a signal counts it pending, the
  // form that skips this process (and free entries) does not.
  const uint32_t pending_at = shm_Load32(seg, kOffSlotTable) + kNtSlots16Bytes + 6;
  auto pending = [&] { return shm_Load16(seg, pending_at); };
  // Neighbouring writes to channel 2 use different values, so each is a real change.
  const float v[] = {1.0f, 2.0f, 3.0f};
  const uint32_t one = 1;

  // The setting stays until it is changed, so it is switched back below. The pending count is
  // never reset, and reads 0, 0, 1, 2 and 2 after the five writes.
  val_SetAnalogNotifyOthers(1);
  ASSERT_EQ(val_WriteAnalog("EV", 2, 2, &v[0]), 0);
  EXPECT_EQ(pending(), 0);
  ASSERT_EQ(val_PutAnalogValues("EV", 2, 2, &v[1]), 0);
  EXPECT_EQ(pending(), 0);
  ASSERT_EQ(val_WriteDigital("EV", 1, 1, &one), 0);  // the digital switch is its own
  EXPECT_EQ(pending(), 1);

  val_SetAnalogNotifyOthers(0);
  ASSERT_EQ(val_WriteAnalog("EV", 2, 2, &v[2]), 0);
  EXPECT_EQ(pending(), 2);
  ASSERT_EQ(val_PutAnalogValues("EV", 2, 2, &v[0]), 0);  // always skips
  EXPECT_EQ(pending(), 2);
}

// Other processes change the event bitmaps under the event segment's lock,
// and the runtime's loggers may rely on every batch holding it: a write the
// writer evaluates waits for that lock, also one that counts nothing.
TEST_F(ValueStore, EvaluatedWriteWaitsForTheEventSegmentLock) {
  build(base());
  void* seg = db_GetDataSegment("EV");
  void* event = db_GetEventSegment("EV");
  ASSERT_NE(event, nullptr);
  // Held by this thread, so the write has to run on another one to be seen waiting.
  ASSERT_EQ(shm_Lock(event), 0);
  const float v = 7.0f;  // an enabled AO channel without limits
  std::atomic<bool> done{false};
  // Starts at 1, which is neither success nor the -1 of a failed write.
  std::atomic<int> rc{1};
  std::thread writer([&] {
    rc = val_WriteAnalog("EV", 2, 2, &v);
    done = true;
  });
  // Inside the write once its update is pending, under the table's lock.
  while (!done && shm_Load16(seg, kOffPendingUpdates) == 0) std::this_thread::yield();
  EXPECT_FALSE(done);
  // The value is still the old one, so the event lock is taken before anything is stored.
  EXPECT_EQ(value("EV", 2), 0.0f);
  // The lock must be released before the join, or the writer would wait for it forever.
  ASSERT_EQ(shm_Unlock(event), 0);
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(value("EV", 2), 7.0f);
  // No owner and a depth of 0 show that the writer gave back every level of the lock it took.
  EXPECT_EQ(shm_Load16(event, kOffLockOwner), 0);
  EXPECT_EQ(shm_Load32(event, kOffLockDepth), 0u);
}

// Records go out only through a batch the write opened: with another one
// open they are dropped, the write's own locks are all given back and the
// other batch closes as it would have.
TEST_F(ValueStore, WriteWhileAnotherBatchIsOpenSendsNothingAndUnlocks) {
  build(base());
  void* event = db_GetEventSegment("EV");
  ASSERT_NE(event, nullptr);
  // The open batch belongs to another table, D3.
  ASSERT_EQ(alarm_BeginBatch(db_GetValueTable("D3")), 0);
  const uint32_t one = 1;
  ASSERT_EQ(val_WriteDigital("EV", 1, 1, &one), 0);
  // The state and the alarm bit are stored all the same; only the sending is lost.
  EXPECT_EQ(status("EV", 1) & 0x801, 0x801u);
  EXPECT_EQ(shm_Load16(event, kOffLockOwner), 0);
  EXPECT_EQ(shm_Load32(event, kOffLockDepth), 0u);
  // A result of 0 shows that the write did not close a batch it had not opened. The mailslots are
  // read after this, so anything held back until the batch closed would show up too.
  EXPECT_EQ(alarm_EndBatch(), 0);
  EXPECT_TRUE(alarms_.take().empty());
  EXPECT_TRUE(logger_.codes().empty());
}

TEST_F(ValueStore, UnlockableTableIsNotWritten) {
  build_elsewhere(base());
  namespace fs = std::filesystem;
  // Without its mutex the table cannot be locked, and reads are refused just as writes are. The
  // final checks look at the shared memory directly, which needs no lock.
  ASSERT_TRUE(fs::remove(fs::path(env_.object_dir()) / "mutex/Global/Global/qv_EV.mut"));
  const uint32_t one = 1;
  const float v = 5.0f;
  EXPECT_EQ(val_WriteDigital("EV", 1, 1, &one), -1);
  EXPECT_EQ(val_WriteAnalog("EV", 2, 2, &v), -1);
  EXPECT_EQ(val_PutAnalogValues("EV", 2, 2, &v), -1);
  uint32_t out;
  EXPECT_EQ(val_GetRawValues("EV", 2, 2, &out), -1);
  EXPECT_EQ(status("EV", 1), 0u);
  EXPECT_EQ(value("EV", 2), 0.0f);
}

TEST_F(ValueStore, MissingEventSegmentStillWritesValues) {
  build_elsewhere(base());
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::remove(fs::path(env_.object_dir()) / "section/Global/qv_EV_event"));
  // build_elsewhere() opens no readers, so this test needs its own.
  Reader alarms;
  alarms.open("xalarms");
  const uint32_t one = 1;
  ASSERT_EQ(val_WriteDigital("EV", 1, 1, &one), 0);
  EXPECT_EQ(status("EV", 1) & 0x801, 0x801u);
  EXPECT_TRUE(alarms.take().empty());
  // No batch was left open by the failed one.
  EXPECT_EQ(alarm_EndBatch(), -1);
}

// A writer keeps what it found of the tables it writes, for a few of them;
// with more, each write still reaches its own table, batch and records.
TEST_F(ValueStore, ManyTablesEachWrittenWithItsOwnSegments) {
  RuntimeDbDescription d = base();
  const Config high_alarm =
      analog(analog_flag::kEnable | analog_flag::kHighAlarmEnable, [](ChannelAnalogView& c) {
        c.high_alarm_limit = 100.0f;
        c.low_alarm_limit = -100.0f;
      });
  std::vector<std::string> codes;
  // Twelve tables, T0 to TB.
  for (char c : std::string("0123456789AB")) codes.push_back(std::string("T") + c);
  for (const std::string& code : codes) d.tables.push_back(table(code, 1, {high_alarm}));
  build(d);
  // Even rounds write 150 to 161, above the limit of 100, and odd rounds 50 to 61, below it, so
  // every write raises or clears one alarm. All tables are written before any is checked, and each
  // has its own value, so a write landing in the wrong table would show.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < codes.size(); ++i) {
      const float v = (round % 2 == 0 ? 150.0f : 50.0f) + static_cast<float>(i);
      ASSERT_EQ(val_WriteAnalog(codes[i].c_str(), 1, 1, &v), 0) << codes[i];
    }
    for (size_t i = 0; i < codes.size(); ++i) {
      const float v = (round % 2 == 0 ? 150.0f : 50.0f) + static_cast<float>(i);
      EXPECT_EQ(value(codes[i].c_str(), 1), v) << codes[i];
      EXPECT_EQ(status(codes[i].c_str(), 1) & 0x800, round % 2 == 0 ? 0x800u : 0u) << codes[i];
    }
    // One record a table, raised or cleared, carrying its code.
    const std::vector<Bytes> sent = alarms_.take();
    ASSERT_EQ(sent.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      // The first two bytes of a record are the table's code, and records come in the order of the
      // writes.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[i].data()), 2), codes[i]);
      EXPECT_EQ(parse(sent[i]).kind, round % 2 == 0 ? kEventAlarmRaised : kEventAlarmCleared);
    }
  }
}

TEST_F(ValueStore, OlderWriteCountsEventStartsAndEnds) {
  RuntimeDbDescription d = base();
  d.tables[0].configs[1] =
      analog(analog_flag::kEnable | analog_flag::kEventEnable, [](ChannelAnalogView& c) {
        c.high_event_limit = 10.0f;
        c.low_event_limit = -10.0f;
        c.high_alarm_limit = 1000.0f;
        c.low_alarm_limit = -1000.0f;
      });
  build(d);
  struct Step {
    float v;
    std::vector<int32_t> codes;
  };
  // 20 is above the high limit of 10 and starts an event. Going straight to -20 crosses to the low
  // side with the event still on, so nothing is counted. 0 ends it, and a second 0 has nothing
  // left to end.
  const Step steps[] = {{20.0f, {200001}}, {-20.0f, {}}, {0.0f, {199999}}, {0.0f, {}}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.v);
    ASSERT_EQ(val_PutAnalogValues("EV", 2, 2, &s.v), 0);
    EXPECT_EQ(logger_.codes(), s.codes);
    EXPECT_EQ(value("EV", 2), s.v);
  }
}

}  // namespace
