/*
 * Checks the lookups that lead from a table code, processor, device or logger name to records and
 * segments in shared memory. Each test describes a database, has RuntimeDb build it, and compares
 * the db_ functions' answers with the segments made. Code indexes run through the processors first
 * and then through six codes per device, in directory order. The lookups open the directories
 * themselves when needed, while tests that read counts or records by index first call the matching
 * db_Open function.
 */
#include "database/db_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/shm_segment.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

using vtxtest::RtDevice;
using vtxtest::RtProcessor;
using vtxtest::RtTable;
using vtxtest::RuntimeDb;
using vtxtest::RuntimeDbDescription;

// The scanner's process id is what db_GetOwnerPid reports for all six codes of the device.
RtDevice device(const std::string& driver, uint16_t number, const std::string& prefix,
                uint32_t pid) {
  RtDevice d;
  d.driver = driver;
  d.number = number;
  d.print_name = driver + "_" + std::to_string(number);
  d.directory = d.print_name;
  // Codes <prefix>0 .. <prefix>4, sixth <prefix>5.
  for (int k = 0; k < 5; ++k) d.codes[k] = prefix + std::to_string(k);
  d.sixth_code = prefix + "5";
  d.scanner_pid = pid;
  return d;
}

// With the default of 4 channels and 8 bytes each, the table's data is 20 + 8 x 4 = 52 bytes long.
RtTable table(const std::string& code, uint16_t channels = 4) {
  RtTable t;
  t.code = code;
  t.channels = channels;
  return t;
}

// Three processors and two devices, every table present.
RuntimeDbDescription three_and_two() {
  RuntimeDbDescription desc;
  // The order fixes the indexes: processors take 0 to 2, and code k of device d is 3 + 6 x d + k,
  // so B5 is 3 + 6 + 5 = 14. The number after the code is the kind, the last two are the history
  // flag and the process id.
  desc.processors = {
      {"ALARM", "Alarms", "AL", 0, 1, 0, 1001},
      {"modbus1", "Modbus", "MB", 5, 1, 0, 1002},
      {"DERIVED", "Derived values", "DV", 2, 1, 1, 1003},
  };
  desc.devices = {device("ZORPA", 1, "A", 2001), device("ZORPA", 2, "B", 2002)};
  for (const char* c : {"AL", "MB", "DV"}) desc.tables.push_back(table(c));
  for (const char* p : {"A", "B"})
    for (int k = 0; k < 6; ++k) desc.tables.push_back(table(p + std::to_string(k)));
  return desc;
}

class Db : public vtxtest::IsolatedTest {
 protected:
  RuntimeDb db_;
};

TEST_F(Db, CodeIndexesAndWriteModes) {
  EXPECT_EQ(db_FindCodeIndex(""), -1);  // before anything exists; nothing is fixed by it
  ASSERT_TRUE(db_.Build(three_and_two()));
  struct Case {
    const char* code;
    int index;
    int write_mode;
    int64_t owner;
    const char* print_name;
    int keep_history;
  };
  // The write mode of a processor's table is its kind plus 1, so DV gets 2 + 1 = 3, except that
  // Modbus processors get 1 whatever their kind. A device's first five tables have mode 0 and its
  // sixth has 1.
  const Case cases[] = {
      {"AL", 0, 1, 1001, "Alarms", 0},         {"mb", 1, 1, 1002, "Modbus", 0},
      {"Dv", 2, 3, 1003, "Derived values", 1}, {"A0", 3, 0, 2001, "ZORPA_1", 0},
      {"a1", 4, 0, 2001, "ZORPA_1", 0},        {"A2", 5, 0, 2001, "ZORPA_1", 0},
      {"A3", 6, 0, 2001, "ZORPA_1", 0},        {"A4", 7, 0, 2001, "ZORPA_1", 0},
      {"A5", 8, 1, 2001, "ZORPA_1", 0},        {"b0", 9, 0, 2002, "ZORPA_2", 0},
      {"b3", 12, 0, 2002, "ZORPA_2", 0},       {"B5", 14, 1, 2002, "ZORPA_2", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_FindCodeIndex(c.code), c.index) << c.code;
    EXPECT_EQ(db_GetWriteMode(c.code), c.write_mode) << c.code;
    EXPECT_EQ(db_GetOwnerPid(c.code), c.owner) << c.code;
    EXPECT_STREQ(db_GetOwnerPrintName(c.code), c.print_name) << c.code;
    EXPECT_EQ(db_GetKeepHistory(c.code), c.keep_history) << c.code;
  }
  // Either case reaches the same segments.
  std::string upper = "DV";
  EXPECT_EQ(db_GetDataSegment("dv"), db_.segment("qv_DV"));
  EXPECT_EQ(db_GetDataSegment(upper.c_str()), db_.segment("qv_DV"));
  EXPECT_EQ(db_GetConfSegment("dV"), db_.segment("qv_DV_conf"));
  EXPECT_EQ(db_GetEventSegment("Dv"), db_.segment("qv_DV_event"));
  // The data of a segment starts 128 bytes in, behind the segment's own header. The table header
  // takes 20 more, so the status words begin at 148.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(db_GetValueTable("dv")),
            static_cast<uint8_t*>(db_.segment("qv_DV")) + 128);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(db_GetStatusWords("dv")),
            static_cast<uint8_t*>(db_.segment("qv_DV")) + 148);
  EXPECT_EQ(static_cast<uint8_t*>(db_GetChannelConfigs("DV")),
            static_cast<uint8_t*>(db_.segment("qv_DV_conf")) + 128);
  EXPECT_EQ(db_FindCodeIndex(""), -1);
  EXPECT_EQ(db_GetDataSegment(""), nullptr);
}

