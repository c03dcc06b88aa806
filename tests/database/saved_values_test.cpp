#include "database/saved_values.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "database/process_util.h"
#include "database/tag_pieces.h"
#include "platform/os_error.h"
#include "support/test_env.h"

namespace {

using Record = std::array<uint8_t, 216>;

Record Channel(const char* tag, uint8_t type, bool enabled = true) {
  Record r{};
  tag_SetTag(r.data(), tag);
  r[24] = type;
  r[28] = enabled ? 1 : 0;
  return r;
}

class SavedValues : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    dir_ = env_.path("saved");
    std::filesystem::create_directories(dir_);
    setenv("VTX_SAVED_VALUES", dir_.c_str(), 1);
  }
  std::string file(const char* ext) const { return dir_ + "/HMP1_ao." + ext; }
  std::string bytes(const char* ext) const { return vtxtest::ReadFile(file(ext)); }

  std::string dir_;
};

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST_F(SavedValues, ByPositionKeepsFloatBitsAndDigitalStateOnly) {
  const std::vector<Record> cfg = {Channel("V1", 2), Channel("D1", 3), Channel("D2", 3),
                                   Channel("OFF", 2, false)};
  const uint32_t out[] = {Bits(12.5f), 0x81, 0x80, 0xDEADBEEF};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, out, cfg.data(), 4), 0);

  uint32_t in[4] = {7, 7, 7, 7};
  ASSERT_EQ(saved_Read("HMP1", 2, 0, in, cfg.data(), 4), 0);
  EXPECT_EQ(in[0], Bits(12.5f));
  EXPECT_EQ(in[1], 1u);
  EXPECT_EQ(in[2], 0u);
  EXPECT_EQ(in[3], 0xDEADBEEFu);  // a disabled channel is restored by position too

  // The record layout: Tag cut to 12 and padded, then the word; empty name
  // for the disabled channel; 15-byte whole Tags in the names file.
  const std::string v = bytes("bin");
  ASSERT_EQ(v.size(), 64u);
  EXPECT_EQ(v.substr(0, 16), std::string("V1\0\0\0\0\0\0\0\0\0\0\x00\x00\x48\x41", 16));
  EXPECT_EQ(v[48], '\0');
  const std::string names = bytes("tag");
  ASSERT_EQ(names.size(), 75u);
  EXPECT_EQ(names.substr(0, 60), std::string("V1\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                             "D1\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                             "D2\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                             "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                             60));
  // The seal: an empty name, the mark and the values file's digest.
  EXPECT_EQ(names.substr(60, 7), std::string("\0BINSUM", 7));
}

TEST_F(SavedValues, ByTagFollowsMovedChannelsAndDropsUnknownTags) {
  const std::vector<Record> before = {Channel("PUMP", 2), Channel("FAN", 2), Channel("GONE", 2),
                                      Channel("twin", 2), Channel("TWIN", 2)};
  const uint32_t out[] = {10, 20, 30, 40, 50};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, out, before.data(), 5), 0);

  // Swapped, one removed, and a duplicate Tag whose own position lost it.
  const std::vector<Record> after = {Channel("fan", 2), Channel("PUMP", 2), Channel("NEW", 2),
                                     Channel("TWIN", 2), Channel("OTHER", 2)};
  uint32_t in[5] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, after.data(), 5), 0);
  EXPECT_EQ(in[0], 20u);
  EXPECT_EQ(in[1], 10u);
  EXPECT_EQ(in[2], 0u);   // GONE is dropped
  EXPECT_EQ(in[3], 50u);  // record 3 went to its own channel, record 4 to the first TWIN after it
  EXPECT_EQ(in[4], 0u);

  // A disabled channel takes nothing, even at its own position.
  const std::vector<Record> disabled = {Channel("PUMP", 2, false), Channel("FAN", 2),
                                        Channel("PUMP", 2), Channel("x", 2), Channel("y", 2)};
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, disabled.data(), 5), 0);
  EXPECT_EQ(in[0], 0u);
  EXPECT_EQ(in[2], 10u);
}

