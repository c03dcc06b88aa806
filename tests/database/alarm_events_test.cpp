#include "database/alarm_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "platform/os_security.h"
#include "support/mailslot_reader.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

using vtxtest::RtLogger;
using vtxtest::RtProcessor;
using vtxtest::RtTable;
using vtxtest::RuntimeDb;
using vtxtest::RuntimeDbDescription;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoggerPid0 = 3900001;  // no real process: only their mailslots exist
constexpr uint32_t kLoggerPid1 = 3900002;
constexpr uint32_t kLoggerPid2 = 3900003;

using Reader = vtxtest::MailslotReader;

std::string wake_slot(uint32_t pid) { return "qv_" + std::to_string(pid) + ".slt"; }

// What a record should hold, written field by field into 296 zero bytes.
struct Expect {
  const char* code;
  uint16_t channel;
  uint16_t delay;
  uint32_t flags;
  uint32_t value;
  std::string computer, user, text;
  uint32_t flag;

  // Offsets not written here, such as bytes 6 and 7, must be zero in the real record too, because
  // the tests compare all 296 bytes. The strings are copied without a terminator and rely on the
  // zero fill, so they must be shorter than their fields.
  Bytes bytes() const {
    Bytes b(kEventRecordSize, 0);
    std::memcpy(&b[0], code, 2);
    std::memcpy(&b[2], &channel, 2);
    std::memcpy(&b[4], &delay, 2);
    std::memcpy(&b[8], &flags, 4);
    std::memcpy(&b[12], &value, 4);
    std::memcpy(&b[16], computer.data(), computer.size());
    std::memcpy(&b[32], user.data(), user.size());
    std::memcpy(&b[65], text.data(), text.size());
    std::memcpy(&b[292], &flag, 4);
    return b;
  }
};

// Copies the representation rather than converting the number: 2.5f becomes 0x40200000, not 2. The
// record's value field holds these raw bits.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

class Alarms : public vtxtest::IsolatedTest {
 protected:
  // ALARM and DERIVED running; table AB of 12 channels (stride 1); three
  // loggers, the third disabled.
  RuntimeDbDescription base() {
    RuntimeDbDescription d;
    d.processors = {{"ALARM", "Alarms", "AL", 0, 1, 0, 3800001},
                    {"DERIVED", "Derived", "DV", 0, 1, 0, 3800002}};
    d.loggers = {{"log0", 1, kLoggerPid0}, {"log1", 1, kLoggerPid1}, {"log2", 0, kLoggerPid2}};
    RtTable t;
    t.code = "AB";
    t.channels = 12;
    // Channel 10 of logger 0 is bit 0x20 of data byte 2, the first byte of
    // logger 1's bitmap too.
    t.event_marks = {{1, 10}, {1, 3}, {2, 3}, {3, 3}, {0, 5}};
    // The first number picks the bitmap: 0 is DERIVED, 1 + n is logger n. A channel's bit lies at
    // byte bitmap * stride + channel / 8, mask 0x80 >> (channel % 8). For {1, 10} that is byte 1 +
    // 1 = 2 and mask 0x80 >> 2 = 0x20.
    d.tables = {t};
    return d;
  }
  void build(const RuntimeDbDescription& d) { ASSERT_TRUE(db_.Build(d)); }
  const ValueTable* table(const char* code = "AB") { return db_GetValueTable(code); }
  ProcessorRecord* processor(const char* name) { return db_FindProcessor(name); }

  RuntimeDb db_;
};