// Case is ignored in letters only: a code that differs from a record's in
// the case bit (0x20) of another character is another code.
TEST_F(Db, CaseIsIgnoredInLettersOnly) {
  RuntimeDbDescription desc;
  // The literal is split because a hex escape takes in every hex digit that follows, so the 1
  // would become part of it. Setting the case bit turns the underscore, 0x5F, into 0x7F, and
  // clearing it turns the digit 0, 0x30, into 0x10; comparing codes that way would match these
  // records.
  desc.processors = {{"P1", "One", "\x7f" "1", 0, 1, 0, 1101},
                     {"P2", "Two", "1\x10", 0, 1, 0, 1102},
                     {"P3", "Three", "x_", 0, 1, 0, 1103}};
  desc.tables = {table("_1"), table("10"), table("X_")};
  ASSERT_TRUE(db_.Build(desc));
  EXPECT_EQ(db_FindCodeIndex("_1"), -1);  // not the record's DEL and 1
  // The table _1 opens but has no owner in the directories, hence 0 and not -1.
  EXPECT_EQ(db_GetOwnerPid("_1"), 0);
  EXPECT_EQ(db_FindCodeIndex("10"), -1);  // not 1 and a control character
  EXPECT_EQ(db_GetWriteMode("10"), 1);
  EXPECT_EQ(db_FindCodeIndex("X_"), 2);  // the letter in either case
  EXPECT_EQ(db_GetOwnerPid("x_"), 1103);
}

TEST_F(Db, ModbusProcessorsAndKinds) {
  RuntimeDbDescription desc;
  // The name decides, by its first four letters in either case. M1 would otherwise get 7 + 1 = 8
  // and M2 -1 + 1 = 0. MOD is too short to match and XMODB does not start with it, so both follow
  // their kind.
  desc.processors = {{"MoDbUs", "", "M1", 7, 1, 0, 1},
                     {"MODB", "", "M2", -1, 1, 0, 2},
                     {"MOD", "", "M3", 2, 1, 0, 3},
                     {"XMODB", "", "M4", 0, 1, 0, 4}};
  for (const char* c : {"M1", "M2", "M3", "M4"}) desc.tables.push_back(table(c));
  ASSERT_TRUE(db_.Build(desc));
  EXPECT_EQ(db_GetWriteMode("M1"), 1);
  EXPECT_EQ(db_GetWriteMode("M2"), 1);
  EXPECT_EQ(db_GetWriteMode("M3"), 3);
  EXPECT_EQ(db_GetWriteMode("M4"), 1);  // kind 0 + 1
}

