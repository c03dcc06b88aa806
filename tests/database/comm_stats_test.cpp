/*
 * Checks the communication statistics against a runtime database built in shared memory.
 * stats_Init generates the configuration records of ten-row groups, the stats_Add functions count
 * into them, and the tests read the published status words and values back through
 * db_CheckValueTable. Row r of group g is channel 10 x g + r, so row 6 of group 1 is channel 16.
 * The counters live in the process between calls, so a test that switches them on also calls
 * stats_Exit.
 */
#include "database/comm_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/channel_config_layout.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/tag_pieces.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The same code goes into the device's sixth_code, the value table and most stats_Init calls, so
// that set-up and checks meet on one table.
constexpr const char* kCode = "ZS";

// Rows of a group, 1-based, and what each is generated as.
struct RowCase {
  uint16_t row;
  const char* suffix;
  const char* description;
  uint8_t type;
  const char* text1;  // HighStateText or Units
  const char* text2;  // LowStateText
};
constexpr RowCase kRowCases[] = {
    {1, "ST", "STATUS", kChanTypeDO, "ENABLED", "DISABLED"},
    {2, "RS", "RESET COUNTS", kChanTypeDO, "RESET", "NORESET"},
    {3, "RB", "RECEIVE BYTES", kChanTypeAO, "BYTES", ""},
    {4, "RP", "RECEIVE PACKETS", kChanTypeAO, "PACKETS", ""},
    {5, "RT", "RECEIVE TIMEOUTS", kChanTypeAO, "TIMEOUTS", ""},
    {6, "RE", "RECEIVE COMM ERRORS", kChanTypeAO, "ERRORS", ""},
    {7, "RC", "RECEIVE CRC ERRORS", kChanTypeAO, "ERRORS", ""},
    {8, "TB", "TRANSMIT BYTES", kChanTypeAO, "BYTES", ""},
    {9, "TP", "TRANSMIT PACKETS", kChanTypeAO, "PACKETS", ""},
    {10, "TE", "TRANSMIT ERRORS", kChanTypeAO, "ERRORS", ""},
};

// A text may fill all 32 bytes without a terminator, so the length is bounded by strnlen.
std::string state_text(const char (&field)[32]) { return std::string(field, strnlen(field, 32)); }

// Copies the word out of the byte array, which avoids reading it through a pointer of another
// type.
uint32_t flags_of(const ChannelConfig& rec) {
  uint32_t flags;
  std::memcpy(&flags, rec.bytes + kChanFlagsOffset, sizeof flags);
  return flags;
}

// A Tag is name, number, group and suffix joined by underscores; number 0 and group 0 are left out
// and a group is written with three digits. The parts share 15 characters: 5 + 2 + 4 + 3 = 14 for
// ABCDE_9_001_RT. A five-digit number does not shorten the name further, so ABCDEFGH_12345_ uses
// up all 15 and the suffix is lost.
TEST(CommStatsConfigs, TagsAndDescriptionsFollowNumberAndGroup) {
  const struct {
    const char* name;
    uint16_t number;
    uint16_t group;
    uint16_t row;
    const char* tag;
    const char* description;
  } cases[] = {
      {"ZORPA", 3, 0, 3, "ZORPA_3_RB", "ZORPA_3_RECEIVE BYTES"},
      {"ZORPA", 3, 2, 6, "ZORPA_3_002_RE", "ZORPA_3_002_RECEIVE COMM ERRORS"},
      {"ZORPA", 0, 0, 1, "ZORPA_ST", "ZORPA_STATUS"},
      {"ZORPA", 0, 12, 8, "ZORPA_012_TB", "ZORPA_012_TRANSMIT BYTES"},
      // Cut to 15 and 32: every Tag of the group is the same.
      {"ABCDEFGH", 12345, 0, 1, "ABCDEFGH_12345_", "ABCDEFGH_12345_STATUS"},
      {"ABCDEFGH", 12345, 0, 6, "ABCDEFGH_12345_", "ABCDEFGH_12345_RECEIVE COMM ERRO"},
      // The name is cut to 9, 8 and 5 characters as the parts demand.
      {"ABCDEFGHIJKL", 7, 0, 4, "ABCDEFGHI_7_RP", "ABCDEFGHI_7_RECEIVE PACKETS"},
      {"ABCDEFGHIJKL", 0, 1, 5, "ABCDEFGH_001_RT", "ABCDEFGH_001_RECEIVE TIMEOUTS"},
      {"ABCDEFGHIJKL", 9, 1, 5, "ABCDE_9_001_RT", "ABCDE_9_001_RECEIVE TIMEOUTS"},
      {"ABCDEFGHIJKLMNOP", 0, 0, 2, "ABCDEFGHIJKL_RS", "ABCDEFGHIJKL_RESET COUNTS"},
  };
  for (const auto& c : cases) {
    ChannelConfig recs[kStatsRowsPerGroup];
    // Starting from garbage instead of zeros makes a text that the generator leaves unwritten or
    // unterminated fail the comparison.
    std::memset(recs, 0xAB, sizeof recs);
    stats_MakeChannelConfigs(c.name, c.number, c.group, recs);
    EXPECT_STREQ(tag_GetTag(&recs[c.row - 1]), c.tag) << c.name << " " << c.number;
    EXPECT_STREQ(tag_GetDescription(&recs[c.row - 1]), c.description) << c.name;
  }
}