TEST_F(Alarms, RecordsAsTheAlarmProcessorReadsThem) {
  build(base());
  Reader alarms;
  alarms.open("xalarms");
  ASSERT_EQ(alarm_BeginBatch(table()), 0);

  // Each string is longer than its field. Computer runs from 16 to 31, user from 32 to 64 and text
  // from 65 to 291, which leaves 15, 32 and 226 characters once a terminating zero is kept.
  const std::string long_host(20, 'h'), long_user(40, 'u'), long_text(300, 't');
  const float v = 2.5f;
  struct Case {
    const char* what;
    std::function<void()> send;
    Expect expect;
  };
  const Case cases[] = {
      {"alarm raised, bad, high, numeric, drive common",
       [&] {
         // Channel 4 is stored counting from 1, as 5, and status bit 0x20 adds 0x8000 to it. The
         // flags are 200 << 7 = 0x6400, plus 0x20 for the drive-common argument and 0x18 for the
         // high and numeric status, giving 0x6438.
         const uint32_t s = 0x80 | 0x20 | 0x4;
         EXPECT_EQ(alarm_SendAlarmRaised(4, &s, 1, 200, 7, "HOST", "bob", &v), 0);
       },
       {"AB", 5 | 0x8000, 7, 0x6438, bits(v), "HOST", "bob", "", 0}},
      {"alarm cleared without a value",
       [&] {
         // A null value pointer is stored as 0x7FFFFFFF, so the receiver can tell it from a real
         // zero. The kind is in the low flag bits: 0 alarm raised, 1 alarm cleared, 4 warning
         // raised, 5 warning cleared.
         const uint32_t s = 0x20;
         EXPECT_EQ(alarm_SendAlarmCleared(0, &s, "HOST", "bob", nullptr), 0);
       },
       {"AB", 1 | 0x8000, 0, 1, 0x7FFFFFFF, "HOST", "bob", "", 0}},
      {"warning raised on a bad channel has no bad bit",
       [&] {
         // The flags are 3 << 7 = 0x180, plus 0x18 for high and numeric and 4 for the kind, giving
         // 0x19C. The channel stays a plain 12 although 0x20 is set, unlike in the alarm records.
         const uint32_t s = 0x200 | 0x80 | 0x20 | 0x4;
         EXPECT_EQ(alarm_SendWarningRaised(11, &s, 3, "HOST", "bob", &v), 0);
       },
       {"AB", 12, 0, 0x19C, bits(v), "HOST", "bob", "", 0}},
      {"warning cleared, high side from 0x200 only",
       [&] {
         const uint32_t s = 0x200;
         EXPECT_EQ(alarm_SendWarningCleared(2, &s, "HOST", "bob", nullptr), 0);
       },
       {"AB", 3, 0, 5 | 0x10, 0x7FFFFFFF, "HOST", "bob", "", 0}},
      {"alarm cleared ignores drive-common and priority bits of the status",
       [&] {
         // Every status bit except the bad one is set, so a bit copied straight from the status
         // into the flags would show up here. Just high, numeric and the kind may remain.
         const uint32_t s = 0xFFFFFFFF & ~0x20u;
         EXPECT_EQ(alarm_SendAlarmCleared(1, &s, "", "", &v), 0);
       },
       {"AB", 2, 0, 1 | 0x8 | 0x10, bits(v), "", "", "", 0}},
      {"names and text are cut to their fields",
       [&] { alarm_SendKind2("XY", 77, long_host.c_str(), long_user.c_str(), long_text.c_str()); },
       {"XY", 77, 0, 2, 0, std::string(15, 'h'), std::string(32, 'u'), std::string(226, 't'), 0}},
      {"kind 3", [&] { alarm_SendKind3("HOST", "bob"); }, {"  ", 0, 0, 3, 0, "HOST", "bob", "", 0}},
      {"kind 6",
       [&] { EXPECT_EQ(alarm_SendKind6("CD", 9, "HOST", "bob"), 0); },
       {"CD", 9, 0, 6, 0, "HOST", "bob", "", 0}},
      {"kind 7",
       [&] { EXPECT_EQ(alarm_SendKind7("EF", 65535, "HOST", "bob"), 0); },
       {"EF", 65535, 0, 7, 0, "HOST", "bob", "", 0}},
      {"flagged alarm: the channel number as given, numeric bit only",
       [&] {
         // Channel 300 is beyond the 12 of the table and still goes out, because this call neither
         // adds 1 nor checks the range. The bad and high status bits leave no trace; the final
         // field of the record is 1 instead.
         const uint32_t s = 0x80 | 0x20 | 0x4;
         EXPECT_EQ(alarm_SendFlaggedAlarm(300, &s, "HOST", "bob", &v), 0);
       },
       {"AB", 300, 0, 0x8, bits(v), "HOST", "bob", "", 1}},
      {"flagged alarm without a value",
       [&] {
         const uint32_t s = 0;
         EXPECT_EQ(alarm_SendFlaggedAlarm(1, &s, "HOST", "bob", nullptr), 0);
       },
       {"AB", 1, 0, 0, 0x7FFFFFFF, "HOST", "bob", "", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    // Draining the slot after each case, with the batch still open, ties one record to one call
    // and shows that records are not held back until the batch ends.
    const std::vector<Bytes> got = alarms.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.expect.bytes());
  }
  EXPECT_EQ(alarm_EndBatch(), 0);
}

TEST_F(Alarms, LocalWrappersCarryThisProcessIdentityAndNoValue) {
  build(base());
  Reader alarms;
  alarms.open("xalarms");
  // The sizes match the computer and user fields of the record, terminator included, so the
  // identity can be compared without being cut.
  char computer[16], user[33];
  alarm_GetOwnIdentity(computer, user);
  ASSERT_NE(computer[0], '\0');
  ASSERT_NE(user[0], '\0');
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  const uint32_t s = 0x80 | 0x4;
  EXPECT_EQ(alarm_SendAlarmRaisedLocalNoDelay(0, &s, 0, 9), 0);
  const std::vector<Bytes> got = alarms.take();
  ASSERT_EQ(got.size(), 1u);
  // The flags are 9 << 7 = 0x480 plus 0x18 for the high and numeric status, 0x498 in all. The
  // delay at offset 4 stays 0, as this wrapper takes none.
  EXPECT_EQ(got[0],
            (Expect{"AB", 1, 0, (9u << 7) | 0x18, 0x7FFFFFFF, computer, user, "", 0}.bytes()));
  EXPECT_EQ(alarm_EndBatch(), 0);
}

TEST_F(Alarms, LoggersAreWokenOncePerBatchWithTheirCounts) {
  build(base());
  Reader log0, log1, log2;
  log0.open(wake_slot(kLoggerPid0));
  log1.open(wake_slot(kLoggerPid1));
  log2.open(wake_slot(kLoggerPid2));

  // Channel 3 feeds all three loggers, 10 only logger 0 (whose bit also
  // lies in logger 1's first byte, unread for channel 10 there).
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_CountEventStart(10), 0);
  EXPECT_EQ(alarm_CountEventEnd(3), 0);
  EXPECT_EQ(alarm_CountEventEnd(10), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  // The code is 200000 plus event starts minus event ends. Logger 0 saw one start and two ends,
  // 200000 + 1 - 2 = 199999; logger 1 saw the single end of channel 3 and arrives at the same
  // number.
  EXPECT_EQ(log0.codes(), std::vector<int32_t>{199999});
  EXPECT_EQ(log1.codes(), std::vector<int32_t>{199999});
  EXPECT_TRUE(log2.codes().empty());  // disabled

  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_CountEventStart(10), 0);
  EXPECT_EQ(alarm_CountEventEnd(10), 0);
  EXPECT_EQ(alarm_CountEventEnd(3), 0);
  EXPECT_EQ(alarm_CountSigChange(10), 0);
  EXPECT_EQ(alarm_CountSigChange(10), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  // 199999 is 0x30D3F, and a significant change sets bit 31 on top of it. The two changes counted
  // for channel 10 leave the low part alone, so the net of starts and ends can still be read from
  // it.
  EXPECT_EQ(log0.codes(), std::vector<int32_t>{static_cast<int32_t>(0x80030D3Fu)});
  EXPECT_EQ(log1.codes(), std::vector<int32_t>{199999});

  // Significant change alone: exactly the base with bit 31; nothing counted
  // for logger 1, which gets nothing.
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_CountSigChange(10), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  EXPECT_EQ(log0.codes(), std::vector<int32_t>{static_cast<int32_t>(0x80030D40u)});
  EXPECT_TRUE(log1.codes().empty());

  // The disabled logger's counts were cleared all the same.
  db_GetLogger(2)->enabled = 1;
  // Logger 2 was charged with the ends of channel 3 in the first two batches while disabled. An
  // empty batch after enabling it would send those counts if they had survived.
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  EXPECT_TRUE(log2.codes().empty());
  EXPECT_TRUE(log0.codes().empty());
}

TEST_F(Alarms, DerivedIsToldOncePerBatchOfItsChannels) {
  build(base());
  Reader derived;
  derived.open("derived");
  Reader alarms;
  alarms.open("xalarms");
  const uint32_t s = 0x80;

  // Channel 5 feeds DERIVED; alarms and events of it count.
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_CountEventStart(5), 0);
  EXPECT_EQ(alarm_CountEventEnd(5), 0);
  EXPECT_EQ(alarm_SendAlarmRaised(5, &s, 0, 1, 0, "h", "u", nullptr), 0);
  EXPECT_EQ(alarm_SendAlarmCleared(5, &s, "h", "u", nullptr), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  std::vector<Bytes> got = derived.take();
  ASSERT_EQ(got.size(), 1u);
  // The notice is the two-letter table code without a terminator. Four calls on channel 5 led to
  // this single message, so it tells DERIVED which table changed but not which channel or how
  // often.
  EXPECT_EQ(got[0], (Bytes{'A', 'B'}));

  // Warnings and significant changes alone, or other channels: no notice.
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_SendWarningRaised(5, &s, 1, "h", "u", nullptr), 0);
  EXPECT_EQ(alarm_SendWarningCleared(5, &s, "h", "u", nullptr), 0);
  EXPECT_EQ(alarm_CountSigChange(5), 0);
  EXPECT_EQ(alarm_CountEventStart(4), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  EXPECT_TRUE(derived.take().empty());
  // Two alarm records from the first batch and two warnings from the second: warnings do reach the
  // alarm processor even though DERIVED hears nothing of them.
  EXPECT_EQ(alarms.take().size(), 4u);
}

TEST_F(Alarms, NoBatchNoRecordsNoCounts) {
  build(base());
  Reader alarms;
  alarms.open("xalarms");
  const uint32_t s = 0;
  EXPECT_EQ(alarm_EndBatch(), -1);
  EXPECT_EQ(alarm_CountEventStart(0), -1);
  EXPECT_EQ(alarm_CountSigChange(0), -1);
  EXPECT_EQ(alarm_SendAlarmRaised(0, &s, 0, 0, 0, "h", "u", nullptr), -1);
  EXPECT_EQ(alarm_SendWarningCleared(0, &s, "h", "u", nullptr), -1);
  // Outside a batch this call and alarm_MarkDerived report success but have no effect, while the
  // calls above return -1. The count of one record at the end of the test confirms that no flagged
  // record was written.
  EXPECT_EQ(alarm_SendFlaggedAlarm(1, &s, "h", "u", nullptr), 0);
  EXPECT_EQ(alarm_MarkDerived(5), 0);

  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  // The refused second begin leaves the first batch open, which is why the calls below still work
  // and the first alarm_EndBatch succeeds.
  EXPECT_EQ(alarm_BeginBatch(table()), -1);  // nested
  EXPECT_EQ(alarm_CountEventStart(12), -1);  // not below N
  EXPECT_EQ(alarm_SendAlarmCleared(12, &s, "h", "u", nullptr), -1);
  // Channels run from 0 to 11 in a table of 12, so 11 is the last one accepted and 12 the first
  // one refused.
  EXPECT_EQ(alarm_SendAlarmCleared(11, &s, "h", "u", nullptr), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  EXPECT_EQ(alarm_EndBatch(), -1);
  EXPECT_EQ(alarms.take().size(), 1u);

  EXPECT_EQ(alarm_BeginBatch(nullptr), -1);
}

// Other processes change the bitmaps under the event segment's lock: every
// batch holds it from its opening to its close, also one that counts
// nothing.
TEST_F(Alarms, EveryBatchHoldsTheEventSegmentLockThroughout) {
  build(base());
  void* event = db_GetEventSegment("AB");
  ASSERT_NE(event, nullptr);
  const auto me = static_cast<uint16_t>(os_GetCurrentProcessId() & 0xFFFF);
  for (int batch = 0; batch < 2; ++batch) {
    ASSERT_EQ(alarm_BeginBatch(table()), 0);
    EXPECT_EQ(shm_Load16(event, kOffLockOwner), me) << batch;
    EXPECT_EQ(shm_Load32(event, kOffLockDepth), 1u) << batch;
    ASSERT_EQ(alarm_EndBatch(), 0);
    EXPECT_EQ(shm_Load16(event, kOffLockOwner), 0) << batch;
    EXPECT_EQ(shm_Load32(event, kOffLockDepth), 0u) << batch;
  }
}

TEST_F(Alarms, MissingOrUnlockableEventSegmentOpensNoBatch) {
  // Built by another process, so this one holds no mutex of the database.
  RuntimeDbDescription d = base();
  RtTable other;
  other.code = "CD";
  other.channels = 4;
  d.tables.push_back(other);
  ASSERT_EQ(vtxtest::RunInChild([&] {
              RuntimeDb db;
              return db.Build(d) ? 0 : 1;
            }),
            0);
  namespace fs = std::filesystem;
  const fs::path objects = env_.object_dir();
  // The removals are asserted because remove() returns false for a file that is not there; a
  // changed object name would otherwise go unnoticed. CD loses its event section, AB just the
  // mutex guarding it.
  ASSERT_TRUE(fs::remove(objects / "section/Global/qv_CD_event"));
  ASSERT_TRUE(fs::remove(objects / "mutex/Global/Global/qv_AB_event.mut"));

  const uint32_t s = 0;
  EXPECT_EQ(alarm_BeginBatch(db_GetValueTable("CD")), -1);
  EXPECT_EQ(alarm_BeginBatch(db_GetValueTable("AB")), -1);
  // A failed begin must leave no half-open batch behind, so these calls have to fail as if none
  // had been tried.
  EXPECT_EQ(alarm_SendAlarmCleared(0, &s, "h", "u", nullptr), -1);
  EXPECT_EQ(alarm_CountEventStart(0), -1);
  EXPECT_EQ(alarm_EndBatch(), -1);
}

// A stray length word of a whole record, written just before the records
// of a scan, must not swallow the first record's head and forge a record
// out of the rest.
TEST_F(Alarms, RecordsAfterAStrayLengthWordArriveWhole) {
  build(base());
  Reader alarms;
  alarms.open("xalarms");
  const int w = os_OpenMailslot("\\\\.\\mailslot\\xalarms");
  ASSERT_GE(w, 0) << errno;
  const uint8_t stray[4] = {0x28, 0x01, 0x00, 0x00};  // 296, and no body
  ASSERT_EQ(::write(w, stray, sizeof stray), 4);
  os_CloseHandle(w);

  const float v = 0.5f;
  const uint32_t raised = 0x80 | 0x800, cleared = 0x80;
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_SendAlarmRaised(3, &raised, 1, 9, 12, "HOST", "bob", &v), 0);
  EXPECT_EQ(alarm_SendAlarmCleared(3, &cleared, "HOST", "bob", &v), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  const std::vector<Bytes> expected = {
      Expect{"AB", 4, 12, (9 << 7) | 0x20 | 0x8, bits(v), "HOST", "bob", "", 0}.bytes(),
      Expect{"AB", 4, 0, 1 | 0x8, bits(v), "HOST", "bob", "", 0}.bytes()};
  EXPECT_EQ(alarms.take(), expected);
}

TEST_F(Alarms, AlarmProcessorStartingLaterGetsTheLaterRecords) {
  RuntimeDbDescription d = base();
  d.processors[0].running = 0;
  build(d);
  Reader alarms;
  alarms.open("xalarms");
  const uint32_t s = 0;
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_SendAlarmRaised(0, &s, 0, 0, 0, "h", "u", nullptr), 0);  // dropped
  // The running flag is looked at again for each record, even inside an open batch. A record
  // dropped because the processor is not running starts no retry wait, so the very next one gets
  // through.
  processor("ALARM")->running = 1;
  EXPECT_EQ(alarm_SendAlarmRaised(1, &s, 0, 0, 0, "h", "u", nullptr), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  const std::vector<Bytes> got = alarms.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][2], 2);
}

