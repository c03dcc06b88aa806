// The processor commands: the listing and the count from DATPROC.TXT when
// no server answers, the list and table replies taken apart, and the
// requests as they are sent.
#include "runtime_client/rts_processors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_client/commands_fixture.h"
#include "support/fake_pipe_server.h"

namespace {

using clienttest::CommandsTest;

// The prefix field is read as at most two characters, since a full one such as "CA" may have no
// NUL behind it; an empty field gives "".
std::string Prefix(const ProcessorListRecord& r) { return std::string(r.prefix, strnlen(r.prefix, 2)); }

// Every byte is 'x', so a record the call never wrote still shows 'x' in name[0], and a field it
// should have cleared shows up as garbage.
ProcessorListRecord Stale() {
  ProcessorListRecord r;
  std::memset(&r, 'x', sizeof r);
  return r;
}

// No server runs in these tests, so the calls have to take their answers from the capture file.
class ProcessorFallBack : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    UseConfigRoot();
    // Six lines but five records, as the '*' line is a comment. The gaps are deliberate: calc1 has
    // no print name, alarm has no range and trend has no run field.
    WriteCapture("DATPROC.TXT", {"* the runtime's processors", "calc1,,a-CA:100,RUN", "alarm,,,run",
                                 "usera,user values,D-UA:10,run", "trend,trends,D-TR:4",
                                 "modbus1,field bus,A-MB:8,run"});
  }
  // Eight elements for five records leave room to see a write past the count asked for.
  std::vector<ProcessorListRecord> records_ = std::vector<ProcessorListRecord>(8, Stale());
};

TEST_F(ProcessorFallBack, TheSelectorPicksTheRecords) {
  EXPECT_EQ(rts_CountProcessors(nullptr), 5);
  ASSERT_EQ(rts_GetProcessors(nullptr, "*,3", records_.data()), 3);
  // With the print name empty in the file, the name in upper case takes its place.
  EXPECT_STREQ(records_[0].print_name, "CALC1");
  EXPECT_EQ(Prefix(records_[0]), "CA");
  EXPECT_EQ(records_[0].channel_count, 100);
  EXPECT_EQ(records_[0].type, kProcTypeAnalog);
  EXPECT_EQ(records_[1].channel_count, 256) << "the alarm queue";
  // The file says D- for this record, so the name overrides the type letter.
  EXPECT_EQ(records_[2].type, kProcTypeAnalog) << "USERA is analogue";
  EXPECT_EQ(records_[3].name[0], 'x') << "only the records asked for are written";

  ASSERT_EQ(rts_GetProcessors(nullptr, "*,5", records_.data()), 5);
  // The trend line ends after its range, and a missing run field reads as not running.
  EXPECT_EQ(records_[3].run, 0);
  EXPECT_EQ(records_[4].type, kProcTypeModbus);

  records_[0] = Stale();
  // A bare number is a position counted from 1, and its record goes to element 0. Element 1 still
  // holds ALARM from the listing before, hence the 'A' below.
  ASSERT_EQ(rts_GetProcessors(nullptr, "4", records_.data()), 1);
  EXPECT_STREQ(records_[0].name, "TREND");
  EXPECT_EQ(records_[1].name[0], 'A') << "the second element is not written";
  // Positions outside 1 to 5 and a count of zero find nothing, which is 0 and not an error.
  EXPECT_EQ(rts_GetProcessors(nullptr, "0", records_.data()), 0);
  EXPECT_EQ(rts_GetProcessors(nullptr, "6", records_.data()), 0);
  EXPECT_EQ(rts_GetProcessors(nullptr, "*,0", records_.data()), 0);

  // By print name ignoring case, or by the first five letters of the name.
  ASSERT_EQ(rts_GetProcessors(nullptr, "Field Bus", records_.data()), 1);
  EXPECT_STREQ(records_[0].name, "MODBUS1");
  // "modbus7" and "modbus1" share "modbu", which is enough; "calc" below has only four letters and
  // does not match calc1.
  ASSERT_EQ(rts_GetProcessors(nullptr, "modbus7", records_.data()), 1);
  EXPECT_STREQ(records_[0].name, "MODBUS1");
  EXPECT_EQ(rts_GetProcessors(nullptr, "calc", records_.data()), 0);
}