TEST(CommStatsConfigs, RowsCarryTypesTextsAndEnable) {
  ChannelConfig recs[kStatsRowsPerGroup];
  std::memset(recs, 0xAB, sizeof recs);
  stats_MakeChannelConfigs("ZORPA", 1, 0, recs);
  for (const auto& c : kRowCases) {
    const ChannelConfig& rec = recs[c.row - 1];
    SCOPED_TRACE(c.suffix);
    // The type is read through the analog layout for DO rows too, so it has to lie at the same
    // place in both layouts.
    EXPECT_EQ(rec.analog.type, c.type);
    EXPECT_EQ(flags_of(rec), 0x1u);
    if (c.type == kChanTypeDO) {
      EXPECT_EQ(state_text(rec.digital.high_state_text), c.text1);
      EXPECT_EQ(state_text(rec.digital.low_state_text), c.text2);
    } else {
      EXPECT_STREQ(tag_GetUnits(&rec), c.text1);
      EXPECT_EQ(rec.analog.gain, 0.0f);  // the rest of the record zeroed
    }
  }
}

// A device ZORPA 3 whose sixth table ZS has `channels` channels, each
// configuration record filled with a marker; a second table SM of 9.
DeviceRecord* BuildDb(vtxtest::RuntimeDb* db, uint16_t channels, uint16_t bytes_per_channel = 8,
                      std::vector<uint8_t> config_area = {}) {
  vtxtest::RuntimeDbDescription desc;
  vtxtest::RtDevice dev;
  dev.number = 3;
  dev.directory = "ZORPA3";
  dev.sixth_code = kCode;
  dev.config_area = std::move(config_area);
  desc.devices.push_back(dev);
  vtxtest::RtTable table;
  table.code = kCode;
  table.channels = channels;
  table.bytes_per_channel = bytes_per_channel;
  // One configuration record is 216 bytes. Records that stats_Init must leave alone are recognised
  // by this marker in their first byte.
  std::array<uint8_t, 216> marker{};
  marker.fill(0x5A);
  table.configs.assign(channels, marker);
  desc.tables.push_back(table);
  vtxtest::RtTable small;
  small.code = "SM";
  small.channels = 9;
  desc.tables.push_back(small);
  if (!db->Build(desc)) return nullptr;
  return db_FindDevice("ZORPA", 3);
}

// Channel n is 1-based. This is a free function because the child processes of
// UnsuitableTablesLeaveStatisticsOff have no fixture to ask.
const ChannelConfig* config_at(int n) {
  return static_cast<const ChannelConfig*>(db_GetChannelConfigs(kCode)) + (n - 1);
}

class CommStats : public vtxtest::IsolatedTest {
 protected:
  void Build(uint16_t channels, uint16_t bytes_per_channel = 8,
             std::vector<uint8_t> config_area = {}) {
    device_ = BuildDb(&db_, channels, bytes_per_channel, std::move(config_area));
    ASSERT_NE(device_, nullptr);
  }

  // The view is taken anew on each call, so a test sees the header as it stands now, including a
  // changed channel_count.
  DbValueTableView View() const {
    DbValueTableView view{};
    EXPECT_EQ(db_CheckValueTable(db_GetDataSegment(kCode), &view), 0);
    return view;
  }
  // Channel n (1-based) of the statistics table.
  uint32_t Status(int n) const { return View().status[n - 1]; }
  float Value(int n) const { return View().values[n - 1]; }
  const ChannelConfig* Config(int n) const { return config_at(n); }