TEST_F(SavedValues, LongTagsMatchByTheirFirstTwelveWithoutTheNamesFile) {
  const std::vector<Record> cfg = {Channel("OUTPUT_VOLTS_1", 2), Channel("OUTPUT_VOLTS_2", 2)};
  const uint32_t out[] = {1, 2};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, out, cfg.data(), 2), 0);
  EXPECT_EQ(bytes("bin").substr(0, 12), "OUTPUT_VOLTS");
  EXPECT_EQ(bytes("tag").substr(0, 15), std::string("OUTPUT_VOLTS_1\0", 15));

  // With the names file the whole Tag tells the two apart.
  const std::vector<Record> swapped = {cfg[1], cfg[0]};
  uint32_t in[2] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, swapped.data(), 2), 0);
  EXPECT_EQ(in[0], 2u);
  EXPECT_EQ(in[1], 1u);

  // Without it each record agrees with both channels on 12 characters, so
  // each stays at its own position.
  ASSERT_EQ(unlink(file("tag").c_str()), 0);
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, swapped.data(), 2), 0);
  EXPECT_EQ(in[0], 1u);
  EXPECT_EQ(in[1], 2u);
  const std::vector<Record> other = {Channel("X", 2), Channel("OUTPUT_VOLTS_9", 2)};
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, other.data(), 2), 0);
  EXPECT_EQ(in[0], 0u);
  EXPECT_EQ(in[1], 2u);
}

TEST_F(SavedValues, ShorterWritesKeepLaterRecordsAndShortFilesFail) {
  const std::vector<Record> five = {Channel("A", 2), Channel("B", 2), Channel("C", 2),
                                    Channel("D", 2), Channel("E", 2)};
  const uint32_t first[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, first, five.data(), 5), 0);
  const uint32_t second[] = {11, 12, 13};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, second, five.data(), 3), 0);
  EXPECT_EQ(bytes("bin").size(), 80u);
  EXPECT_EQ(bytes("tag").size(), 90u);  // five names and the seal

  uint32_t in[5] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 0, in, five.data(), 5), 0);
  EXPECT_EQ(std::vector<uint32_t>(in, in + 5), (std::vector<uint32_t>{11, 12, 13, 4, 5}));
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, five.data(), 3), 0);
  EXPECT_EQ(std::vector<uint32_t>(in, in + 3), (std::vector<uint32_t>{11, 12, 13}));

  // A file with fewer records than asked for: those before the gap, the rest 0.
  std::filesystem::resize_file(file("bin"), 16 * 2 + 7);
  for (const int by_tag : {0, 1}) {
    uint32_t part[4] = {9, 9, 9, 9};
    errno = 0;
    EXPECT_EQ(saved_Read("HMP1", 2, by_tag, part, five.data(), 4), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(std::vector<uint32_t>(part, part + 4), (std::vector<uint32_t>{11, 12, 0, 0}))
        << by_tag;
  }

  // No values file at all: the caller's values stay as they were.
  uint32_t untouched[2] = {9, 9};
  errno = 0;
  EXPECT_EQ(saved_Read("HMP1", 0, 0, untouched, five.data(), 2), -1);
  EXPECT_EQ(errno, oserr::kFileNotFound);
  EXPECT_EQ(untouched[0], 9u);
  EXPECT_EQ(untouched[1], 9u);
}

TEST_F(SavedValues, WriteChangedRewritesOnlyChangedEnabledWords) {
  const std::vector<Record> cfg = {Channel("A", 2), Channel("B", 3), Channel("C", 2, false),
                                   Channel("D", 3)};
  const uint32_t cur[] = {5, 0x80, 7, 0x81};
  // Without a file both files are written whole.
  ASSERT_EQ(saved_WriteChanged("HMP1", 2, cur, cur, cfg.data(), 4), 0);
  EXPECT_EQ(bytes("bin").size(), 64u);
  EXPECT_EQ(bytes("tag").size(), 75u);

  const std::string names_before = bytes("tag").substr(0, 60);
  const uint32_t saved[] = {5, 0x80, 7, 0x81};
  const uint32_t now[] = {6, 0x82, 8, 0x80};  // B changed other bits only; C is disabled
  ASSERT_EQ(saved_WriteChanged("HMP1", 2, saved, now, cfg.data(), 4), 0);
  uint32_t in[4] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 0, in, cfg.data(), 4), 0);
  EXPECT_EQ(std::vector<uint32_t>(in, in + 4), (std::vector<uint32_t>{6, 0, 7, 0}));
  EXPECT_EQ(bytes("bin").substr(16, 16), std::string("B\0\0\0\0\0\0\0\0\0\0\0\x80\0\0\0", 16));
  // The names stay; only the seal follows the new values.
  EXPECT_EQ(bytes("tag").size(), 75u);
  EXPECT_EQ(bytes("tag").substr(0, 60), names_before);
}

// A process that dies just before the n-th rename of a write.
int g_renames_before_crash = 0;
void CrashBeforeRename(const char*) {
  if (g_renames_before_crash-- == 0) _exit(42);
}