// Two failures have to stay distinguishable although db_FindCodeIndex gives -1 for both. A table
// that opens but is listed nowhere gets defaults: owner 0, mode 1, an empty name. A listed code
// whose table does not open gets -1 or a null pointer.
TEST_F(Db, CodesOutsideTheDirectories) {
  RuntimeDbDescription desc = three_and_two();
  desc.tables.push_back(table("ZZ"));          // in no directory
  desc.tables.erase(desc.tables.begin() + 1);  // MB listed, qv_MB missing
  ASSERT_TRUE(db_.Build(desc));
  EXPECT_EQ(db_GetDataSegment("zz"), db_.segment("qv_ZZ"));
  EXPECT_EQ(db_FindCodeIndex("ZZ"), -1);
  EXPECT_EQ(db_GetOwnerPid("ZZ"), 0);
  EXPECT_EQ(db_GetWriteMode("ZZ"), 1);
  EXPECT_STREQ(db_GetOwnerPrintName("ZZ"), "");
  EXPECT_EQ(db_GetKeepHistory("ZZ"), 0);

  EXPECT_EQ(db_FindCodeIndex("MB"), -1);  // known, but its table does not open
  EXPECT_EQ(db_GetDataSegment("MB"), nullptr);
  EXPECT_EQ(db_GetOwnerPid("MB"), -1);
  EXPECT_EQ(db_GetWriteMode("MB"), -1);
  EXPECT_EQ(db_GetOwnerPrintName("MB"), nullptr);
  EXPECT_EQ(db_GetKeepHistory("MB"), -1);
}

TEST_F(Db, OldDeviceDirectoryHasNoSixthCodes) {
  RuntimeDbDescription desc = three_and_two();
  desc.device_sixth_codes = false;
  ASSERT_TRUE(db_.Build(desc));
  ASSERT_EQ(db_OpenDevices(), 0);
  EXPECT_EQ(db_DeviceCount(), 2u);
  EXPECT_EQ(db_GetDeviceSixthCode(0), nullptr);
  // The sixth place still counts in the index even though it has no code: B4 is 3 + 6 + 4 = 13,
  // the same as with sixth codes.
  EXPECT_EQ(db_FindCodeIndex("B4"), 13);
  EXPECT_EQ(db_FindCodeIndex("B5"), -1);
  EXPECT_EQ(db_GetWriteMode("B5"), 1);  // opens, but in no directory
  EXPECT_EQ(db_GetOwnerPid("B5"), 0);
}

TEST_F(Db, DirectoriesGrowingAfterTheFirstLookup) {
  RuntimeDbDescription desc;
  desc.processors = {{"ALARM", "", "AL", 0, 1, 0, 11}};
  desc.devices = {device("ZORPA", 1, "A", 21)};
  // The spare records give the segments room for the processor and device added below, which join
  // the directories already in use.
  desc.spare_processors = 2;
  desc.spare_devices = 1;
  for (const char* c : {"AL", "NP", "A0", "A5", "C0", "C5"}) desc.tables.push_back(table(c));
  ASSERT_TRUE(db_.Build(desc));
  // These lookups come before the growth on purpose: whatever they leave remembered must not spoil
  // the answers afterwards.
  EXPECT_EQ(db_FindCodeIndex("A0"), 1);
  EXPECT_EQ(db_FindCodeIndex("A5"), 6);
  EXPECT_EQ(db_GetDataSegment("A0"), db_.segment("qv_A0"));

  ASSERT_TRUE(db_.AddProcessor({"NEWPROC", "New", "NP", 4, 1, 1, 12}));
  ASSERT_TRUE(db_.AddDevice(device("ZORPA", 2, "C", 22)));
  // A new processor goes in front of all device codes and shifts them by one, so A0 moves from 1
  // to 2 while its segment stays the same. An index is therefore valid only until a directory
  // changes.
  EXPECT_EQ(db_FindCodeIndex("NP"), 1);
  EXPECT_EQ(db_FindCodeIndex("A0"), 2);
  EXPECT_EQ(db_FindCodeIndex("C5"), 2 + 6 + 5);
  EXPECT_EQ(db_GetDataSegment("A0"), db_.segment("qv_A0"));
  EXPECT_EQ(db_GetDataSegment("NP"), db_.segment("qv_NP"));
  EXPECT_EQ(db_GetWriteMode("NP"), 5);
  EXPECT_EQ(db_GetOwnerPid("NP"), 12);
  EXPECT_EQ(db_GetOwnerPid("C0"), 22);
  EXPECT_EQ(db_GetWriteMode("C5"), 1);
}

