/*
 * Checks how channel records get from files in a configuration directory into memory. The tests
 * lay out a directory, write binary or XML channel files into it, call the import and compare raw
 * 216-byte records, errno and the event log with what was written. The XML tests also load a test
 * library whose exported hooks tell what it saw and change how it behaves, so it stays loaded
 * until the end of the test. The reload tests build a runtime database first and then watch the
 * return value, the configuration segment and its count of pending updates together.
 */
#include "config/channel_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "config/channel_config.h"
#include "database/db_directory.h"
#include "database/shm_layout.h"
#include "database/shm_segment.h"
#include "platform/os_dynlib.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

// A channel file of n records, record i filled with the byte i + 1.
std::string ChannelFile(int n) {
  // Eight header bytes come first, so record i starts at 8 + 216 * i; with n = 0 the file is the
  // header alone.
  std::string file(8, 'H');
  for (int i = 0; i < n; ++i) file.append(216, static_cast<char>(i + 1));
  return file;
}

class ChannelFileTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    dir_ = env_.path("cfg/NOLIB_1");
    std::filesystem::create_directories(dir_);
  }
  std::string dir_;
};

TEST_F(ChannelFileTest, RecordsAreReadByRange) {
  vtxtest::WriteFile(dir_ + "/ao", ChannelFile(5));
  std::vector<uint8_t> records(3 * 216, 0);
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindAO, records.data(), 2, 3, nullptr, 0, nullptr),
            0);
  const std::string file = ChannelFile(5);
  // Reading from record 2 starts at byte 8 + 2 * 216 = 440 and covers 3 * 216 = 648 bytes.
  EXPECT_EQ(std::memcmp(records.data(), file.data() + 440, 648), 0);
  // Asking past the end fails with a fixed code; so does a missing file.
  errno = 0;
  EXPECT_EQ(chan_ImportChannels(dir_.c_str(), kKindAO, records.data(), 3, 3, nullptr, 0, nullptr),
            -1);
  EXPECT_EQ(errno, 38);
  EXPECT_EQ(chan_ImportChannels(dir_.c_str(), kKindDO, records.data(), 0, 1, nullptr, 0, nullptr),
            -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(chan_ImportChannels(dir_.c_str(), kKindAO, records.data(), -1, 1, nullptr, 0, nullptr),
            -1);
  EXPECT_EQ(errno, 87);
}

TEST_F(ChannelFileTest, ExtraFileShortOrMissing) {
  char extra[8];
  // The fill makes it visible that the import zeroes the buffer when the extra file is missing,
  // which is no error. No records are asked for, so the missing ai file does not matter either.
  std::memset(extra, 'x', sizeof extra);
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindAI, nullptr, 0, 0, extra, 8, "chx.bin"), 0);
  EXPECT_EQ(std::string(extra, 8), std::string(8, '\0'));
  vtxtest::WriteFile(dir_ + "/chx.bin", "abc");
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindAI, nullptr, 0, 0, extra, 8, "chx.bin"), 0);
  EXPECT_EQ(std::string(extra, 8), std::string("abc\0\0\0\0\0", 8));
}

