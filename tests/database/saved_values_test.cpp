#include "database/saved_values.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
  EXPECT_EQ(bytes("tag"), std::string("V1\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                      "D1\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                      "D2\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                      60));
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
  EXPECT_EQ(bytes("tag").size(), 75u);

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
  EXPECT_EQ(bytes("tag").size(), 60u);

  const std::string names_before = bytes("tag");
  const uint32_t saved[] = {5, 0x80, 7, 0x81};
  const uint32_t now[] = {6, 0x82, 8, 0x80};  // B changed other bits only; C is disabled
  ASSERT_EQ(saved_WriteChanged("HMP1", 2, saved, now, cfg.data(), 4), 0);
  uint32_t in[4] = {};
  ASSERT_EQ(saved_Read("HMP1", 2, 0, in, cfg.data(), 4), 0);
  EXPECT_EQ(std::vector<uint32_t>(in, in + 4), (std::vector<uint32_t>{6, 0, 7, 0}));
  EXPECT_EQ(bytes("bin").substr(16, 16), std::string("B\0\0\0\0\0\0\0\0\0\0\0\x80\0\0\0", 16));
  EXPECT_EQ(bytes("tag"), names_before);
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

  // A missing directory fails without creating anything.
  setenv("VTX_SAVED_VALUES", env_.path("nowhere").c_str(), 1);
  EXPECT_EQ(saved_WriteAll("HMP1", 2, v, cfg.data(), 1), -1);
  EXPECT_FALSE(std::filesystem::exists(env_.path("nowhere")));
}

}  // namespace