TEST_F(Db, FindProcessorPrefersTheWholeName) {
  RuntimeDbDescription desc;
  desc.processors = {{"ALARMX", "", "P0", 0, 1, 0, 0},
                     {"alarm", "", "P1", 0, 1, 0, 0},
                     {"DERIVED", "", "P2", 0, 1, 0, 0},
                     {"syserror", "", "P3", 0, 1, 0, 0},
                     {"ABCDEFGHI", "", "P4", 0, 1, 0, 0}};
  ASSERT_TRUE(db_.Build(desc));
  ASSERT_EQ(db_OpenProcessors(), 0);
  struct Case {
    const char* name;
    int index;  // -1: none
  };
  // Whole names are tried over all records before five characters are compared. Alarm thus finds
  // record 1, although ALARMX stands earlier and shares its first five letters; ALARMY has no
  // whole match and takes record 0. ALAR is shorter than five characters and equals no record.
  const Case cases[] = {{"Alarm", 1},      {"ALARMY", 0},   {"deriv", 2}, {"DERIVEDX", 2},
                        {"SYSERRORS1", 3}, {"ABCDEFGH", 4}, {"ALAR", -1}, {"NOTHING", -1}};
  for (const Case& c : cases) {
    ProcessorRecord* rec = db_FindProcessor(c.name);
    EXPECT_EQ(rec, c.index < 0 ? nullptr : db_GetProcessor(c.index)) << c.name;
  }
}

TEST_F(Db, FindDeviceComparesFiveCharactersAndTheNumber) {
  RuntimeDbDescription desc;
  desc.devices = {device("ZORPA", 1, "A", 0), device("ZORPAX", 2, "B", 0),
                  device("zorp", 3, "C", 0)};
  ASSERT_TRUE(db_.Build(desc));
  struct Case {
    const char* name;
    uint16_t number;
    int index;
  };
  // The end of a name counts within the five characters: ZORP equals the record zorp, but ZORPA
  // with number 3 does not, since its fifth character meets the end of the shorter name. Anything
  // after the fifth is ignored, so ZORPA finds ZORPAX when the number is 2.
  const Case cases[] = {{"zorpa", 1, 0}, {"ZORPA", 2, 1}, {"ZORPAQQQQ", 2, 1}, {"ZORPA", 5, -1},
                        {"ZORP", 3, 2},  {"ZOR", 3, -1},  {"ZORPA", 3, -1}};
  for (const Case& c : cases) {
    DeviceRecord* rec = db_FindDevice(c.name, c.number);
    EXPECT_EQ(rec, c.index < 0 ? nullptr : db_GetDevice(c.index)) << c.name << " " << c.number;
  }
}

TEST_F(Db, MissingDirectoriesFailAndAreTriedAgain) {
  errno = 5;
  EXPECT_EQ(db_OpenDevices(), -1);
  EXPECT_EQ(db_FindDevice("ZORPA", 1), nullptr);
  EXPECT_EQ(db_FindProcessor("ALARM"), nullptr);
  EXPECT_EQ(db_FindLogger("x"), 0);
  EXPECT_EQ(db_GetErrorTable(nullptr), -1);

  RuntimeDbDescription desc = three_and_two();
  desc.loggers = {{"Trend", 1, 31}, {"HISTORY", 0, 32}};
  desc.errors.entries = 3;
  ASSERT_TRUE(db_.Build(desc));
  // No open call is needed here, and the failed attempt above is not remembered.
  EXPECT_NE(db_FindDevice("ZORPA", 2), nullptr);
  // Logger numbers start at 1, which leaves 0 free to mean that there is none.
  EXPECT_EQ(db_FindLogger("history"), 2);
  // A leftover errno is planted to show that an unsuccessful search clears it, so that 0 here
  // means not found and not a system error.
  errno = 5;
  EXPECT_EQ(db_FindLogger("nobody"), 0);
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(db_OpenErrors(), 0);
  DbErrorTable errors{};
  ASSERT_EQ(db_GetErrorTable(&errors), 0);
  EXPECT_EQ(errors.count, 3u);
  EXPECT_EQ(errors.capacity, 3u);
  EXPECT_EQ(errors.data_length, 4u + 443u * 3u);
  // The shorter 57-byte records of all entries come first, and the remaining parts of the entries
  // start behind them, 57 x 3 = 171 further on.
  EXPECT_EQ(errors.entries - errors.legacy_entries, 57 * 3);
}