// Channel XML through the test description library.
class ChannelXmlTest : public vtxtest::IsolatedTest {
 protected:
  // Both library_ and dir_name_ are read here, so a derived fixture has to set them in its
  // constructor, which gtest runs before SetUp.
  void SetUp() override {
    cfgtest::SetSwitch("ReadXML", "ON");
    module_ = os_LoadLibrary(library_);
    ASSERT_NE(module_, nullptr);
    dir_ = env_.path(std::string("cfg/") + dir_name_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { os_FreeLibrary(module_); }
  // Gives an export of the loaded library as a typed function pointer, which must not be called
  // after TearDown has freed the library.
  template <typename Fn>
  Fn* Hook(const char* name) {
    return cfgtest::TestHook<Fn>(module_, name);
  }
  const char* library_ = XTEST_EX_PATH;
  const char* dir_name_ = "XTEST_1";
  void WriteChannels(const char* kind, const std::string& channels) {
    vtxtest::WriteFile(dir_ + "/" + kind + ".xml",
                       "<Channels xmlns=\"urn:vantorix:channels\">" + channels + "</Channels>");
  }
  // Asks the library for the element names of the channel it validated last, in one string with a
  // comma before and after each name; the list of an earlier channel is gone by then.
  std::string ChannelNames() {
    auto* fn =
        reinterpret_cast<const char* (*)()>(os_GetProcAddress(module_, "XTest_ChannelNames"));
    return fn();
  }
  std::string EventLog() { return vtxtest::ReadFile(env_.path("eventlog.txt")); }
  HMODULE module_ = nullptr;
  std::string dir_;
};

// A complete enabled analogue channel. MaximumUnits stands before MinimumUnits here, while the
// library reports them the other way round, so the reported order is not that of the file.
const char* kAnalog =
    "<Enable>On</Enable><Tag>PSU1_V</Tag><Description>Output voltage</Description>"
    "<Type>AI</Type><ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>Off</EventEnable>"
    "<Units>V</Units><MaximumUnits>32</MaximumUnits><MinimumUnits>0</MinimumUnits>"
    "<ReferenceEnable>Off</ReferenceEnable><SigChangeEnable>Off</SigChangeEnable>"
    "<ScalingEnable>On</ScalingEnable><Gain>2.5</Gain><Offset>-1</Offset>"
    "<LowAlarmEnable>Off</LowAlarmEnable><HighAlarmEnable>Off</HighAlarmEnable>"
    "<Analogue.Channel>2</Analogue.Channel><Analogue.Type>1</Analogue.Type>";

// The text to replace has to be present: otherwise find gives npos and replace throws
// std::out_of_range.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Ids in the file count from 1 while the first record of an import counts from 0, so id 3 fills
// record 2.
std::string Channel(int id, const std::string& body) {
  return "<Channel id=\"" + std::to_string(id) + "\">" + body + "</Channel>";
}

TEST_F(ChannelXmlTest, ChannelsAreFoundByIdAndMissingOnesAreUnused) {
  // Channel 3 stands before channel 1, channel 2 is absent and two elements are unknown; none of
  // this may fail the import or shift a record.
  WriteChannels("ai", Channel(3, "<Enable>Off</Enable><Type>AO</Type>") + "<Other/>" +
                          Channel(1, std::string("<Unknown/>") + kAnalog));
  std::vector<uint8_t> records(3 * 216, 0xEE);
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindAI, records.data(), 0, 3, nullptr, 0, nullptr),
            0)
      << EventLog();
  ChannelConfig c0;
  std::memcpy(&c0, records.data(), 216);
  EXPECT_EQ(c0.analog.type, kChanTypeAI);
  EXPECT_EQ(c0.analog.flags, analog_flag::kEnable | analog_flag::kScalingEnable);
  EXPECT_FLOAT_EQ(c0.analog.gain, 2.5f);
  EXPECT_FLOAT_EQ(c0.analog.maximum_units, 32.0f);
  EXPECT_EQ(c0.analog.analogue[0], 1);
  EXPECT_EQ(c0.analog.analogue[1], 2);
  EXPECT_EQ(c0.analog.reserved204[0], 0);      // bytes the view does not describe are zero
  EXPECT_EQ(ChannelNames(), ",Enable,Type,");  // the last channel validated
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindAI, records.data(), 0, 1, nullptr, 0, nullptr),
            0);
  EXPECT_EQ(ChannelNames(),
            ",Enable,Tag,Description,Type,ErrorAlarmEnable,EventEnable,Units,MinimumUnits,"
            "MaximumUnits,ReferenceEnable,SigChangeEnable,ScalingEnable,Gain,Offset,"
            "LowAlarmEnable,HighAlarmEnable,Analogue.Channel,Analogue.Type,");
  // An absent channel becomes a zeroed record with only the type byte at offset 24 set, taken from
  // the kind asked for. The 0xEE fill would show bytes left alone.
  std::vector<uint8_t> unused(216, 0);
  unused[24] = kKindAI;
  EXPECT_EQ(std::memcmp(records.data() + 216, unused.data(), 216), 0);
  EXPECT_EQ(records[2 * 216 + 24], kChanTypeAO);
}