TEST_F(SavedValues, CrashBeforeRenameLeavesThePreviousFiles) {
  const std::vector<Record> cfg = {Channel("PUMP", 2), Channel("FAN", 2)};
  const uint32_t old_values[] = {100, 200};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, old_values, cfg.data(), 2), 0);
  const std::string bin = bytes("bin"), tag = bytes("tag");

  const std::vector<Record> swapped = {Channel("FAN", 2), Channel("PUMP", 2)};
  const uint32_t new_values[] = {201, 101};
  EXPECT_EQ(vtxtest::RunInChild([&] {
              g_renames_before_crash = 0;
              saved_TestSetBeforeRenameHook(CrashBeforeRename);
              saved_WriteAll("HMP1", 2, new_values, swapped.data(), 2);
              return 0;
            }),
            42);
  EXPECT_EQ(bytes("bin"), bin);
  EXPECT_EQ(bytes("tag"), tag);
  uint32_t in[2] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 0, in, cfg.data(), 2), 0);
  EXPECT_EQ(in[0], 100u);
  EXPECT_EQ(in[1], 200u);

  // Dying between the two renames leaves new values beside old names: the
  // names file no longer agrees and is passed over, so no value goes to
  // the channel that now holds another's position.
  EXPECT_EQ(vtxtest::RunInChild([&] {
              g_renames_before_crash = 1;
              saved_TestSetBeforeRenameHook(CrashBeforeRename);
              saved_WriteAll("HMP1", 2, new_values, swapped.data(), 2);
              return 0;
            }),
            42);
  EXPECT_EQ(bytes("tag"), tag);
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, cfg.data(), 2), 0);
  EXPECT_EQ(in[0], 101u);
  EXPECT_EQ(in[1], 201u);

  // The next full write replaces both again; the dead writers' temporary
  // files never took a final name.
  ASSERT_EQ(saved_WriteAll("HMP1", 2, old_values, cfg.data(), 2), 0);
  EXPECT_EQ(bytes("bin"), bin);
  EXPECT_EQ(bytes("tag"), tag);
}

TEST_F(SavedValues, NamesThatLeaveTheDirectoryAreRefused) {
  const std::vector<Record> cfg = {Channel("A", 2)};
  const uint32_t v[] = {1};
  for (const char* bad : {"", ".", "..", "../up", "a/b", "a\\b", "C:x", "a\nb"}) {
    errno = 0;
    EXPECT_EQ(saved_WriteAll(bad, 2, v, cfg.data(), 1), -1) << bad;
    EXPECT_EQ(errno, oserr::kInvalidName) << bad;
    uint32_t in[1] = {};
    EXPECT_EQ(saved_Read(bad, 2, 0, in, cfg.data(), 1), -1) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_FALSE(std::filesystem::exists(env_.path("up_ao.bin")));

  errno = 0;
  EXPECT_EQ(saved_WriteAll("HMP1", 7, v, cfg.data(), 1), -1);
  EXPECT_EQ(errno, oserr::kInvalidParameter);

  // A directory that cannot be made fails the write.
  vtxtest::WriteFile(env_.path("plain"), "x");
  setenv("VTX_SAVED_VALUES", env_.path("plain/saved").c_str(), 1);
  errno = 0;
  EXPECT_EQ(saved_WriteAll("HMP1", 2, v, cfg.data(), 1), -1);
  EXPECT_EQ(errno, oserr::kPathNotFound);
}

// Two Tags alike in their first 12 characters, swapped by a write that dies
// on the way: whatever state the crash leaves, each value lands on the
// channel it was saved for (the old values, or the new ones).
struct CrashCase {
  const char* name;
  bool names_from_before_seals;  // the names file as written before seals
  int renames_before_crash;
  uint32_t expect[2];  // for PSU_OUTPUT_V1B at 0 and PSU_OUTPUT_V1A at 1
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class SwappedLongTags : public SavedValues, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(SwappedLongTags, ACrashNeverPutsOneValueOnTheOther) {
  const CrashCase& c = GetParam();
  const Record a = Channel("PSU_OUTPUT_V1A", 2), b = Channel("PSU_OUTPUT_V1B", 2);
  const std::vector<Record> before = {a, b}, after = {b, a};
  const uint32_t old_values[] = {100, 200};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, old_values, before.data(), 2), 0);
  if (c.names_from_before_seals) std::filesystem::resize_file(file("tag"), 30);

  const uint32_t new_values[] = {201, 101};
  EXPECT_EQ(vtxtest::RunInChild([&] {
              g_renames_before_crash = c.renames_before_crash;
              saved_TestSetBeforeRenameHook(CrashBeforeRename);
              saved_WriteAll("HMP1", 2, new_values, after.data(), 2);
              return 0;
            }),
            42);
  uint32_t in[2] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, after.data(), 2), 0);
  EXPECT_EQ(in[0], c.expect[0]);
  EXPECT_EQ(in[1], c.expect[1]);
}