TEST_F(Db, CountsAreHeldToTheDataLength) {
  RuntimeDbDescription desc = three_and_two();
  desc.loggers = {{"Trend", 1, 31}};
  ASSERT_TRUE(db_.Build(desc));
  // A directory claiming more records than its segment holds.
  const uint32_t lie = 100000;
  // The record count is the first 4 bytes of each directory's data. Trusting it would send a
  // search far beyond the segment, so the counts below must come from the data length.
  ASSERT_EQ(shm_WriteData(db_.segment("qv_datproc"), &lie, 4, 0), 0);
  ASSERT_EQ(shm_WriteData(db_.segment("qv_device"), &lie, 4, 0), 0);
  ASSERT_EQ(shm_WriteData(db_.segment("qv_loggers"), &lie, 4, 0), 0);
  ASSERT_EQ(db_OpenProcessors(), 0);
  ASSERT_EQ(db_OpenDevices(), 0);
  ASSERT_EQ(db_OpenLoggers(), 0);
  EXPECT_EQ(db_ProcessorCount(), 3u);
  EXPECT_EQ(db_DeviceCount(), 2u);
  EXPECT_EQ(db_LoggerCount(), 1u);
  // The sixth codes were built, but they are not offered once the claimed count and the data
  // length disagree.
  EXPECT_EQ(db_GetDeviceSixthCode(0), nullptr);
  EXPECT_EQ(db_GetProcessor(3), nullptr);
  EXPECT_EQ(db_FindProcessor("NOTHERE"), nullptr);
  EXPECT_EQ(db_FindLogger("Nobody"), 0);
  EXPECT_EQ(db_FindCodeIndex("DV"), 2);

  DbValueTableView view{};
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("A0"), &view), 0);
  EXPECT_EQ(view.channel_count, 4u);
  // The values follow one 4-byte status word for each of the 4 channels.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(view.values) - reinterpret_cast<uint8_t*>(view.status), 16);
  // 52 bytes are used up by header, status words and values, so there are no channel records to
  // point to.
  EXPECT_EQ(view.channel_records, nullptr);
  const uint16_t channels = 9;  // 20 + 8 x 9 > 52
  ASSERT_EQ(shm_WriteData(db_GetDataSegment("A0"), &channels, 2, 4), 0);
  // A refused table is not a system error: the result is -1, but errno is cleared.
  errno = 5;
  EXPECT_EQ(db_CheckValueTable(db_GetDataSegment("A0"), &view), -1);
  EXPECT_EQ(errno, 0);
}

TEST_F(Db, ValueTablesWithChannelRecords) {
  RuntimeDbDescription desc;
  RtTable t = table("AI", 3);
  t.channel_records = true;
  desc.tables = {t};
  ASSERT_TRUE(db_.Build(desc));
  DbValueTableView view{};
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("AI"), &view), 0);
  // Each channel takes 8 bytes for status and value and 264 for its record: 20 + 272 x 3 = 836.
  // The records stand together behind all values, from 20 + 24 = 44 on.
  EXPECT_EQ(view.data_length, 20u + (8u + 264u) * 3u);
  ASSERT_NE(view.channel_records, nullptr);
  EXPECT_EQ(view.channel_records - reinterpret_cast<uint8_t*>(view.table), 20 + 8 * 3);
  EXPECT_EQ(std::string(view.table->table_code, 2), "AI");
  EXPECT_EQ(view.table->bytes_per_channel, 8);
}

TEST_F(Db, FixedWidthNamesAreReadBounded) {
  RuntimeDbDescription desc;
  // 25 characters fill the print name field completely, so the returned text must get its
  // terminator from somewhere other than the record.
  const std::string full25(25, 'P');
  desc.processors = {{"NINECHARS", full25, "NC", 0, 1, 0, 0}};
  desc.tables = {table("NC")};
  desc.loggers = {{std::string(134, 'L'), 1, 1}};
  ASSERT_TRUE(db_.Build(desc));
  // Fill the logger name field to its last byte: no terminator at all.
  const char last = 'L';
  // The offset skips the 4-byte count and the 37 bytes in front of the name, then 134 characters,
  // and so hits the last of the field's 135 bytes. A name of 135 letters now matches, while one of
  // 136 must not, however the bytes after the field read.
  ASSERT_EQ(shm_WriteData(db_.segment("qv_loggers"), &last, 1, 4 + 37 + 134), 0);
  EXPECT_STREQ(db_GetOwnerPrintName("NC"), full25.c_str());
  EXPECT_NE(db_FindProcessor("NINECHAR"), nullptr);  // second pass, 5 characters
  EXPECT_EQ(db_FindLogger(std::string(135, 'l').c_str()), 1);
  EXPECT_EQ(db_FindLogger(std::string(136, 'l').c_str()), 0);
}