TEST_F(ChannelXmlTest, FailuresNameTheChannel) {
  // Every case fails the import and must name the channel at fault in the event log. Channel 1
  // absent is an error here, though an absent channel 2 is accepted above. Element names and
  // values are case-sensitive, and the expected texts, spelling and double spaces included, have
  // to match the log exactly.
  const struct {
    const char* kind_name;
    int kind;
    std::string channels;
    std::string text;
  } cases[] = {
      {"ai", kKindAI, Channel(2, kAnalog), "XTEST_1ai Channel #1 - Channel id=1 Not Found"},
      {"di", kKindDI,
       Channel(1,
               "<Enable>On</Enable><Tag>T</Tag><Description>D</Description><Type>DI</Type>"
               "<ErrorAlarmEnable>On</ErrorAlarmEnable>"
               "<ErrorAlarmDriveCommon>Off</ErrorAlarmDriveCommon>"),
       "XTEST_1di Channel #1 - <ErrorAlarmPriority> Required"},
      {"ai", kKindAI,
       Channel(1, std::string(kAnalog) + "<EventEnable>On</EventEnable>") +
           Channel(2, "<Enable>On</Enable><Type>AI</Type>"),
       "XTEST_1ai Channel #2 - <Tag> Required"},
      {"ai", kKindAI,
       Channel(1,
               "<Enable>On</Enable><Tag>T</Tag><Description>D</Description><Type>AI</Type>"
               "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>On</EventEnable>"
               "<LowEventLimit>5</LowEventLimit><HighEventLimit>1</HighEventLimit>"),
       "XTEST_1ai Channel #1 - LowEventLimiit > HighEventLimit"},
      {"ai", kKindAI, Channel(1, "<enable>On</enable>"),
       "XTEST_1ai Channel #1 - <Enable> Required"},
      {"ai", kKindAI, Channel(1, "<Enable>on</Enable>"),
       "XTEST_1ai Channel #1 -  <Enable> invalid value \"on\""},
      {"do", kKindDO, Channel(1, "<Type>XX</Type>"),
       "XTEST_1do Channel #1 -  <Type> invalid value \"XX\""},
      {"ai", kKindAI,
       Channel(1, Replace(kAnalog, ">2</Analogue.Channel>", ">9</Analogue.Channel>")),
       "XTEST_1ai Channel #1 - Output out of range"},
  };
  for (const auto& c : cases) {
    WriteChannels(c.kind_name, c.channels);
    // A text left by an earlier case must not satisfy the search below.
    std::filesystem::remove(env_.path("eventlog.txt"));
    std::vector<uint8_t> records(2 * 216, 0);
    errno = 0;
    EXPECT_EQ(chan_ImportChannels(dir_.c_str(), c.kind, records.data(), 0, 2, nullptr, 0, nullptr),
              -1)
        << c.text;
    EXPECT_EQ(errno, 1465);
    EXPECT_NE(EventLog().find(c.text), std::string::npos) << EventLog();
  }
}

TEST_F(ChannelXmlTest, DisabledChannelNeedsNothingElse) {
  WriteChannels("di", Channel(1, "<Enable>Off</Enable>"));
  std::vector<uint8_t> record(216, 0xEE);
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindDI, record.data(), 0, 1, nullptr, 0, nullptr),
            0);
  EXPECT_EQ(record[24], kChanTypeDI);
  EXPECT_EQ(record[28], 0);
}

TEST_F(ChannelXmlTest, ExtraDataFollowsEachChannelWithinTheBuffer) {
  WriteChannels("ai", Channel(1, "<Enable>Off</Enable><Weight>7</Weight>") +
                          Channel(3, "<Enable>Off</Enable><Weight>9</Weight>"));
  // One 32-bit weight per channel, placed by channel and not packed: channel 3 lands in extra[2].
  // The ones show which slots were not written.
  uint32_t extra[3] = {1, 1, 1};
  std::vector<uint8_t> records(3 * 216, 0);
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindAI, records.data(), 0, 3, extra, 12, nullptr), 0)
      << EventLog();
  EXPECT_EQ(extra[0], 7u);
  EXPECT_EQ(extra[1], 1u);  // channel 2 is missing: skipped
  EXPECT_EQ(extra[2], 9u);
  // A library that claims more than the buffer holds cannot make the reader
  // write past it.
  auto* set_size =
      reinterpret_cast<void (*)(int32_t)>(os_GetProcAddress(module_, "XTest_SetChannelExtraSize"));
  set_size(1000);
  // Room for one weight only. The one of channel 1 is stored before the import fails, so after an
  // error the extra buffer may be partly filled.
  std::vector<uint32_t> small(1, 0);
  EXPECT_EQ(
      chan_ImportChannels(dir_.c_str(), kKindAI, records.data(), 0, 3, small.data(), 4, nullptr),
      -1);
  EXPECT_NE(EventLog().find("<Weight>  does not fit"), std::string::npos) << EventLog();
  EXPECT_EQ(small[0], 7u);
  set_size(4);
}

// The library with decorate hooks: each record read is marked by its
// Ex_Decorate_Channel_Hw, and the Weight converted into its own buffer is
// stored ten times over by its Ex_Decorate_Channel_Extra.
class DecoratedChannelBlob : public ChannelXmlTest,
                             public ::testing::WithParamInterface<cfgtest::BlobCase> {
 protected:
  DecoratedChannelBlob() {
    library_ = XDECO_EX_PATH;
    dir_name_ = "XDECO_1";
  }
  // The reset hook is code inside the library and has to run before the base class frees it. gtest
  // calls TearDown even when SetUp stopped at a failed assertion, hence the null check.
  void TearDown() override {
    if (module_ != nullptr) Hook<void()>("XTest_ResetDecorating")();
    ChannelXmlTest::TearDown();
  }
};