TEST_F(ProcessorFallBack, ARepeatedNameEndsTheListing) {
  WriteCapture("DATPROC.TXT", {"calc1,,A-CA:100,run", "calc1,other,A-CB:10,run", "trend"});
  EXPECT_EQ(rts_GetProcessors(nullptr, "*,5", records_.data()), -2);
  // Picking by position still reaches the second calc1, although listing the same file fails with
  // -2.
  EXPECT_EQ(rts_GetProcessors(nullptr, "2", records_.data()), 1);
  EXPECT_STREQ(records_[0].print_name, "OTHER");
}

// Each record is checked against every one before it, however far back.
TEST_F(ProcessorFallBack, ARepeatOfAnyEarlierRecordEndsTheListing) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i)
    lines.push_back("p" + std::to_string(i) + ",proc " + std::to_string(i) + ",A-CA:10,run");
  // P5 and Proc 3 repeat records almost 2000 lines back and differ from them in case, so the
  // comparison must ignore case as well as reach that far.
  const struct {
    const char* name;
    const char* last;
    int result;
  } cases[] = {
      {"New", "q1,,A-CA:1", 2001},
      {"RepeatedName", "P5,again,A-CA:1", -2},
      {"RepeatedPrintName", "q1,Proc 3,A-CA:1", -2},
  };
  // Sized for the 2000 lines plus the one each case adds, not for the 3000 the selector asks for;
  // a case adding more lines needs a larger buffer.
  std::vector<ProcessorListRecord> records(lines.size() + 1);
  for (const auto& c : cases) {
    std::vector<std::string> file = lines;
    file.push_back(c.last);
    WriteCapture("DATPROC.TXT", file);
    EXPECT_EQ(rts_GetProcessors(nullptr, "*,3000", records.data()), c.result) << c.name;
  }
}

TEST_F(ProcessorFallBack, WithoutTheFile) {
  std::filesystem::remove(root_ + "/DATPROC.TXT");
  // Without the file the count fails with -1, while the listing just returns 0 records.
  EXPECT_EQ(rts_CountProcessors(nullptr), -1);
  EXPECT_EQ(rts_GetProcessors(nullptr, "*,3", records_.data()), 0);
}

class ProcessorReplies : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    UseConfigRoot();
    // A fatal failure here keeps the test body from running against a server that did not start.
    ASSERT_TRUE(server_.ok());
  }
  vtxtest::FakePipeServer server_;
  std::vector<ProcessorListRecord> records_ = std::vector<ProcessorListRecord>(4, Stale());
};

TEST_F(ProcessorReplies, ListRecords) {
  // One reply for each request, in order: the count, then records parted by ';' with name, print
  // name, range, run flag and type. The last record's trailing comma supplies its empty fifth
  // field.
  server_.Script({"4,calc1,CALCULATIONS,CA:100,1,A;MODBUS1,BUS,MB:8,0,A;alarm,ALARMS,,1,D;"
                  "trend,TRENDS,TR,1,",
                  "3,calc1,CALC,CA:1,1,A;calc2,CALC2,CB:2,1,D;calc3,CALC3,CC:3,1"});
  ASSERT_EQ(rts_GetProcessors(nullptr, "*,4", records_.data()), 4);
  EXPECT_STREQ(records_[0].name, "calc1");
  EXPECT_STREQ(records_[0].print_name, "CALCULATIONS");
  EXPECT_EQ(Prefix(records_[0]), "CA");
  EXPECT_EQ(records_[0].channel_count, 100);
  EXPECT_EQ(records_[0].run, 1);
  EXPECT_EQ(records_[0].type, kProcTypeAnalog);
  // The reply gives type A here; the name decides, whatever its case.
  EXPECT_EQ(records_[1].type, kProcTypeModbus) << "a name beginning with modb";
  EXPECT_EQ(records_[1].run, 0);
  EXPECT_EQ(records_[2].type, kProcTypeDigital);
  EXPECT_EQ(Prefix(records_[2]), "") << "an empty range";
  EXPECT_EQ(Prefix(records_[3]), "") << "a range without ':'";
  EXPECT_EQ(records_[3].channel_count, 0);
  EXPECT_EQ(records_[3].type, kProcTypeModbus) << "an empty type";

  // A record of four fields fails the list; the two before it stay.
  records_ = std::vector<ProcessorListRecord>(4, Stale());
  EXPECT_EQ(rts_GetProcessors(nullptr, "*,3", records_.data()), -1);
  EXPECT_STREQ(records_[1].name, "calc2");
  // The broken third record leaves its element untouched.
  EXPECT_EQ(records_[2].name[0], 'x');
  EXPECT_EQ(server_.Texts(), (std::vector<std::string>{"IP,*,4", "IP,*,3"}));
}