INSTANTIATE_TEST_SUITE_P(Crashes, SwappedLongTags,
                         ::testing::Values(CrashCase{"BeforeAnyRename", false, 0, {200, 100}},
                                           CrashCase{"BetweenTheRenames", false, 1, {201, 101}},
                                           CrashCase{"OldNamesJustSealed", true, 1, {200, 100}},
                                           CrashCase{
                                               "OldNamesBetweenTheRenames", true, 2, {201, 101}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SavedValues, RewrittenWordsKeepTheNamesFileInForce) {
  const Record a = Channel("PSU_OUTPUT_V1A", 2), b = Channel("PSU_OUTPUT_V1B", 2);
  const std::vector<Record> cfg = {a, b}, swapped = {b, a};
  const uint32_t first[] = {100, 200};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, first, cfg.data(), 2), 0);
  const uint32_t now[] = {111, 200};
  ASSERT_EQ(saved_WriteChanged("HMP1", 2, first, now, cfg.data(), 2), 0);
  uint32_t in[2] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 1, in, swapped.data(), 2), 0);
  EXPECT_EQ(in[0], 200u);
  EXPECT_EQ(in[1], 111u);
}

std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n[0] == '.') out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A writer held just before its first rename, until told to go on.
int g_hold_signal = -1;
int g_hold_release = -1;
void HoldBeforeFirstRename(const char*) {
  static bool held = false;
  if (held) return;
  held = true;
  char b = 1;
  if (write(g_hold_signal, &b, 1) != 1 || read(g_hold_release, &b, 1) != 1) _exit(3);
}

