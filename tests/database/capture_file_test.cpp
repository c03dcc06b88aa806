#include "database/capture_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

using Records = std::vector<std::pair<int, std::string>>;  // line number, record

// Stops at the end of the file and at an error alike, so callers compare the result with the full
// expected list. Reaching the end also rewinds the reader.
Records ReadAll() {
  Records out;
  while (cap_NextRecord() == 1) out.emplace_back(cap_GetLineNumber(), cap_GetRecord());
  return out;
}

class CaptureFileTest : public vtxtest::IsolatedTest {
 protected:
  // The readers' state is held outside the fixture and would carry over into the next test in the
  // same process. Closing is done even when a test has closed already or opened nothing.
  void TearDown() override {
    cap_Close();
    txt_CloseTable();
  }
  static std::string Cwd() { return fs::current_path().string(); }
};

TEST_F(CaptureFileTest, RecordsAndSkippedLines) {
  struct Case {
    const char* name;
    std::string content;
    Records records;
  };
  const std::string long_line(600, 'x');
  const std::string exact(499, 'y');
  const Case cases[] = {
      {"comments and blanks",
       "* header\n\n   \t \n  * indented comment\nA,B\n \tlead,kept  \n",
       {{5, "A,B"}, {6, " \tlead,kept  "}}},
      {"only comments", "*one\n\n  *two\n \n", {}},
      {"empty file", "", {}},
      {"CRLF", "one\r\n\r\n*c\r\ntwo\r\n", {{1, "one"}, {4, "two"}}},
      {"carriage return kept inside", "a\rb\r\r\n", {{1, "a\rb"}}},
      {"last line without line feed", "first\nlast", {{1, "first"}, {2, "last"}}},
      {"long line in pieces",
       long_line + "\nz\n",
       {{1, std::string(499, 'x')}, {2, std::string(101, 'x')}, {3, "z"}}},
      // The line feed of a line that filled the buffer is a line of its own.
      {"exactly full line", exact + "\nz\n", {{1, exact}, {3, "z"}}},
      {"exactly full line CRLF", exact + "\r\nz", {{1, exact}, {3, "z"}}},
  };
  for (const Case& c : cases) {
    vtxtest::WriteFile("./table.txt", c.content);
    // The return value counts records, not lines: the first case has six lines and gives 2.
    // Leading blanks are passed over when looking for the asterisk, but stay in a record that is
    // kept.
    ASSERT_EQ(cap_Open("table.txt"), static_cast<int>(c.records.size())) << c.name;
    EXPECT_EQ(ReadAll(), c.records) << c.name;
    // The end rewinds: the first record comes again.
    EXPECT_EQ(cap_GetLineNumber(), 0) << c.name;
    if (!c.records.empty()) {
      EXPECT_EQ(cap_NextRecord(), 1);
      EXPECT_EQ(cap_GetLineNumber(), c.records[0].first) << c.name;
    }
    cap_Close();
  }
}

TEST_F(CaptureFileTest, OpenFailuresAndNoFile) {
  EXPECT_EQ(cap_Open("missing.txt"), -1);
  // The error number tells the two failures apart, 2 for a missing file and 5 for a directory.
  // Neither leaves a file open, so the calls below meet a reader without one.
  EXPECT_EQ(errno, 2);
  fs::create_directory("dir.txt");
  EXPECT_EQ(cap_Open("dir.txt"), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(cap_NextRecord(), -1);
  char* fields[4];
  EXPECT_EQ(cap_NextFields(fields, nullptr, 4), -1);
  EXPECT_EQ(cap_GetRecord(), nullptr);
  EXPECT_EQ(cap_GetPath(), nullptr);
  EXPECT_EQ(cap_GetLineNumber(), -1);
  cap_SetErrorText("dropped");
  cap_FormatParseError(1, "dropped", 0, 0);
  EXPECT_EQ(cap_GetErrorText(), nullptr);
  EXPECT_EQ(cap_CheckChannelRange("1A", 5, 0, 0), 0) << "still checked";
}

TEST_F(CaptureFileTest, PathsFromTheCurrentDirectoryOrAsGiven) {
  vtxtest::WriteFile("./sub/DATPROC.TXT", "CALC1\n");
  fs::current_path("sub");
  ASSERT_EQ(cap_Open("DATPROC.TXT"), 1);
  EXPECT_EQ(std::string(cap_GetPath()), Cwd() + "/DATPROC.TXT");
  cap_Close();
  fs::current_path("..");
  // A Windows-style path to the same file: the drive letter is dropped and the backslashes become
  // slashes, so the path reported is the plain one.
  const std::string win = "C:" + Cwd() + "\\sub\\DATPROC.TXT";
  ASSERT_EQ(cap_Open(win.c_str()), 1);
  EXPECT_EQ(std::string(cap_GetPath()), Cwd() + "/sub/DATPROC.TXT");
}

TEST_F(CaptureFileTest, SplitFields) {
  struct Case {
    const char* text;
    int n;
    std::vector<std::string> fields;
    std::vector<int> offsets;
  };
  const Case cases[] = {
      {"a,,b", 5, {"a", "", "b"}, {0, 2, 3}},
      {"a,b,c", 2, {"a", "b"}, {0, 2}},
      {"", 3, {""}, {0}},
      {" x , y ", 3, {" x ", " y "}, {0, 4}},
      {"a,", 3, {"a", ""}, {0, 2}},
      {"a,b", 0, {}, {}},
      {"a,b", -1, {}, {}},
  };
  for (const Case& c : cases) {
    std::string buf = c.text;
    char* fields[8] = {};
    int offsets[8] = {};
    // The text is split in place, so every case works on a fresh copy. Fields past the limit are
    // dropped rather than joined to the last one: "a,b,c" with a limit of 2 gives "b", not "b,c".
    // Empty text is one empty field, and a limit of zero or less gives none.
    const int n = cap_SplitFields(buf.data(), fields, offsets, c.n);
    ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.text;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(fields[i], c.fields[i]) << c.text << " field " << i;
      EXPECT_EQ(offsets[i], c.offsets[i]) << c.text << " field " << i;
    }
  }
  std::string buf = "a,b";
  char* fields[2];
  EXPECT_EQ(cap_SplitFields(buf.data(), fields, nullptr, 2), 2) << "offsets are optional";
}

