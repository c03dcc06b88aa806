// The device commands: DEVCAP.TXT records as the parser checks them (each
// message with the faulty field between its markers), the listing and the
// count from DEVCAP.TXT when no server answers, the list and table replies
// taken apart, and the requests as they are sent.
#include "runtime_client/rts_devices.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "database/capture_file.h"
#include "runtime_client/commands_fixture.h"
#include "support/fake_pipe_server.h"

namespace {

using clienttest::CommandsTest;

// A two-letter prefix such as "AI" may fill both bytes and leave no NUL, so the length is bounded
// at 2; a one-letter prefix such as "D" stops at its NUL.
std::string Prefix(const DeviceChannelRange& r) { return std::string(r.prefix, strnlen(r.prefix, 2)); }

// A record whose every byte is stale, as a caller's array may hold it.
DeviceListRecord Stale() {
  DeviceListRecord r;
  // The 'x' fill lets a later check for '\0' or 0 prove that the code under test wrote that byte,
  // and a check for 'x' prove that it did not.
  std::memset(&r, 'x', sizeof r);
  return r;
}

// Fixture that drives the capture reader and the record parser directly, without the listing calls
// in between, so that each record's own result and the error text can be seen.
class DeviceCapture : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    UseConfigRoot();
  }
  // Parses every record of a DEVCAP.TXT of `lines` as the listing does,
  // each against those before it: the results, and the error text after
  // the last.
  std::vector<int> ParseAll(const std::vector<std::string>& lines, std::string* error,
                            std::vector<DeviceListRecord>* out = nullptr) {
    WriteCapture("DEVCAP.TXT", lines);
    // There is one slot for each line, comment lines included, so a file with comments leaves the
    // last slots stale.
    std::vector<DeviceListRecord> records(lines.size(), Stale());
    std::vector<int> results;
    EXPECT_GE(cap_Open((root_ + "/DEVCAP.TXT").c_str()), 0);
    char* fields[9];
    int offsets[9];
    for (size_t i = 0; i < lines.size(); ++i) {
      // The reader passes over comment lines, so the results can be fewer than the lines: "*
      // devices" and one record give a single result.
      const int n = cap_NextFields(fields, offsets, 9);
      if (n <= 0) break;
      // The parser gets both the slot to fill and the start of the array, and so can compare the
      // new record with the earlier ones. The loop goes on after a rejection, which is why the
      // error text belongs to the last record only when that one is rejected.
      results.push_back(
          rts_ParseDeviceRecord(nullptr, &records[i], fields, offsets, n, records.data()));
    }
    // Path and error text are copied into strings while the file is still open, so the checks do
    // not depend on what closing does to the reader's buffers.
    path_ = cap_GetPath() != nullptr ? cap_GetPath() : "";
    *error = cap_GetErrorText() != nullptr ? cap_GetErrorText() : "";
    cap_Close();
    if (out != nullptr) *out = records;
    return results;
  }
  std::string path_;
};

TEST_F(DeviceCapture, ARecordGivesItsDeviceAndClearsTheRangesAfterIt) {
  std::string error;
  std::vector<DeviceListRecord> r;
  // The print name comes back in capitals, and the directory name is built from the name in
  // capitals, '_' and the number: psu and 7 give PSU_7.
  ASSERT_EQ(ParseAll({"* devices", "psu,7,supply,AI:8,DI:4"}, &error, &r), std::vector<int>{1});
  EXPECT_STREQ(r[0].name, "psu");
  EXPECT_EQ(r[0].number, 7);
  EXPECT_STREQ(r[0].print_name, "SUPPLY");
  EXPECT_STREQ(r[0].directory_name, "PSU_7");
  EXPECT_EQ(Prefix(r[0].ranges[0]), "AI");
  EXPECT_EQ(r[0].ranges[0].count, 8);
  EXPECT_EQ(Prefix(r[0].ranges[1]), "DI");
  EXPECT_EQ(r[0].ranges[1].count, 4);
  // The record names two ranges, so entries 2 to 5 must have been cleared from their 'x' fill.
  for (int k = 2; k < 6; ++k) {
    EXPECT_EQ(r[0].ranges[k].prefix[0], '\0') << k;
    EXPECT_EQ(r[0].ranges[k].count, 0) << k;
  }
}