TEST_F(SavedValues, TemporaryFilesOfDeadWritersAreRemovedLater) {
  const std::vector<Record> cfg = {Channel("PUMP", 2)};
  const uint32_t v[] = {1};
  ASSERT_EQ(saved_WriteAll("HMP1", 2, v, cfg.data(), 1), 0);
  const uint32_t changed[] = {2};
  EXPECT_EQ(vtxtest::RunInChild([&] {
              g_renames_before_crash = 0;
              saved_TestSetBeforeRenameHook(CrashBeforeRename);
              saved_WriteAll("HMP1", 2, changed, cfg.data(), 1);
              return 0;
            }),
            42);
  ASSERT_EQ(Hidden(dir_).size(), 2u);  // both replacements, never renamed
  // A symlink of a temporary file's form is no file of a writer.
  vtxtest::WriteFile(env_.path("victim"), "keep");
  const std::string link = dir_ + "/.HMP1_ao.bin.Zz9Zz9";
  ASSERT_EQ(symlink(env_.path("victim").c_str(), link.c_str()), 0);

  // A live writer's files are never taken from it.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const uint32_t live[] = {77};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_hold_release = to_child[0];
    g_hold_signal = from_child[1];
    saved_TestSetBeforeRenameHook(HoldBeforeFirstRename);
    _exit(saved_WriteAll("HMP1", 0, live, cfg.data(), 1) == 0 ? 0 : 1);
  }
  pollfd held{from_child[0], POLLIN, 0};
  ASSERT_EQ(poll(&held, 1, 10000), 1);
  const uint32_t other[] = {5};
  EXPECT_EQ(saved_WriteAll("HMP2", 2, other, cfg.data(), 1), 0);
  const char go = 1;
  ASSERT_EQ(write(to_child[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
  uint32_t in[1] = {};
  ASSERT_EQ(saved_Read("HMP1", 0, 0, in, cfg.data(), 1), 0);
  EXPECT_EQ(in[0], 77u);

  // With no writer left, the next write clears what the dead one left.
  ASSERT_EQ(saved_WriteAll("HMP1", 2, v, cfg.data(), 1), 0);
  EXPECT_EQ(Hidden(dir_), std::vector<std::string>{".HMP1_ao.bin.Zz9Zz9"});
  EXPECT_EQ(vtxtest::ReadFile(env_.path("victim")), "keep");
}

// A file far larger than any write makes (grown, with its first records
// intact) is read where its records lie and never whole: the set-point
// comes back, memory stays small, and the next write leaves both files as
// long as the channels written.
TEST_F(SavedValues, OversizedFilesKeepTheirRecordsAndAreCutBackByTheNextWrite) {
  const std::vector<Record> cfg = {Channel("V1", 2)};
  const uint32_t v[] = {Bits(7.5f)};
  const struct {
    const char* what;
    const char* ext;
    uint64_t size;
  } cases[] = {
      {"values file of 1 GiB", "bin", uint64_t{1} << 30},
      {"values file one byte too long", "bin", 65536 * 16 + 1},
      {"names file of 1 GiB", "tag", uint64_t{1} << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(saved_WriteAll("HMP1", 2, v, cfg.data(), 1), 0);
    std::filesystem::resize_file(file(c.ext), c.size);
    const int rc = vtxtest::RunInChild([&] {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      for (const int by_tag : {0, 1}) {
        uint32_t in[1] = {9};
        if (saved_Read("HMP1", 2, by_tag, in, cfg.data(), 1) != 0 || in[0] != Bits(7.5f))
          return 1 + by_tag;
      }
      if (saved_WriteAll("HMP1", 2, v, cfg.data(), 1) != 0) return 3;
      getrusage(RUSAGE_SELF, &after);
      return after.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 4;  // KiB
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::filesystem::file_size(file("bin")), 16u);
    EXPECT_EQ(std::filesystem::file_size(file("tag")), 30u);  // the name and the seal
    uint32_t in[1] = {};
    EXPECT_EQ(saved_Read("HMP1", 2, 1, in, cfg.data(), 1), 0);
    EXPECT_EQ(in[0], Bits(7.5f));
    std::filesystem::remove(file("bin"));
    std::filesystem::remove(file("tag"));
  }

  // As long as 65536 records may be: read and written as ever, the records
  // beyond the channels written kept.
  ASSERT_EQ(saved_WriteAll("HMP1", 2, v, cfg.data(), 1), 0);
  std::filesystem::resize_file(file("bin"), 65536 * 16);
  uint32_t in[1] = {};
  EXPECT_EQ(saved_Read("HMP1", 2, 0, in, cfg.data(), 1), 0);
  EXPECT_EQ(in[0], Bits(7.5f));
  EXPECT_EQ(saved_WriteAll("HMP1", 2, v, cfg.data(), 1), 0);
  EXPECT_EQ(std::filesystem::file_size(file("bin")), 65536u * 16);
}

// Rewriting changed words of an oversized file leaves it as long as the
// channels given, even when no word changed.
TEST_F(SavedValues, WriteChangedCutsAnOversizedFileBack) {
  const std::vector<Record> cfg = {Channel("V1", 2), Channel("V2", 2)};
  const uint32_t saved[] = {Bits(1.0f), Bits(2.0f)};
  for (const float second : {2.0f, 3.0f}) {
    SCOPED_TRACE(second);
    ASSERT_EQ(saved_WriteAll("HMP1", 2, saved, cfg.data(), 2), 0);
    std::filesystem::resize_file(file("bin"), uint64_t{1} << 30);
    const uint32_t current[] = {Bits(1.0f), Bits(second)};
    ASSERT_EQ(saved_WriteChanged("HMP1", 2, saved, current, cfg.data(), 2), 0);
    EXPECT_EQ(std::filesystem::file_size(file("bin")), 32u);
    uint32_t in[2] = {};
    EXPECT_EQ(saved_Read("HMP1", 2, 0, in, cfg.data(), 2), 0);
    EXPECT_EQ(in[1], Bits(second));
  }
}

// A saved-values directory that is missing is made at the first write, with
// the security attributes whatever the umask; so are the files.
class SavedValuesModes : public SavedValues, public ::testing::WithParamInterface<mode_t> {};

TEST_P(SavedValuesModes, MissingDirectoryIsMadeSecured) {
  setenv("VTXOS_ADMIN_GROUP", "daemon", 1);
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  ASSERT_NE(sa, nullptr);
  const std::string fresh = env_.path("fresh");
  setenv("VTX_SAVED_VALUES", (fresh + "/saved").c_str(), 1);
  const std::vector<Record> cfg = {Channel("V1", 2)};
  const uint32_t v[] = {7};
  const mode_t old = umask(GetParam());
  const int rc = saved_WriteAll("HMP1", 2, v, cfg.data(), 1);
  umask(old);
  ASSERT_EQ(rc, 0);
  for (const auto& [path, mode] : {std::pair{fresh, 0770u},
                                   {fresh + "/saved", 0770u},
                                   {fresh + "/saved/HMP1_ao.bin", 0660u},
                                   {fresh + "/saved/HMP1_ao.tag", 0660u}}) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_gid, sa->admin_gid) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Umask, SavedValuesModes, ::testing::Values(077, 022),
                         [](const auto& info) {
                           return info.param == 077 ? "Umask077" : "Umask022";
                         });

}  // namespace
