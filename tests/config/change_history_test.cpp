/*
 * Tests the change history by writing lines to it and reading recent_history.txt in the test's
 * root directory back. The usual path is that hist_OpenIn fixes the directory and kind that prefix
 * a change, hist_WriteLine appends, hist_Close ends it, and the file is then compared, as whole
 * lines through History or as bare change texts through Changes. Parameterised cases cover the
 * on/off switch and the naming of records; the other tests cover user names, control characters,
 * size limits, two writers at once and symbolic links.
 */
#include "config/change_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os_process.h"
#include "support/peer_process.h"
#include "writer_test_util.h"

namespace {

using wtest::WriterTest;

// Whether the line starts with a date and a time ("2024/03/05\t14:07:09\t").
bool HasDateAndTime(const std::string& line) {
  // Each 9 stands for any digit and every other character for itself. The shape is 20 characters
  // long (10, a tab, 8, a tab), which is why the tests cut lines with substr(20) to get at the
  // user name.
  const std::string shape = "9999/99/99\t99:99:99\t";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

struct SwitchCase {
  const char* name;
  std::optional<std::string> root_config;
  uint8_t enabled;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class HistorySwitchTest : public WriterTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(HistorySwitchTest, IsByteOneOfTheRootsConfig) {
  if (GetParam().root_config) vtxtest::WriteFile(root_ + "/config", *GetParam().root_config);
  // Asked from a device directory: the root's file counts, not the parent's.
  std::filesystem::current_path(Dir("ZORPA_1"));
  EXPECT_EQ(hist_IsEnabled(), GetParam().enabled);
  // Read once: a later change of the file is not seen by this process.
  vtxtest::WriteFile(root_ + "/config", std::string("\0\7", 2));
  EXPECT_EQ(hist_IsEnabled(), GetParam().enabled);
}

// The lengths are given explicitly because the contents hold NUL bytes, at which a plain literal
// would end. In the case "off" byte zero is 1 and byte one is 0, so a reader that took the wrong
// byte would fail.
INSTANTIATE_TEST_SUITE_P(Cases, HistorySwitchTest,
                         ::testing::Values(SwitchCase{"on", std::string("\0\1", 2), 1},
                                           SwitchCase{"off", std::string("\1\0", 2), 0},
                                           SwitchCase{"one_byte", std::string("\1", 1), 0},
                                           SwitchCase{"missing", std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, LineHasDateTimeUserAndChange) {
  ASSERT_EQ(hist_OpenIn(Dir("ZORPA_1").c_str(), 0), 1);
  hist_WriteLine("anna", 0, "AutoEnable", "OFF", "ON");
  hist_Close();
  const auto lines = History();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(HasDateAndTime(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "anna\tZORPA_1.AutoEnable OFF -> ON");
}

struct ContextCase {
  const char* name;
  const char* dir;  // below the root; "" is the root itself
  int kind;
  const char* other_file;  // a channel file in the directory, or ""
  int number;
  const char* change;
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class HistoryContextTest : public WriterTest, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(HistoryContextTest, NamesTheSavedRecord) {
  const ContextCase& c = GetParam();
  const std::string dir = c.dir[0] == '\0' ? root_ : Dir(c.dir);
  if (c.other_file[0] != '\0') vtxtest::WriteFile(dir + "/" + c.other_file, "x");
  ASSERT_EQ(hist_OpenIn(dir.c_str(), c.kind), 1);
  hist_WriteLine("u", c.number, "Tag", "OLD", "NEW");
  hist_Close();
  EXPECT_EQ(Changes(), std::vector<std::string>{c.change});
}

// With kind 1 the name AI goes into the prefix only when the directory holds another kind's
// channel file: di gives ZORPA_1.AI.Channels.3, while ai or no file gives ZORPA_1.Channels.3.
// Lines of the root carry no directory, and a directory without an underscore leaves out both the
// kind and "Channels".
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryContextTest,
    ::testing::Values(
        ContextCase{"root", "", 0, "", 0, "Tag OLD -> NEW"},
        ContextCase{"root_channel", "", 1, "di", 2, "2.Tag OLD -> NEW"},
        ContextCase{"device", "ZORPA_1", 0, "di", 0, "ZORPA_1.Tag OLD -> NEW"},
        ContextCase{"other_kind", "ZORPA_1", 1, "di", 3, "ZORPA_1.AI.Channels.3.Tag OLD -> NEW"},
        ContextCase{"alone", "ZORPA_1", 1, "", 3, "ZORPA_1.Channels.3.Tag OLD -> NEW"},
        ContextCase{"own_file", "ZORPA_1", 1, "ai", 3, "ZORPA_1.Channels.3.Tag OLD -> NEW"},
        ContextCase{"statistics", "ZORPA_1", 6, "ao", 1, "ZORPA_1.DC.Channels.1.Tag OLD -> NEW"},
        ContextCase{"no_underscore", "PLAIN", 1, "di", 3, "PLAIN.3.Tag OLD -> NEW"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, ContextStaysWhileOpenAndFollowsTheWorkingDirectoryOtherwise) {
  ASSERT_EQ(hist_OpenIn(Dir("ZORPA_1").c_str(), 0), 1);
  std::filesystem::current_path(Dir("ZORPA_2"));
  // Still prefixed with ZORPA_1, although the working directory is already ZORPA_2: the context
  // was fixed by hist_OpenIn.
  hist_WriteLine("u", 0, "A", "0", "1");
  hist_Close();
  // Not open: a line opens the history for the working directory.
  hist_WriteLine("u", 0, "B", "0", "1");
  hist_Close();
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ZORPA_1.A 0 -> 1", "ZORPA_2.B 0 -> 1"}));
}

// A null and an empty user both fall back to the name the system reports for the process; a given
// name is kept as it is, blank and dot included.
TEST_F(WriterTest, NoUserNamesTheProcessUser) {
  char user[64] = {};
  uint32_t size = sizeof user;
  ASSERT_EQ(os_GetUserName(user, &size), 1);
  ASSERT_EQ(hist_OpenIn(root_.c_str(), 0), 1);
  hist_WriteLine(nullptr, 0, "A", "0", "1");
  hist_WriteLine("", 0, "B", "0", "1");
  hist_WriteLine("Dr. Who", 0, "C", "0", "1");
  hist_Close();
  const auto lines = History();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(std::string("\t") + user + "\tA 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(std::string("\t") + user + "\tB 0"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\tDr. Who\tC 0"), std::string::npos) << lines[2];
}

TEST_F(WriterTest, ControlCharactersCannotForgeLinesOrColumns) {
  ASSERT_EQ(hist_OpenIn(Dir("ZORPA_1").c_str(), 0), 1);
  // Control characters become blanks one for one: the tag's CR and LF and the separator after them
  // make the three blanks in the expected text. The percent signs have to come through literally,
  // so the texts must not be used as a format.
  hist_WriteLine("eve\tadmin", 0, "Tag\r\n", "a\r\nb", "%s%n\tc\x7f");
  hist_Close();
  const std::string text = vtxtest::ReadFile(root_ + "/recent_history.txt");
  const auto lines = History();
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\t'), 3) << lines[0];
  EXPECT_NE(lines[0].find("\teve admin\tZORPA_1.Tag   a  b -> %s%n c "), std::string::npos)
      << lines[0];
}

TEST_F(WriterTest, LineLongerThanTheBufferIsDropped) {
  vtxtest::WriteFile(root_ + "/recent_history.txt", "earlier\r\n");
  ASSERT_EQ(hist_OpenIn(root_.c_str(), 0), 1);
  // In the root a line is 22 bytes of date, time and user "u", then
  // "F ", the old text, " -> ", the new text and CR LF: with its
  // terminator 5000 bytes hold a new text of 4969.
  hist_WriteLine("u", 0, "F", "", std::string(4970, 'n').c_str());
  hist_WriteLine("u", 0, "F", std::string(3000, 'o').c_str(), std::string(3000, 'n').c_str());
  EXPECT_EQ(vtxtest::ReadFile(root_ + "/recent_history.txt"), "earlier\r\n");
  // A dropped line leaves the history open, so this one follows without reopening.
  hist_WriteLine("u", 0, "F", "", std::string(4969, 'n').c_str());
  hist_Close();
  const auto lines = History();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 4999u - 2);
}

// With 8 KiB left on the disk a long change is not written in part: the
// next line does not go onto a fragment.
TEST_F(WriterTest, ALineThatDoesNotFitIsNotWrittenInPart) {
  vtxtest::WriteFile(root_ + "/recent_history.txt", "earlier\r\n");
  const int rc = vtxtest::WithFileSizeLimit(9 + 8192, [&] {
    if (hist_OpenIn(root_.c_str(), 0) != 1) return 1;
    // Each long line takes 22 + 2 + 3000 + 4 + 1900 + 2 = 4930 bytes. The first ends at 4939 of
    // the allowed 8201, the second would need 9869 and is left out whole, and the short one of 36
    // bytes fits again.
    hist_WriteLine("u", 0, "F", std::string(3000, 'o').c_str(), std::string(1900, 'n').c_str());
    hist_WriteLine("u", 0, "F", std::string(3000, 'o').c_str(), std::string(1900, 'n').c_str());
    hist_WriteLine("u", 0, "Short", "a", "b");
    hist_Close();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const auto lines = History();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(lines[1].size(), 4928u);
  EXPECT_EQ(lines[2].substr(20), "u\tShort a -> b");
}

TEST_F(WriterTest, TwoProcessesAppendingAtOnceKeepEveryLineWhole) {
  const std::string dir = Dir("ZORPA_1");
  constexpr int kLines = 1000;
  const std::string pad(300, 'x');
  auto writer = [&](const char* who) {
    // who is copied because it is a parameter of the outer lambda and gone when this one runs; dir
    // and pad belong to the test. Failure goes out as a return code, since the ASSERT macros need
    // a function returning void.
    return [&, who] {
      if (hist_OpenIn(dir.c_str(), 0) != 1) return 1;
      for (int i = 0; i < kLines; ++i)
        hist_WriteLine(who, 0, "Field", std::to_string(i).c_str(), pad.c_str());
      hist_Close();
      return 0;
    };
  };
  vtxtest::PeerProcess one(writer("one"));
  vtxtest::PeerProcess two(writer("two"));
  ASSERT_TRUE(one.started() && two.started());
  one.Go();
  two.Go();
  ASSERT_EQ(one.Wait(), 0);
  ASSERT_EQ(two.Wait(), 0);
  const auto lines = History();
  ASSERT_EQ(lines.size(), 2u * kLines);
  // Each line whole: its date and time, one writer's name, one number, and
  // the padding to its end.
  std::set<std::string> seen;
  const std::string tail = " -> " + pad;
  for (const std::string& line : lines) {
    ASSERT_TRUE(HasDateAndTime(line)) << line.substr(0, 120);
    const std::string rest = line.substr(20);
    const std::string who = rest.substr(0, 3);
    ASSERT_TRUE((who == "one" || who == "two") && rest.compare(3, 15, "\tZORPA_1.Field ") == 0)
        << rest.substr(0, 120);
    // The name takes 3 characters and the tab, ZORPA_1.Field and a blank take 15, so the number
    // starts at 18. For number 42 the rest has 18 + 2 + 304 = 324 characters, and 324 - 18 - 304
    // leaves 2.
    const std::string number = rest.substr(18, rest.size() - 18 - tail.size());
    ASSERT_EQ(rest.substr(rest.size() - tail.size()), tail) << rest.substr(0, 120);
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << rest.substr(0, 120);
    seen.insert(who + number);
  }
  // A set drops repeats, so 2000 entries from 2000 lines prove that no line was lost and none
  // written twice.
  EXPECT_EQ(seen.size(), 2u * kLines);
}

TEST_F(WriterTest, HistoryFileThatIsALinkIsNotFollowed) {
  const std::string elsewhere = env_.path("elsewhere.txt");
  vtxtest::WriteFile(elsewhere, "keep\r\n");
  std::filesystem::create_symlink(elsewhere, root_ + "/recent_history.txt");
  EXPECT_EQ(hist_OpenIn(root_.c_str(), 0), 0);
  // Opening was refused; a line written regardless must not reach the link's target either.
  hist_WriteLine("u", 0, "F", "a", "b");
  hist_Close();
  EXPECT_EQ(vtxtest::ReadFile(elsewhere), "keep\r\n");
}

}  // namespace