TEST_F(DeviceCapture, KeptAsTheRuntimeReadsThem) {
  std::string error;
  std::vector<DeviceListRecord> r;
  // A field without ':' is an empty range; the number is read with at most
  // three characters, whatever follows; one letter is a prefix.
  ASSERT_EQ(ParseAll({"psu,7x,supply,none,D:3", "psu,8,other,AI:8", "psu2,7,third,AI:8"}, &error,
                     &r),
            (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(r[0].number, 7);
  // The field "none" still takes up its place: it leaves range 0 empty, and "D:3" goes to range 1
  // instead of moving up.
  EXPECT_EQ(r[0].ranges[0].prefix[0], '\0');
  EXPECT_EQ(Prefix(r[0].ranges[1]), "D");
  EXPECT_EQ(r[0].ranges[1].count, 3);
  // The second record shares its name with the first and the third shares its number, yet both
  // pass: only name and number together make a duplicate.
  EXPECT_STREQ(r[1].directory_name, "PSU_8");
}

struct RejectCase {
  const char* name;
  std::vector<std::string> lines;  // the last one is rejected
  const char* message;
  std::string shown;  // the rejected record as the error text shows it
};

// Joins the parsing fixture with gtest's parameter interface, so each RejectCase runs as a test of
// its own with a fresh fixture.
class DeviceRejects : public DeviceCapture, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(DeviceRejects, WithItsMessageAndTheFieldMarked) {
  const RejectCase& c = GetParam();
  std::string error;
  // Every record before the last must be accepted, so a case of two lines expects {1, -2}. This
  // shows that the duplicate is refused because of the record before it.
  std::vector<int> expected(c.lines.size(), 1);
  expected.back() = -2;
  ASSERT_EQ(ParseAll(c.lines, &error), expected);
  // ParseAll must have run by now, since it sets path_. The number of lines serves as the line
  // number because the rejected record is the last one and no case holds a comment line.
  EXPECT_EQ(error, "Can't Parse " + path_ + "\nLine " + std::to_string(c.lines.size()) +
                       " : **** " + c.message + " ****\n" + c.shown + "\nError : 1\n");
}

// One character more than the 24 that a print name can hold.
const std::string k25(25, 'p');

// A field that is present but wrong stands between '>' and '<', while a missing or empty name,
// number or print name is shown without markers. A duplicate of name and number has both fields
// inside one pair. SamePrintName gives "supply" and "SUPPLY", so the comparison does not depend on
// case. The first member of each case becomes part of the gtest name and must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, DeviceRejects,
    ::testing::Values(
        RejectCase{"NoName", {",7,supply,AI:8"}, "no device name specified", ",7,supply,AI:8"},
        RejectCase{"NameTooLong", {"powersup1,7,supply,AI:8"}, "device name too long",
                   ">powersup1<,7,supply,AI:8"},
        RejectCase{"NoNumber", {"psu"}, "no device number specified", "psu"},
        RejectCase{"EmptyNumber", {"psu,,supply,AI:8"}, "no device number specified",
                   "psu,,supply,AI:8"},
        RejectCase{"NumberZero", {"psu,0,supply,AI:8"}, "invalid device number",
                   "psu,>0<,supply,AI:8"},
        RejectCase{"Number100", {"psu,100,supply,AI:8"}, "invalid device number",
                   "psu,>100<,supply,AI:8"},
        RejectCase{"NumberNotANumber", {"psu,x7,supply,AI:8"}, "invalid device number",
                   "psu,>x7<,supply,AI:8"},
        RejectCase{"NoPrintName", {"psu,7,,AI:8"}, "no print name specified", "psu,7,,AI:8"},
        RejectCase{"PrintNameTooLong", {"psu,7," + k25 + ",AI:8"}, "print name too long",
                   "psu,7,>" + k25 + "<,AI:8"},
        RejectCase{"NoRanges", {"psu,7,supply"}, "no channel range(s) defined", "psu,7,supply"},
        RejectCase{"DigitPrefix", {"psu,7,supply,AI:8,1A:4"}, "invalid channel prefix",
                   "psu,7,supply,AI:8,>1A:4<"},
        RejectCase{"NoPrefix", {"psu,7,supply,:4"}, "invalid channel prefix",
                   "psu,7,supply,>:4<"},
        RejectCase{"NoChannels", {"psu,7,supply,AI:0"}, "invalid number of channels",
                   "psu,7,supply,>AI:0<"},
        // One past 16 bits must not pass as one channel.
        RejectCase{"ChannelsPast16Bits", {"psu,7,supply,AI:65537"}, "invalid number of channels",
                   "psu,7,supply,>AI:65537<"},
        RejectCase{"SameNameAndNumber", {"psu,7,supply,AI:8", "psu,7,other,AI:8"},
                   "duplicate device name and number", ">psu,7<,other,AI:8"},
        RejectCase{"SamePrintName", {"psu,7,supply,AI:8", "psu2,8,SUPPLY,AI:8"},
                   "duplicate print name", "psu2,8,>SUPPLY<,AI:8"}),
    [](const auto& info) { return std::string(info.param.name); });

// The listing from DEVCAP.TXT when no server answers.
class DeviceFallBack : public DeviceCapture {
 protected:
  void SetUp() override {
    DeviceCapture::SetUp();
    // The names serve the selector tests: zorpa and zorpasup share their first five letters, and
    // meter has exactly five.
    WriteCapture("DEVCAP.TXT", {"* the runtime's devices", "psu,1,bench,AI:8", "zorpa,2,lab,AI:4",
                                "zorpasup,3,rack,AI:2,DI:2", "hmp,4,spare,AO:4",
                                "meter,5,front,AI:1"});
  }
  std::vector<DeviceListRecord> records_ = std::vector<DeviceListRecord>(8, Stale());
};

TEST_F(DeviceFallBack, TheSelectorPicksTheRecords) {
  EXPECT_EQ(rts_CountDevices(nullptr), 5);
  // "*,3" asks for the first three records; the comment line at the top of the file is not counted
  // as one.
  ASSERT_EQ(rts_GetDevices(nullptr, "*,3", records_.data()), 3);
  EXPECT_STREQ(records_[0].print_name, "BENCH");
  EXPECT_STREQ(records_[2].print_name, "RACK");
  EXPECT_EQ(records_[3].name[0], 'x') << "only the records asked for are written";

  // Asking for more than the file holds is no error: the result is the five that exist.
  ASSERT_EQ(rts_GetDevices(nullptr, "*,9", records_.data()), 5);
  EXPECT_STREQ(records_[4].directory_name, "METER_5");

  records_[0] = Stale();
  // A bare number is a position in the file counted from 1, so 0 and 6 find nothing and give 0,
  // not a failure.
  ASSERT_EQ(rts_GetDevices(nullptr, "4", records_.data()), 1);
  EXPECT_STREQ(records_[0].name, "hmp");
  EXPECT_EQ(rts_GetDevices(nullptr, "0", records_.data()), 0);
  EXPECT_EQ(rts_GetDevices(nullptr, "6", records_.data()), 0);
  EXPECT_EQ(rts_GetDevices(nullptr, "*,0", records_.data()), 0);
}

TEST_F(DeviceFallBack, ANameMatchesThePrintNameOrTheFirstFiveLetters) {
  struct Case {
    const char* selector;
    const char* found;  // its print name; NULL for none
  };
  // "zorpax" agrees with both zorpa and zorpasup in five letters, and the earlier record, LAB, is
  // the one returned. "zorp" has only four letters and is no print name, so it finds nothing. Case
  // does not matter, as "lab" shows.
  const Case cases[] = {{"lab", "LAB"},    {"SPARE", "SPARE"}, {"zorpax", "LAB"},
                        {"meter", "FRONT"}, {"zorp", nullptr},  {"nothing", nullptr}};
  for (const Case& c : cases) {
    records_[0] = Stale();
    const int rc = rts_GetDevices(nullptr, c.selector, records_.data());
    if (c.found == nullptr) {
      EXPECT_EQ(rc, 0) << c.selector;
    } else {
      EXPECT_EQ(rc, 1) << c.selector;
      EXPECT_STREQ(records_[0].print_name, c.found) << c.selector;
    }
  }
}

TEST_F(DeviceFallBack, ARejectedRecordEndsTheListing) {
  WriteCapture("DEVCAP.TXT", {"psu,1,bench,AI:8", "psu,1,again,AI:8"});
  // The parser's -2 becomes the result of the whole listing, in place of a count of the one record
  // already accepted.
  EXPECT_EQ(rts_GetDevices(nullptr, "*,5", records_.data()), -2);
  // Alone, the second record is no duplicate.
  EXPECT_EQ(rts_GetDevices(nullptr, "2", records_.data()), 1);
  EXPECT_EQ(rts_GetDevices(nullptr, "again", records_.data()), 1);
}

// Each record is checked against every one before it, however far back.
TEST_F(DeviceFallBack, ARepeatOfAnyEarlierRecordEndsTheListing) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i)
    lines.push_back("dev" + std::to_string(i / 99) + "," + std::to_string(1 + i % 99) + ",unit " +
                    std::to_string(i) + ",AI:8");
  const struct {
    const char* name;
    const char* last;
    int result;
  } cases[] = {
      {"SameNameOtherNumber", "dev20,30,new unit,AI:8", 2001},
      {"RepeatedPrintName", "other,5,Unit 0,AI:8", -2},
      {"RepeatedNameAndNumber", "dev0,1,fresh,AI:8", -2},
  };
  std::vector<DeviceListRecord> records(lines.size() + 1);
  for (const auto& c : cases) {
    std::vector<std::string> file = lines;
    file.push_back(c.last);
    WriteCapture("DEVCAP.TXT", file);
    EXPECT_EQ(rts_GetDevices(nullptr, "*,3000", records.data()), c.result) << c.name;
  }
}