  vtxtest::RuntimeDb db_;
  DeviceRecord* device_ = nullptr;
};

TEST_F(CommStats, InitGeneratesAndPublishesWholeGroupsOnly) {
  // 25 channels hold 25 / 10 = 2 whole groups; channels 21 to 25 belong to none and keep their
  // marker and zero status.
  Build(25);
  device_->running = 1;
  stats_Init(device_, kCode);

  EXPECT_STREQ(tag_GetTag(Config(3)), "ZORPA_3_RB");
  EXPECT_STREQ(tag_GetTag(Config(16)), "ZORPA_3_001_RE");
  EXPECT_STREQ(tag_GetDescription(Config(20)), "ZORPA_3_001_TRANSMIT ERRORS");
  for (int n = 21; n <= 25; ++n) EXPECT_EQ(Config(n)->bytes[0], 0x5A) << n;
  // Generating the records also stamps the table's configuration time.
  EXPECT_NE(View().table->config_time.seconds, 0);

  // Group 0's activity mark starts as the device's running byte.
  EXPECT_EQ(Status(1) & kStatusState, kStatusState);
  // The running byte concerns group 0 only; group 1 stays inactive until something is counted into
  // it.
  EXPECT_EQ(Status(11) & kStatusState, 0u);
  EXPECT_EQ(Status(1) & kStatusBad, 0u);
  EXPECT_EQ(Status(12) & kStatusBad, 0u);
  EXPECT_EQ(Status(13) & kStatusBad, 0u);
  EXPECT_EQ(Value(13), 0.0f);
  for (int n = 21; n <= 25; ++n) EXPECT_EQ(Status(n), 0u) << n;
  stats_Exit();
}

TEST_F(CommStats, CountsIntoTheGroupAndGroupZero) {
  Build(30);
  stats_Init(device_, kCode);
  ASSERT_EQ(Status(1) & kStatusState, 0u);  // not running at set-up

  // A count into another group is added to group 0 as well, which holds the totals: 5 shows up in
  // channels 13 and 3. Only the addressed group is marked active.
  stats_AddRxBytes(1, 5);
  EXPECT_EQ(Value(13), 5.0f);
  EXPECT_EQ(Value(3), 5.0f);
  EXPECT_EQ(Status(11) & kStatusState, kStatusState);
  EXPECT_EQ(Status(1) & kStatusState, 0u);  // group 0's mark left alone
  EXPECT_EQ(Value(23), 0.0f);

  // Row 3 is missing here because it already holds the 5 from above.
  const struct {
    void (*add)(uint16_t, uint32_t);
    int row;
  } adds[] = {{stats_AddRxPackets, 4},   {stats_AddRxTimeouts, 5}, {stats_AddRxErrors, 6},
              {stats_AddRxCrcErrors, 7}, {stats_AddTxBytes, 8},    {stats_AddTxPackets, 9},
              {stats_AddTxErrors, 10}};
  for (const auto& a : adds) {
    a.add(0, static_cast<uint32_t>(a.row));
    // A count addressed to group 0 is added once, not once as a group and again as a total:
    // stats_AddTxBytes(0, 8) gives 8, not 16.
    EXPECT_EQ(Value(a.row), static_cast<float>(a.row)) << a.row;
    EXPECT_EQ(Value(10 + a.row), 0.0f) << a.row;
  }
  EXPECT_EQ(Status(1) & kStatusState, kStatusState);

  // Groups not below G and rows outside 1 to 10 are dropped.
  stats_Add(3, 7, 3);
  // The arguments are group, amount and row. Row 11 of group 0 would otherwise fall on channel 11,
  // the ST of group 1. The dropped count for group 3 does not reach the totals either, or channel
  // 3 would read 12.
  stats_Add(0, 7, 0);
  stats_Add(0, 7, 11);
  EXPECT_EQ(Value(3), 5.0f);
  stats_Exit();
}

TEST_F(CommStats, CountersWrapAndPublishAsUnsigned) {
  Build(10);
  stats_Init(device_, kCode);
  // 2 to the power of 31 would come out negative if the counter were published as a signed number.
  stats_AddTxBytes(0, 2147483648u);
  EXPECT_EQ(Value(8), 2147483648.0f);
  stats_AddRxBytes(0, 4294967295u);
  // A float cannot hold 4294967295 exactly; the literal and the published value both round to
  // 4294967296, so they compare equal.
  EXPECT_EQ(Value(3), 4294967295.0f);
  // The wrap to 0 happens in the 32-bit integer counter. A total kept as float would stay at
  // 4294967296.
  stats_AddRxBytes(0, 1);
  EXPECT_EQ(Value(3), 0.0f);
  stats_Exit();
}