TEST_F(Alarms, AlarmSlotIsOpenedAgainAfterItsReaderWentAway) {
  build(base());
  const uint32_t s = 0;
  auto raised = [&](uint16_t ch) {
    return alarm_SendAlarmRaised(ch, &s, 0, 0, 0, "h", "u", nullptr);
  };
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  // Running but without its mailslot yet: dropped, remembered for a while.
  EXPECT_EQ(raised(0), 0);
  Reader alarms;
  alarms.open("xalarms");
  EXPECT_EQ(raised(1), 0);
  EXPECT_TRUE(alarms.take().empty());
  alarm_TestSetRetryInterval(0);
  EXPECT_EQ(raised(2), 0);
  EXPECT_EQ(alarms.take().size(), 1u);

  // The alarm processor restarts: the record in between fails, the next one
  // after the interval reaches the new reader.
  alarms.close();
  // Long enough that the wait cannot run out during the test. It has to be set before the failing
  // write, which starts the wait that channel 4 then falls into.
  alarm_TestSetRetryInterval(60000);
  errno = 0;
  EXPECT_EQ(raised(3), -1);
  EXPECT_NE(errno, 0);
  alarms.open("xalarms");
  EXPECT_EQ(raised(4), 0);  // too soon: dropped
  EXPECT_TRUE(alarms.take().empty());
  alarm_TestSetRetryInterval(0);
  EXPECT_EQ(raised(5), 0);
  const std::vector<Bytes> got = alarms.take();
  ASSERT_EQ(got.size(), 1u);
  // Byte 2 is the low byte of the channel number counted from 1, so 6 means channel 5: the record
  // that arrived is the latest, not one of those lost before.
  EXPECT_EQ(got[0][2], 6);
  EXPECT_EQ(alarm_EndBatch(), 0);
}