TEST_F(DeviceFallBack, WithoutTheFile) {
  // Without the file the two calls differ: the count reports failure with -1, while the listing
  // reports no records with 0.
  std::filesystem::remove(root_ + "/DEVCAP.TXT");
  EXPECT_EQ(rts_CountDevices(nullptr), -1);
  EXPECT_EQ(rts_GetDevices(nullptr, "*,3", records_.data()), 0);
}

// Requests and replies against a server the test scripts.
class DeviceReplies : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    UseConfigRoot();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
    // its server.
    ASSERT_TRUE(server_.ok());
  }
  vtxtest::FakePipeServer server_;
  std::vector<DeviceListRecord> records_ = std::vector<DeviceListRecord>(4, Stale());
};

TEST_F(DeviceReplies, ListRecordsFillTheirRanges) {
  // The leading 2 is the count and ';' parts the records. A full record has ten fields: name,
  // number, print name, directory name and six ranges; the five commas after AI:16 are five empty
  // ranges.
  server_.Script({"2,psu,7,SUPPLY,PSU_7,AI:16,,,,,;hmp,3,RACK,HMP_3,AI:4,DI:2,AO:4,DO:4,CI:1"});
  ASSERT_EQ(rts_GetDevices(nullptr, "*,2", records_.data()), 2);
  EXPECT_STREQ(records_[0].name, "psu");
  EXPECT_EQ(records_[0].number, 7);
  EXPECT_STREQ(records_[0].directory_name, "PSU_7");
  EXPECT_EQ(Prefix(records_[0].ranges[0]), "AI");
  EXPECT_EQ(records_[0].ranges[0].count, 16);
  for (int k = 1; k < 6; ++k) EXPECT_EQ(records_[0].ranges[k].prefix[0], '\0') << k;
  // Nine fields leave the sixth range empty, not as the array held it.
  EXPECT_EQ(Prefix(records_[1].ranges[4]), "CI");
  EXPECT_EQ(records_[1].ranges[5].prefix[0], '\0');
  EXPECT_EQ(records_[1].ranges[5].count, 0);
  EXPECT_EQ(server_.Texts(), std::vector<std::string>{"IE,*,2"});
}