TEST_F(CommStats, ResetRequestZeroesTheGroupAtTheNextCount) {
  Build(20);
  stats_Init(device_, kCode);
  stats_AddRxBytes(1, 40);
  stats_AddTxPackets(1, 2);
  // The runtime's user writes 1 to RS of group 1.
  View().status[11] |= kStatusState;
  // The count that meets the request is itself wiped from group 1, so channel 14 reads 0 and not
  // 1, while group 0 still gains it in channel 4. The request bit is cleared, so the reset happens
  // once.
  stats_AddRxPackets(1, 1);
  EXPECT_EQ(Status(12) & kStatusState, 0u);
  EXPECT_EQ(Value(13), 0.0f);
  EXPECT_EQ(Value(14), 0.0f);
  EXPECT_EQ(Value(19), 0.0f);
  EXPECT_EQ(Status(11) & kStatusState, kStatusState);  // ST stays for this publication
  // Group 0 keeps its totals.
  EXPECT_EQ(Value(3), 40.0f);
  EXPECT_EQ(Value(4), 1.0f);

  stats_AddRxPackets(1, 1);
  EXPECT_EQ(Value(14), 1.0f);
  EXPECT_EQ(Status(11) & kStatusState, kStatusState);
  stats_Exit();
}

// A count whose publication could not be made (the table's header no
// longer holds the groups) is published with the next one.
TEST_F(CommStats, CountsOfASkippedPublicationGoOutWithTheNext) {
  Build(10);
  stats_Init(device_, kCode);
  ValueTable* table = View().table;
  table->channel_count = 9;  // the runtime shrinks the table meanwhile
  stats_AddRxBytes(0, 7);
  // The count must be back at 10 before Value is used, because the values start behind one status
  // word per channel: at 20 + 4 x 10 = 60, but at 56 for 9 channels.
  table->channel_count = 10;
  EXPECT_EQ(Value(3), 0.0f);
  stats_AddTxBytes(0, 2);
  EXPECT_EQ(Value(3), 7.0f);
  EXPECT_EQ(Value(8), 2.0f);
  stats_Exit();
}

// The cases are a code without a table, a table of 9 channels, 12 bytes per channel, too few
// channels for one group, and no code at all. Each runs in its own child, whose result is 0 for
// untouched, 1 for written to, 2 for a failed build and 3 for an unreadable table.
TEST(CommStatsTables, UnsuitableTablesLeaveStatisticsOff) {
  const struct {
    uint16_t channels;
    uint16_t bytes_per_channel;
    const char* code;
  } cases[] = {{20, 8, "QQ"}, {20, 8, "SM"}, {20, 12, kCode}, {9, 8, kCode}, {20, 8, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code ? c.code : "(null)") + " " + std::to_string(c.channels) + " " +
                 std::to_string(c.bytes_per_channel));
    EXPECT_EQ(vtxtest::RunInChild([&] {
                vtxtest::IsolatedEnv env;
                vtxtest::RuntimeDb db;
                DeviceRecord* device = BuildDb(&db, c.channels, c.bytes_per_channel);
                if (device == nullptr) return 2;
                // With the device running, a publication would set the activity bit in the first
                // status word, so a status of 0 shows that none took place.
                device->running = 1;
                stats_Init(device, c.code);
                stats_AddRxBytes(0, 5);
                DbValueTableView view{};
                // The look is at table ZS in every case, also where the code given to stats_Init
                // names another one. The 12-byte table passes this check, so its refusal comes
                // from stats_Init.
                if (db_CheckValueTable(db_GetDataSegment(kCode), &view) != 0) return 3;
                return config_at(1)->bytes[0] == 0x5A && view.status[0] == 0 ? 0 : 1;
              }),
              0);
  }
}