TEST_F(Alarms, DerivedStartingLaterIsToldLater) {
  RuntimeDbDescription d = base();
  d.processors[1].running = 0;
  build(d);
  auto batch = [&] {
    ASSERT_EQ(alarm_BeginBatch(table()), 0);
    EXPECT_EQ(alarm_CountEventStart(5), 0);
    EXPECT_EQ(alarm_EndBatch(), 0);
  };
  batch();  // DERIVED not running
  processor("DERIVED")->running = 1;
  Reader derived;
  derived.open("derived");
  // Unlike the alarm processor, DERIVED is not looked for again at once: finding it not running in
  // the first batch starts the retry wait, and the running flag set since then goes unseen.
  batch();  // within the interval: not looked for again
  EXPECT_TRUE(derived.take().empty());
  alarm_TestSetRetryInterval(0);
  batch();
  EXPECT_EQ(derived.take().size(), 1u);

  // It restarts: looked up and opened again.
  derived.close();
  // The failed notice does not make alarm_EndBatch fail, as the check inside batch() shows. It
  // does drop the stale handle, so the following batch can reach the new reader.
  batch();  // the write fails
  derived.open("derived");
  batch();
  EXPECT_EQ(derived.take().size(), 1u);
  // Returns 1 when there was an open handle to close and 0 when there was none, so calling it
  // twice is allowed.
  EXPECT_EQ(alarm_CloseDerivedSlot(), 1);
  EXPECT_EQ(alarm_CloseDerivedSlot(), 0);
}