TEST_F(CaptureFileTest, NextFieldsKeepsTheRecordWhole) {
  vtxtest::WriteFile("./t.txt", "*c\nA,B,C\n");
  ASSERT_EQ(cap_Open("t.txt"), 1);
  char* fields[2];
  int offsets[2];
  ASSERT_EQ(cap_NextFields(fields, offsets, 2), 2);
  EXPECT_STREQ(fields[1], "B");
  // The third field is beyond the limit of 2, yet the record still has it and its commas. Error
  // messages depend on this, as they quote the record after it has been split.
  EXPECT_STREQ(cap_GetRecord(), "A,B,C");
  EXPECT_EQ(cap_GetLineNumber(), 2);
  EXPECT_EQ(cap_NextFields(fields, offsets, 2), 0);
}

TEST_F(CaptureFileTest, ReadersAndThreadsKeepTheirOwnState) {
  vtxtest::WriteFile("./cap.txt", "c1\nc2\n");
  vtxtest::WriteFile("./tab.txt", "t1\n");
  ASSERT_EQ(cap_Open("cap.txt"), 2);
  ASSERT_EQ(txt_OpenTable("tab.txt"), 1);
  char* fields[2];
  ASSERT_EQ(txt_NextFields(fields, nullptr, 2), 1);
  EXPECT_STREQ(fields[0], "t1");
  EXPECT_EQ(cap_NextRecord(), 1);
  EXPECT_STREQ(cap_GetRecord(), "c1");
  // 0 means the end of an open file, while -1 further down means that no file is open. Closing the
  // table must not disturb the capture file's current record.
  EXPECT_EQ(txt_NextRecord(), 0);
  EXPECT_EQ(cap_NextRecord(), 1);
  EXPECT_STREQ(cap_GetRecord(), "c2");

  int other_thread = 0;
  // The new thread starts without an open file although this one has read two records. The join
  // comes before the result is looked at, so the plain int is enough.
  std::thread t([&] { other_thread = cap_NextRecord(); });
  t.join();
  EXPECT_EQ(other_thread, -1);
  txt_CloseTable();
  EXPECT_EQ(txt_NextRecord(), -1);
  EXPECT_STREQ(cap_GetRecord(), "c2");
}

struct Parsed {
  int rc;
  ProcessorListRecord rec;
  std::string error;
};

// Parses the records of a DATPROC.TXT into one array, as the listings do;
// the result of the last record.
Parsed ParseLines(const std::string& content, bool with_offsets = true) {
  vtxtest::WriteFile("./DATPROC.TXT", content);
  Parsed out{};
  const int count = cap_Open("DATPROC.TXT");
  EXPECT_GT(count, 0);
  // Sized once from the record count and not grown afterwards, because the parser gets the start
  // of the array and looks for duplicates among the records before the current one.
  std::vector<ProcessorListRecord> recs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char* fields[5];
    int offsets[5];
    const int n = cap_NextFields(fields, offsets, 5);
    // The fill makes untouched members visible: a type of 0xAA in a result means the parser did
    // not write it. It also shows that the parser clears what it needs by itself.
    std::memset(&recs[i], 0xAA, sizeof recs[i]);
    out.rc = cap_ParseProcessorRecord(&recs[i], fields, with_offsets ? offsets : nullptr, n,
                                      recs.data());
    out.rec = recs[i];
    if (out.rc != 1) break;
  }
  // Copied before cap_Close, since the text is a null pointer once no file is open.
  out.error = cap_GetErrorText();
  cap_Close();
  return out;
}