// However a hook hands its blob back, its conversion is taken, and only a
// buffer that is its own and flagged is freed (a wrong free aborts, a
// missed one is a leak under the sanitizers).
TEST_P(DecoratedChannelBlob, ConversionIsTakenAndOnlyTheHooksBufferFreed) {
  Hook<void(int)>("XTest_SetBlobMode")(GetParam().mode);
  WriteChannels("ai", Channel(1, std::string(kAnalog) + "<Weight>7</Weight>") +
                          Channel(3, "<Enable>Off</Enable><Weight>9</Weight>"));
  uint32_t extra[3] = {1, 1, 1};
  std::vector<uint8_t> records(3 * 216, 0);
  ASSERT_EQ(chan_ImportChannels(dir_.c_str(), kKindAI, records.data(), 0, 3, extra, 12, nullptr), 0)
      << EventLog();
  EXPECT_EQ(records[200], 'H');
  EXPECT_EQ(records[189], 2) << "the converted hardware field is kept";
  EXPECT_EQ(records[216 + 200], 0) << "a channel left out is not decorated";
  EXPECT_EQ(records[2 * 216 + 200], 'H');
  // Ten times the weights 7 and 9 of the XML. The slot of the absent channel becomes 0 here, where
  // the library without these hooks leaves it as it was.
  EXPECT_EQ(extra[0], 70u);
  EXPECT_EQ(extra[1], 0u);
  EXPECT_EQ(extra[2], 90u);
  EXPECT_EQ(Hook<int32_t()>("XTest_ChannelExtraSeen")(), 90) << "validated after decorating";
}

INSTANTIATE_TEST_SUITE_P(Modes, DecoratedChannelBlob, ::testing::ValuesIn(cfgtest::kBlobCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reloading a kind's shared table from the current directory.
class ChannelReloadTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    vtxtest::RtDevice device;
    device.print_name = "PSU";
    device.directory = "ZORPA_1";
    device.codes = {"AA", "AB", "", "", ""};
    vtxtest::RtTable table;
    table.code = "AA";
    table.channels = 3;
    vtxtest::RtTable empty;  // digital inputs, none configured
    empty.code = "AB";
    empty.channels = 0;
    vtxtest::RuntimeDbDescription description;
    description.devices.push_back(device);
    description.tables.push_back(table);
    description.tables.push_back(empty);
    ASSERT_TRUE(db_.Build(description));
    table_ = db_GetValueTable("AA");
    conf_ = db_GetConfSegment("AA");
    ASSERT_NE(table_, nullptr);
    ASSERT_NE(conf_, nullptr);
    // Two updates are opened so that the count can fall twice: one signal leaves 1, a second
    // leaves 0, and an unwanted signal shows.
    ASSERT_EQ(shm_BeginUpdate(conf_), 0);
    ASSERT_EQ(shm_BeginUpdate(conf_), 0);
  }
  uint16_t Pending() { return shm_Load16(conf_, kOffPendingUpdates); }
  std::string Conf() {
    return std::string(static_cast<const char*>(db_GetChannelConfigs("AA")), 3 * 216);
  }
  // Sets a fixed time so that a change of stamp does not depend on how fast the test runs. The
  // path is relative, so the current directory has to be env_.work_dir().
  void Touch(const std::string& file, int seconds) {
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type(std::chrono::seconds(1700000000 + seconds)));
  }
  vtxtest::RuntimeDb db_;
  ValueTable* table_ = nullptr;
  void* conf_ = nullptr;
};

TEST_F(ChannelReloadTest, ReloadsOnceWhenTheFileChanges) {
  vtxtest::WriteFile(env_.work_dir() + "/ai", ChannelFile(3));
  Touch("ai", 0);
  ASSERT_EQ(chan_ReloadIfChanged(kKindAI, table_), 3 * 216);
  EXPECT_EQ(Conf(), ChannelFile(3).substr(8));
  EXPECT_EQ(Pending(), 1);  // signalled once
  // The stamp matches the one kept in the table, so nothing is copied and no update is signalled.
  EXPECT_EQ(chan_ReloadIfChanged(kKindAI, table_), 0);
  EXPECT_EQ(Pending(), 1);
  // Same content, a new time (earlier counts as well).
  Touch("ai", -10);
  EXPECT_EQ(chan_ReloadIfChanged(kKindAI, table_), 3 * 216);
  EXPECT_EQ(Pending(), 0);
}