TEST_F(DeviceReplies, MalformedListsFail) {
  // A record of too few fields fails the list; those before it stay.
  server_.Script({"2,psu,7,SUPPLY,PSU_7,AI:16,,,,;hmp,3,RACK,HMP_3,AI:4", "1"});
  // The second record has five fields, where the nine of the first are enough. The failure does
  // not undo psu, already stored in the first slot.
  EXPECT_EQ(rts_GetDevices(nullptr, "*,2", records_.data()), -1);
  EXPECT_STREQ(records_[0].name, "psu");
  EXPECT_EQ(rts_GetDevices(nullptr, "*,2", records_.data()), -1) << "no ','";
  // Names longer than their fields are cut and terminated.
  server_.Script({"1,averyverylongname," + std::string(40, '9') + "," + std::string(40, 'P') +
                  "," + std::string(40, 'D') + ",AI:1,,,,"});
  // The name is cut to 9 characters, the print name to 24 and the directory name to 12; the 40
  // digits of the number must not spoil the fields around it.
  ASSERT_EQ(rts_GetDevices(nullptr, "*,1", records_.data()), 1);
  EXPECT_STREQ(records_[0].name, "averyvery");
  EXPECT_EQ(std::strlen(records_[0].print_name), 24u);
  EXPECT_EQ(std::strlen(records_[0].directory_name), 12u);
}