TEST_F(Alarms, SingleRecordsCloseTheSlotAfterThem) {
  build(base());
  Reader alarms;
  alarms.open("xalarms");
  // Sent without a batch, so the slot is closed again right away. A handle kept from here would
  // belong to the reader closed below, and the next record would fail. This first record
  // disappears with that reader, leaving one to count.
  alarm_SendKind3("h", "u");
  alarms.close();
  alarms.open("xalarms");  // a new reader; the next record opens it afresh
  EXPECT_EQ(alarm_SendKind6("AB", 1, "h", "u"), 0);
  EXPECT_EQ(alarms.take().size(), 1u);
}

TEST_F(Alarms, BitmapsBeyondTheEventSegmentAreNotRead) {
  // A table of 64 channels (stride 8) whose event segment holds bitmap 0
  // only; the bytes after its data are all ones.
  RuntimeDbDescription d = base();
  d.tables[0].channels = 64;
  d.tables[0].event_marks = {{0, 0}};
  d.loggers = {{"log0", 1, kLoggerPid0}};
  ASSERT_EQ(vtxtest::RunInChild([&] {
              RuntimeDb db;
              return db.Build(d) ? 0 : 1;
            }),
            0);
  namespace fs = std::filesystem;
  fs::remove(fs::path(env_.object_dir()) / "section/Global/qv_AB_event");
  void* event = shm_CreateDatabase("qv_AB_event", 8);
  ASSERT_NE(event, nullptr);
  auto* bytes = static_cast<uint8_t*>(event);
  // 0x80 is channel 0 in DERIVED's bitmap. Logger 0's bitmap would begin at data byte 8, just past
  // the 8 bytes of the segment, where the ones filled in below would make every channel look
  // marked.
  bytes[kDatabaseDataOffset] = 0x80;
  std::memset(bytes + kDatabaseDataOffset + 8, 0xFF, 64);

  Reader log0, derived;
  log0.open(wake_slot(kLoggerPid0));
  derived.open("derived");
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_CountEventStart(0), 0);
  EXPECT_EQ(alarm_CountSigChange(63), 0);
  // Channel 63 is in range but its bit, mask 0x01 of byte 7, is clear. The single notice at the
  // end therefore comes from the event start on channel 0.
  EXPECT_EQ(alarm_MarkDerived(63), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  EXPECT_TRUE(log0.codes().empty());
  EXPECT_EQ(derived.take().size(), 1u);
}

TEST_F(Alarms, LoggersBeyondTheCountersAreIgnored) {
  RuntimeDbDescription d = base();
  d.tables[0].channels = 8;
  // One logger more than the counters hold, so the last valid index is kAlarmMaxLoggers - 1. The
  // extra logger is enabled, marked for channel 0 and has a reader, which leaves its index as the
  // sole reason for getting nothing.
  d.loggers.assign(kAlarmMaxLoggers + 1, RtLogger{"l", 1, 3700000});
  d.loggers[0].pid = kLoggerPid0;
  d.loggers[kAlarmMaxLoggers].pid = kLoggerPid1;
  d.tables[0].event_marks = {{1, 0}, {1 + kAlarmMaxLoggers, 0}};
  build(d);
  Reader first, last;
  first.open(wake_slot(kLoggerPid0));
  last.open(wake_slot(kLoggerPid1));
  ASSERT_EQ(alarm_BeginBatch(table()), 0);
  EXPECT_EQ(alarm_CountEventStart(0), 0);
  EXPECT_EQ(alarm_EndBatch(), 0);
  EXPECT_EQ(first.codes(), std::vector<int32_t>{200001});
  EXPECT_TRUE(last.codes().empty());
}

}  // namespace