// Nothing to copy, yet a changed file is answered as reloaded: the table's
// stamp and the answer agree.
TEST_F(ChannelReloadTest, KindWithoutChannelsReloadsWhenItsFileChanges) {
  ValueTable* table = db_GetValueTable("AB");
  void* conf = db_GetConfSegment("AB");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(shm_BeginUpdate(conf), 0);
  vtxtest::WriteFile(env_.work_dir() + "/di", ChannelFile(0));
  Touch("di", 0);
  // Zero bytes copied would look like an unchanged file, so this case has an answer of its own.
  EXPECT_EQ(chan_ReloadIfChanged(kKindDI, table), kChanReloadedNoChannels);
  EXPECT_EQ(shm_Load16(conf, kOffPendingUpdates), 0) << "signalled";
  EXPECT_EQ(chan_ReloadIfChanged(kKindDI, table), 0);
  ValueTable first;
  std::memcpy(&first, table, sizeof first);
  Touch("di", 3);
  EXPECT_EQ(chan_ReloadIfChanged(kKindDI, table), kChanReloadedNoChannels);
  ValueTable second;
  std::memcpy(&second, table, sizeof second);
  EXPECT_EQ(second.config_time.seconds - first.config_time.seconds, 3) << "stamped";
  EXPECT_EQ(chan_ReloadIfChanged(kKindDI, table), 0);
}

TEST_F(ChannelReloadTest, FailedReadLeavesTheTableAsItWas) {
  vtxtest::WriteFile(env_.work_dir() + "/ai", ChannelFile(3));
  Touch("ai", 0);
  ASSERT_EQ(chan_ReloadIfChanged(kKindAI, table_), 3 * 216);
  const std::string before = Conf();
  ValueTable header_before;
  std::memcpy(&header_before, table_, sizeof header_before);
  // Two records and a half: the read fails part-way.
  vtxtest::WriteFile(env_.work_dir() + "/ai", ChannelFile(3).substr(0, 8 + 2 * 216 + 100));
  // The file has 8 + 2 * 216 + 100 = 540 bytes of the 656 needed, and a new time so that the
  // reload tries it.
  Touch("ai", 5);
  errno = 0;
  EXPECT_EQ(chan_ReloadIfChanged(kKindAI, table_), -1);
  EXPECT_EQ(errno, 38);
  // Neither the records nor the stamp in the header may change, and no update is signalled, so a
  // failed file is not mistaken for a loaded one next time.
  EXPECT_EQ(Conf(), before);
  EXPECT_EQ(std::memcmp(&header_before, table_, sizeof header_before), 0);
  EXPECT_EQ(Pending(), 1);
  // A table claiming more channels than its configuration segment holds.
  vtxtest::WriteFile(env_.work_dir() + "/ai", ChannelFile(4));
  Touch("ai", 6);
  // The file really holds four records, so the read alone would succeed; the refusal has to come
  // from the segment, which has room for 648 bytes and not 864.
  const uint16_t four = 4;
  std::memcpy(reinterpret_cast<char*>(table_) + offsetof(ValueTable, channel_count), &four, 2);
  EXPECT_EQ(chan_ReloadIfChanged(kKindAI, table_), -1);
  EXPECT_EQ(Conf(), before);
  // No file at all.
  std::filesystem::remove("ai");
  EXPECT_EQ(chan_ReloadIfChanged(kKindAI, table_), -1);
  EXPECT_EQ(errno, 2);
}

TEST_F(ChannelReloadTest, ExtraFileReloadsEvenWithAnUnchangedStamp) {
  vtxtest::WriteFile(env_.work_dir() + "/ai", ChannelFile(3));
  vtxtest::WriteFile(env_.work_dir() + "/ai.x", "xy");
  Touch("ai", 0);
  char extra[4] = {};
  // The time compared is that of ai, which tells nothing about ai.x, so a call that names an extra
  // file reloads even when ai is unchanged.
  ASSERT_EQ(chan_ReloadIfChangedEx(kKindAI, table_, extra, 4, "ai.x"), 3 * 216);
  vtxtest::WriteFile(env_.work_dir() + "/ai.x", "zw");
  EXPECT_EQ(chan_ReloadIfChangedEx(kKindAI, table_, extra, 4, "ai.x"), 3 * 216);
  EXPECT_EQ(std::string(extra, 2), "zw");
  EXPECT_EQ(chan_ReloadIfChangedEx(kKindAI, table_, nullptr, 0, nullptr), 0);
}

}  // namespace