TEST_F(CaptureFileTest, ProcessorRecordsAccepted) {
  struct Case {
    const char* line;
    const char* name;
    const char* print;
    const char prefix[2];
    uint16_t count;
    uint8_t run;
    uint8_t type;  // 0xAA: left as it was
  };
  // For calc1 the letter before the dash gives the type, 2 for A and 3 for D; modbus1 and logic
  // accept other characters there. A missing print name falls back to the upper-case name. A
  // running alarm takes 256 queue entries when none are given, and one that is not running gets 0
  // whatever the field says.
  const Case cases[] = {
      {"calc1,,a-CA:100,RUN", "CALC1", "CALC1", {'C', 'A'}, 100, 1, 2},
      {"calc1,Print Me,D-C:5", "CALC1", "PRINT ME", {'C', '\0'}, 5, 0, 3},
      {"modbus1,,x-MB:62500,no", "MODBUS1", "MODBUS1", {'M', 'B'}, 62500, 0, 6},
      {"usera,,D-UA:3,Run", "USERA", "USERA", {'U', 'A'}, 3, 1, 2},
      {"logic,,xxDI:2,stop", "LOGIC", "LOGIC", {'D', 'I'}, 2, 0, 3},
      {"alarm,,,run", "ALARM", "ALARM", {'\0', '\0'}, 256, 1, 0xAA},
      {"Alarm,,12,RUN", "ALARM", "ALARM", {'\0', '\0'}, 12, 1, 0xAA},
      {"alarm,,5000", "ALARM", "ALARM", {'\0', '\0'}, 0, 0, 0xAA},
      {"plain", "PLAIN", "PLAIN", {'\0', '\0'}, 0, 0, 0xAA},
      {"twelve78", "TWELVE78", "TWELVE78", {'\0', '\0'}, 0, 0, 0xAA},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseLines(std::string(c.line) + "\n");
    ASSERT_EQ(p.rc, 1) << c.line << ": " << p.error;
    EXPECT_STREQ(p.rec.name, c.name) << c.line;
    EXPECT_STREQ(p.rec.print_name, c.print) << c.line;
    EXPECT_EQ(p.rec.prefix[0], c.prefix[0]) << c.line;
    EXPECT_EQ(p.rec.prefix[1], c.prefix[1]) << c.line;
    EXPECT_EQ(p.rec.channel_count, c.count) << c.line;
    EXPECT_EQ(p.rec.run, c.run) << c.line;
    EXPECT_EQ(p.rec.type, c.type) << c.line;
  }
}

TEST_F(CaptureFileTest, ProcessorRecordsRejected) {
  struct Case {
    std::string content;
    const char* message;
    std::string marked;  // the last record with the faulty field marked
  };
  const std::string long_print(25, 'p');
  // Comparisons ignore case, and a defaulted print name counts as well: in "calc1,P1" followed by
  // a record "p1", the name field is marked because there is no print name field. "CA:7" fails on
  // its prefix, not its type, since the third character is a colon and the prefix is checked
  // first.
  const Case cases[] = {
      {",x", "no processor name specified", ",x"},
      {"abcdefghi,x", "processor name too long", ">abcdefghi<,x"},
      {"calc," + long_print, "processor print name too long", "calc,>" + long_print + "<"},
      {"calc1,P1\ncalc2,p1", "duplicate processor print name", "calc2,>p1<"},
      {"calc1\ncalc2,CALC1", "duplicate processor print name", "calc2,>CALC1<"},
      {"calc1,P1\nCalc1,P2", "duplicate processor name", ">Calc1<,P2"},
      {"calc1,P1\ncalc2,,,\np1", "duplicate processor print name", ">p1<"},
      {"calc,,X-CA:5", "channel type must be A or D", "calc,,>X-CA:5<"},
      {"calc,,A-CA", "invalid number of channels", "calc,,>A-CA<"},
      {"calc,,A-1A:5", "invalid channel prefix", "calc,,>A-1A:5<"},
      {"calc,,A-C1:5", "invalid channel prefix", "calc,,>A-C1:5<"},
      {"calc,,CA:7", "invalid channel prefix", "calc,,>CA:7<"},
      {"calc,,A-CA:0", "invalid number of channels", "calc,,>A-CA:0<"},
      {"calc,,A-CA:62501", "invalid number of channels", "calc,,>A-CA:62501<"},
      // Not taken as 1 once narrowed to 16 bits.
      {"calc,,A-CA:65537", "invalid number of channels", "calc,,>A-CA:65537<"},
      {"calc,,A-CA:99999999999999999999", "invalid number of channels",
       "calc,,>A-CA:99999999999999999999<"},
      {"calc,,A-CA:-3", "invalid number of channels", "calc,,>A-CA:-3<"},
      {"alarm,,5000,run", "invalid number of alarm queue entries", "alarm,,>5000<,run"},
      {"alarm,,1,run", "invalid number of alarm queue entries", "alarm,,>1<,run"},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseLines(c.content + "\n");
    EXPECT_EQ(p.rc, -2) << c.content;
    // Works because these contents have no comments or blank lines and the faulty record comes
    // last, so the line feeds before it plus one give its line.
    const int line = static_cast<int>(std::count(c.content.begin(), c.content.end(), '\n')) + 1;
    EXPECT_EQ(p.error, "Can't Parse " + Cwd() + "/DATPROC.TXT\nLine " + std::to_string(line) +
                           " : **** " + c.message + " ****\n" + c.marked + "\nError : 1\n")
        << c.content;
  }
}