// A configuration table too short for the groups of its value table.
TEST_F(CommStats, ShortConfigurationTableLeavesStatisticsOff) {
  Build(10);
  ValueTable header{};
  std::memcpy(header.table_code, "XC", 2);
  header.bytes_per_channel = 8;
  header.channel_count = 20;
  void* data = shm_CreateDatabase("qv_XC", sizeof header + 8 * 20);
  // 20 channels make two groups and need 20 records, but 15 fit. Group 0 alone would have room,
  // yet nothing is generated: the first byte stays 0.
  void* conf = shm_CreateDatabase("qv_XC_conf", 15 * 216);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(shm_WriteData(data, &header, sizeof header, 0), 0);
  stats_Init(device_, "XC");
  stats_AddRxBytes(1, 5);
  // Starts as 0xFF so that the 0 expected below can only come from the segment.
  uint8_t first = 0xFF;
  ASSERT_EQ(shm_ReadData(conf, &first, 1, 0), 0);
  EXPECT_EQ(first, 0);
  DbValueTableView view{};
  ASSERT_EQ(db_CheckValueTable(data, &view), 0);
  EXPECT_EQ(view.values[12], 0.0f);
}

// After a good set-up, a set-up on a table that does not suit switches the
// statistics off: counting afterwards touches nothing.
TEST_F(CommStats, FailingSecondInitSwitchesOff) {
  Build(20);
  stats_Init(device_, kCode);
  stats_AddRxBytes(0, 5);
  ASSERT_EQ(Value(3), 5.0f);
  stats_Init(device_, "SM");
  stats_AddRxBytes(0, 5);
  stats_AddRxBytes(1, 5);
  // An explicit publication must do nothing either, not just the counting functions.
  stats_Publish();
  EXPECT_EQ(Value(3), 5.0f);
  EXPECT_EQ(Value(13), 0.0f);
  stats_Exit();
  EXPECT_EQ(Status(1) & kStatusState, kStatusState);  // no exit publication either

  // A new good set-up restarts from 0.
  stats_Init(device_, kCode);
  // Set-up publishes the cleared counters at once, replacing the 5 still in the table.
  EXPECT_EQ(Value(3), 0.0f);
  stats_Exit();
}

TEST_F(CommStats, ExitWritesEveryStatusZeroAndStopsCounting) {
  Build(30);
  // Needed for group 0's mark: the counts into groups 1 and 2 add to its totals but do not mark it
  // active.
  device_->running = 1;
  stats_Init(device_, kCode);
  stats_AddRxBytes(1, 1);
  stats_AddRxBytes(2, 1);
  ASSERT_EQ(Status(1) & Status(11) & Status(21) & kStatusState, kStatusState);
  stats_Exit();
  EXPECT_EQ(Status(1) & kStatusState, 0u);
  EXPECT_EQ(Status(11) & kStatusState, 0u);
  EXPECT_EQ(Status(21) & kStatusState, 0u);
  // Exit clears the activity marks but leaves the counts, here the total of 1 + 1 from two groups.
  EXPECT_EQ(Value(3), 2.0f);
  stats_AddRxBytes(0, 1);
  EXPECT_EQ(Value(3), 2.0f);
  stats_Exit();  // a second exit does nothing
}

TEST_F(CommStats, StatusTextsCarryThePortText) {
  // The build's description plug-in; without it this test cannot show anything.
  const std::string dir = ZORPA_EX_DIR;
  ASSERT_TRUE(fs::is_regular_file(dir + "/ZORPA_ex.so")) << "ZORPA_ex.so is missing from " << dir;
  std::vector<uint8_t> area(64, 0);
  area[4] = 0;  // serial
  std::memcpy(area.data() + 28, "COM3", 4);
  Build(20, 8, area);
  // stats_Init looks for the plug-in by this variable each time it runs, so it must be set before
  // the call.
  ASSERT_EQ(setenv("VTX_BIN", dir.c_str(), 1), 0);
  stats_Init(device_, kCode);
  // Channels 1 and 11 are the ST rows of both groups. The port is appended to them alone; RS keeps
  // its plain text.
  for (int n : {1, 11}) {
    EXPECT_EQ(state_text(Config(n)->digital.high_state_text), "ENABLED COM3") << n;
    EXPECT_EQ(state_text(Config(n)->digital.low_state_text), "DISABLED COM3") << n;
  }
  EXPECT_EQ(state_text(Config(2)->digital.high_state_text), "RESET");
  stats_Exit();

  // Without the plug-in the texts carry no port.
  ASSERT_EQ(setenv("VTX_BIN", env_.path("nothing").c_str(), 1), 0);
  stats_Init(device_, kCode);
  EXPECT_EQ(state_text(Config(1)->digital.high_state_text), "ENABLED");
  stats_Exit();
}

}  // namespace