TEST_F(ProcessorReplies, AListLongerThanAskedForStopsAtTheRecordsAskedFor) {
  server_.Script({"3,a,A,,1,A;b,B,,1,A;c,C,,1,A"});
  ASSERT_EQ(rts_GetProcessors(nullptr, "*,2", records_.data()), 2);
  EXPECT_EQ(records_[2].name[0], 'x');
}

TEST_F(ProcessorReplies, TableRecords) {
  const std::string forty(40, 't');
  // The three shapes of a record: a text of 40 characters cut to 30, a fourth field that replaces
  // the third, and two numbers alone, which leave the text empty.
  server_.Script({"3,1,2," + forty + ";3,4,short,replaces the third field;5,6"});
  std::vector<ProcessorTableRecord> t(3);
  std::memset(t.data(), 'x', t.size() * sizeof t[0]);
  ASSERT_EQ(rts_GetProcessorTable(nullptr, "*,3", t.data()), 3);
  EXPECT_EQ(t[0].number1, 1);
  EXPECT_EQ(t[0].number2, 2);
  EXPECT_EQ(std::string(t[0].text), forty.substr(0, 30));
  EXPECT_STREQ(t[1].text, "replaces the third field");
  EXPECT_STREQ(t[2].text, "");
  // A reply of -1 carries the error number after the comma, and it ends up in errno.
  server_.Script({"-1,2"});
  EXPECT_EQ(rts_GetProcessorTable(nullptr, "calc1", t.data()), -1);
  EXPECT_EQ(errno, 2);
}

TEST_F(ProcessorReplies, CommandsAsTheyAreSent) {
  // Any request gets "0", so a command that ought to be refused would succeed here and also appear
  // among the texts below.
  server_.Answer([](const std::string&) { return std::string("0"); });
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'r', "CALC1"), 0);
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'I', "CALC1"), 0);
  EXPECT_EQ(rts_CommandProcessor(nullptr, 300, "CALC1"), 0);
  // Set beforehand so that the 0 expected below proves the refused letter resets errno.
  errno = 99;
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'x', "CALC1"), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(rts_DisableProcessor(nullptr, "CALC1"), 0);
  EXPECT_EQ(rts_EnableProcessor(nullptr, "CALC1"), 0);
  EXPECT_EQ(rts_EnableProcessor(nullptr, "CALC1\n"), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(rts_GetProcessors(nullptr, "*,x", records_.data()), -1);
  EXPECT_EQ(errno, 87);
  // Eight calls, five requests: the letter x, the name with a newline and the selector with a
  // count that is no number were never sent. The lower-case r goes out as R, and 300 as decimal
  // digits.
  EXPECT_EQ(server_.Texts(), (std::vector<std::string>{"CP,CALC1,R", "CP,CALC1,I", "CP,CALC1,300",
                                                       "DP,CALC1", "EP,CALC1"}));
}

}  // namespace