TEST_F(Db, RemoveProcessorMovesItLast) {
  RuntimeDbDescription desc;
  desc.processors = {{"ONE", "", "P1", 0, 1, 0, 1},
                     {"TWO", "", "P2", 0, 1, 0, 2},
                     {"THREE", "", "P3", 0, 1, 0, 3}};
  for (const char* c : {"P1", "P2", "P3"}) desc.tables.push_back(table(c));
  ASSERT_TRUE(db_.Build(desc));
  EXPECT_EQ(db_FindCodeIndex("P2"), 1);
  // The record is not erased: the later ones move up, it goes to the end and the count stays 3.
  // The result is 0 for an unknown name as well, so it does not tell whether anything was moved.
  EXPECT_EQ(db_RemoveProcessor("two"), 0);
  EXPECT_EQ(db_RemoveProcessor("none"), 0);
  ASSERT_EQ(db_ProcessorCount(), 3u);
  EXPECT_STREQ(db_GetProcessor(0)->name, "ONE");
  EXPECT_STREQ(db_GetProcessor(1)->name, "THREE");
  EXPECT_STREQ(db_GetProcessor(2)->name, "TWO");
  // The code remains valid at its new place, and P3 is found with its own owner at the place that
  // became free.
  EXPECT_EQ(db_FindCodeIndex("P2"), 2);
  EXPECT_EQ(db_GetDataSegment("P2"), db_.segment("qv_P2"));
  EXPECT_EQ(db_GetOwnerPid("P3"), 3);
}

TEST_F(Db, KindNames) {
  const char* expected[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  // Kinds 5 and 6 share one name. Outside 0 to 6 the answer is an empty text, not a null pointer.
  for (int k = 0; k < 7; ++k) EXPECT_STREQ(db_KindName(k), expected[k]);
  EXPECT_STREQ(db_KindName(7), "");
  EXPECT_STREQ(db_KindName(-1), "");
}

TEST_F(Db, BuilderLaysOutEventBitmapsAndErrorTables) {
  RuntimeDbDescription desc;
  desc.loggers = {{"L0", 1, 0}, {"L1", 1, 0}};
  RtTable t = table("EV", 12);  // stride 1: logger 0's channel 10 is byte 2
  // Bits count from the high end of a byte. The pair {1, 10} lands in byte 1 x 1 + 10 / 8 = 2 as
  // 0x80 >> (10 % 8) = 0x20, and {0, 0} in byte 0 as 0x80.
  t.event_marks = {{1, 10}, {0, 0}};
  desc.tables = {t};
  desc.errors = {2, true};
  ASSERT_TRUE(db_.Build(desc));
  auto* ev = static_cast<uint8_t*>(db_GetEventSegment("EV")) + 128;
  EXPECT_EQ(shm_GetDataLength(db_GetEventSegment("EV")), 4);
  EXPECT_EQ(ev[0], 0x80);
  EXPECT_EQ(ev[2], 0x20);
  EXPECT_EQ(shm_GetDataLength(db_.segment("qv_EV_conf")), 12 * 216);
  ASSERT_EQ(db_OpenErrors(), 0);
  DbErrorTable errors{};
  ASSERT_EQ(db_GetErrorTable(&errors), 0);
  // In this form the data is just 57 bytes per entry, with no count in front, so the 2 entries
  // follow from the length and the capacity reads 0.
  EXPECT_EQ(errors.data_length, 57u * 2u);
  EXPECT_EQ(errors.count, 2u);
  EXPECT_EQ(errors.capacity, 0u);
  // Every segment has its mutex, as the runtime server makes them.
  for (const char* name :
       {"qv_device", "qv_datproc", "qv_loggers", "qv_errors", "qv_EV", "qv_EV_conf", "qv_EV_event"})
    EXPECT_TRUE(
        std::filesystem::exists(env_.object_dir() + "/mutex/Global/Global/" + name + ".mut"))
        << name;
}

}  // namespace