// The index finds what comparing with each earlier record in turn finds
// first: the earliest record with either key, its name ahead of its print
// name.
TEST(CapRecordIndex, FindsTheEarliestRecordWithEitherKey) {
  CapRecordIndex index;
  index.Add("calc1", "SUMS");
  index.Add("trend", "TRENDS");
  const struct {
    const char* name;
    const char* print_name;
    int repeated;
  } cases[] = {
      {"alarm", "ALARMS", 0}, {"calc1", "OTHER", 1}, {"other", "TRENDS", 2},
      {"calc1", "SUMS", 1},   {"trend", "SUMS", 2},  {"calc1", "TRENDS", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(index.Repeated(c.name, c.print_name), c.repeated) << c.name << " " << c.print_name;
}

TEST_F(CaptureFileTest, NameTooLongOnLineThree) {
  // The comment and the blank line are skipped as records but still counted, so the message points
  // at the line an editor would show.
  const Parsed p = ParseLines("* processors\n\nninechars,x,A-CA:5\n");
  EXPECT_EQ(p.rc, -2);
  EXPECT_EQ(p.error, "Can't Parse " + Cwd() +
                         "/DATPROC.TXT\nLine 3 : **** processor name too long ****\n"
                         ">ninechars<,x,A-CA:5\nError : 1\n");
}

TEST_F(CaptureFileTest, RejectionWithoutOffsetsShowsTheRecord) {
  // Without offsets the parser cannot place the > and < marks, so the record is quoted unmarked;
  // the line number and message are unaffected.
  const Parsed p = ParseLines("calc1,P1\ncalc2,P1\n", false);
  EXPECT_EQ(p.rc, -2);
  EXPECT_EQ(p.error, "Can't Parse " + Cwd() +
                         "/DATPROC.TXT\nLine 2 : **** duplicate processor print name ****\n"
                         "calc2,P1\nError : 1\n");
}

TEST_F(CaptureFileTest, ErrorTextIsBounded) {
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e');
  vtxtest::WriteFile("./" + deep + "/t.txt", std::string(450, 'r') + "\n");
  ASSERT_EQ(cap_Open((Cwd() + "/" + deep + "/t.txt").c_str()), 1);
  ASSERT_EQ(cap_NextRecord(), 1);
  cap_FormatParseError(1, std::string(300, 'm').c_str(), 400, 1000);
  const std::string text = cap_GetErrorText();
  // Path, message and record together far exceed the limit, and the end is what gets cut. The
  // check on the beginning makes sure the path is still there to identify the file.
  EXPECT_EQ(text.size(), 519u);
  EXPECT_EQ(text.rfind("Can't Parse " + Cwd(), 0), 0u);

  // Offsets beyond the record are held to it.
  vtxtest::WriteFile("./u.txt", "abc\n");
  ASSERT_EQ(cap_Open("u.txt"), 1);
  ASSERT_EQ(cap_NextRecord(), 1);
  // The range 2 to 50 is held to the record's length of 3, which marks just the "c". A code of 0
  // leaves out the closing "Error" line.
  cap_FormatParseError(0, "m", 2, 50);
  EXPECT_EQ(std::string(cap_GetErrorText()),
            "Can't Parse " + Cwd() + "/u.txt\nLine 1 : **** m ****\nab>c<");
  // Here the start is beyond the record as well: 9 is brought down to 3, so the marks enclose
  // nothing at its end.
  cap_FormatParseError(7, "m", 9, 3);
  EXPECT_EQ(std::string(cap_GetErrorText()),
            "Can't Parse " + Cwd() + "/u.txt\nLine 1 : **** m ****\nabc><\nError : 7\n");
  cap_SetErrorText(std::string(600, 's').c_str());
  EXPECT_EQ(std::string(cap_GetErrorText()), std::string(519, 's'));
}

}  // namespace