TEST_F(DeviceReplies, ManyDevicesAskedForAreReadFromTheFile) {
  WriteCapture("DEVCAP.TXT", {"psu,1,bench,AI:8"});
  std::vector<DeviceListRecord> many(400);
  // A request for 400 records goes straight to the file, and "*,0" is answered without the server
  // too, which the empty list of received texts confirms.
  EXPECT_EQ(rts_GetDevices(nullptr, "*,400", many.data()), 1);
  EXPECT_EQ(rts_GetDevices(nullptr, "*,0", many.data()), 0);
  EXPECT_TRUE(server_.Texts().empty());
  // A server that fails falls back to the file as well.
  server_.Script({"-1,21", "-1,21"});
  EXPECT_EQ(rts_CountDevices(nullptr), 1);
  EXPECT_EQ(rts_GetDevices(nullptr, "bench", many.data()), 1);
  EXPECT_STREQ(many[0].directory_name, "PSU_1");
}

TEST_F(DeviceReplies, TableRecords) {
  // The fourth field is the text, cut to 30 characters. A fifth field replaces it, as in the
  // second record, and a record of three numbers gets an empty text.
  server_.Script({"3,1,2,300,a text of more than thirty characters in all;4,5,-6,,replaced "
                  "whole;7,8,9"});
  std::vector<DeviceTableRecord> t(3);
  std::memset(t.data(), 'x', t.size() * sizeof t[0]);
  ASSERT_EQ(rts_GetDeviceTable(nullptr, "*,3", t.data()), 3);
  EXPECT_EQ(t[0].number1, 1);
  EXPECT_EQ(t[0].number2, 2);
  EXPECT_EQ(t[0].number3, 300);
  EXPECT_STREQ(t[0].text, "a text of more than thirty cha");
  EXPECT_EQ(t[1].number3, -6);
  EXPECT_STREQ(t[1].text, "replaced whole");
  EXPECT_STREQ(t[2].text, "");
  // After the count only two fields are left, one short of the three numbers a record needs.
  server_.Script({"1,1,2"});
  EXPECT_EQ(rts_GetDeviceTable(nullptr, "1", t.data()), -1);
}

TEST_F(DeviceReplies, CommandsAsTheyAreSent) {
  // SE's reply fills the caller's buffer of length + 3 bytes exactly.
  server_.Answer([](const std::string& r) {
    // The count and comma take 2 bytes and the text 32766, together 32768 = 32765 + 3. The last
    // 's' therefore lands in se[32767], with no room left for a NUL.
    return r.rfind("SE,", 0) == 0 ? "5," + std::string(32766, 's') : std::string("5");
  });
  std::vector<char> se(32768);
  EXPECT_EQ(rts_CommandDevice(nullptr, 'i', "PSU_7"), 5);
  EXPECT_EQ(rts_CommandDevice(nullptr, 'r', "PSU_7"), 5);
  // Letters are sent in capitals, but a value beyond the letters goes out as a decimal number.
  EXPECT_EQ(rts_CommandDevice(nullptr, 300, "PSU_7"), 5);
  // The 99 is there so that the 0 read afterwards can only have been set by the call.
  errno = 99;
  EXPECT_EQ(rts_CommandDevice(nullptr, 'T', "PSU_7"), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(rts_DisableDevice(nullptr, "PSU_7"), 5);
  EXPECT_EQ(rts_EnableDevice(nullptr, "PSU_7"), 5);
  EXPECT_EQ(rts_SendSE(nullptr, "PSU_7", se.data(), 32765), 5);
  EXPECT_EQ(se[32767], 's');
  errno = 99;
  // 32765 is the largest length accepted; one more is refused before sending, with errno 0.
  EXPECT_EQ(rts_SendSE(nullptr, "PSU_7", se.data(), 32766), -1);
  EXPECT_EQ(errno, 0);
  // This request is sent, but the reply of 32768 bytes does not fit the 103 that a length of 100
  // allows, so the call fails afterwards.
  EXPECT_EQ(rts_SendSE(nullptr, "PSU_7", se.data(), 100), -1);
  EXPECT_EQ(errno, 234);
  // Names that would add arguments are refused before anything is sent.
  EXPECT_EQ(rts_DisableDevice(nullptr, "PSU_7,x"), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(rts_GetDevices(nullptr, "a;b", records_.data()), -1);
  EXPECT_EQ(errno, 87);
  // The list also proves the refusals: it has no entry for 'T', for length 32766 or for the names
  // with ',' or ';', while the SE of length 100 is there.
  EXPECT_EQ(server_.Texts(), (std::vector<std::string>{"CE,PSU_7,I", "CE,PSU_7,R", "CE,PSU_7,300",
                                                       "DE,PSU_7", "EE,PSU_7",
                                                       "SE,PSU_7,32765", "SE,PSU_7,100"}));
}

}  // namespace
