/*
 * Drives the rotation of driver status messages with times passed in by hand, so that no test has
 * to wait. The fixture builds a database with four error entries and registers one for the driver;
 * each rotation call may write a text there, and Shown reads it back from the table. The list and
 * the rotation's index and last time belong to the caller, except where the driver's shared ones
 * are used.
 */
#include "zorpa_sc/scanner_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "database/db_directory.h"
#include "database/syserr.h"
#include "support/runtime_db_builder.h"
#include "support/test_env.h"

namespace {

// A driver entry in qv_errors whose message the rotation shows.
class StatusRotationTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    vtxtest::RuntimeDbDescription desc;
    desc.errors.entries = 4;
    ASSERT_TRUE(db_.Build(desc));
    syserr_Register(kSysErrDriver, "HMP 1");
  }

  // The message of the own entry, "" when none is shown.
  static std::string Shown() {
    // "?" stands for a table or entry that was not found, which keeps it apart from "", an entry
    // without a text.
    DbErrorTable t{};
    if (db_OpenErrors() != 0 || db_GetErrorTable(&t) != 0 || t.entries == nullptr) return "?";
    for (uint32_t i = 0; i < t.capacity; ++i) {
      const char* entry = reinterpret_cast<const char*>(t.entries) + i * kSysErrorEntrySize;
      // The name starts at byte 1 of an entry and the message at byte 131.
      if (std::strncmp(entry + 1, "HMP 1", 130) == 0)
        return std::string(entry + 131, strnlen(entry + 131, 255));
    }
    return "?";
  }

  vtxtest::RuntimeDb db_;
};

TEST_F(StatusRotationTest, SkipsEmptyTextsAndWaitsTenSeconds) {
  const char* const texts[] = {"FIRST", "", "THIRD"};
  const StatusMessageList list{3, texts};
  StatusRotation rotation{0, 0};
  const int64_t t0 = 1700000000;

  // The index moves before a text is shown: from 0 it passes the empty text at 1 and stops at 2.
  scan_RotateStatusAt(&list, &rotation, t0);
  EXPECT_EQ(Shown(), "THIRD");
  // Blanks the text, so that a call which shows nothing can be told from one that shows THIRD
  // again.
  syserr_Clear();
  scan_RotateStatusAt(&list, &rotation, t0 + 9);
  EXPECT_EQ(Shown(), "");
  scan_RotateStatusAt(&list, &rotation, t0 + 10);
  EXPECT_EQ(Shown(), "FIRST");
  scan_RotateStatusAt(&list, &rotation, t0 + 25);
  EXPECT_EQ(Shown(), "THIRD");
  EXPECT_EQ(rotation.index, 2);
  EXPECT_EQ(rotation.last_seconds, t0 + 25);
}

TEST_F(StatusRotationTest, TextsAreShownUnchangedNeverAsFormats) {
  const char* const texts[] = {"50%s DONE %d%n", "PLAIN"};
  const StatusMessageList list{2, texts};
  // Starting at 1, the index wraps to 0, the text with the percent signs.
  StatusRotation rotation{1, 0};
  scan_RotateStatusAt(&list, &rotation, 100);
  EXPECT_EQ(Shown(), "50%s DONE %d%n");
}

TEST_F(StatusRotationTest, NothingShownForMissingEmptyOrBlankLists) {
  const char* const blanks[] = {"", nullptr, ""};
  const StatusMessageList cases[] = {{0, nullptr}, {3, nullptr}, {0, blanks}, {3, blanks}};
  for (const auto& list : cases) {
    StatusRotation rotation{0, 0};
    for (int64_t t = 1000; t < 1100; t += 10) scan_RotateStatusAt(&list, &rotation, t);
    EXPECT_EQ(Shown(), "") << list.count;
  }
  scan_RotateStatusAt(nullptr, &scan_rotation, 1000);
  EXPECT_EQ(Shown(), "");
}

// The power supply's driver has no status messages: however long the
// scanner runs, the rotation shows nothing.
TEST_F(StatusRotationTest, DriverListShowsNothing) {
  EXPECT_EQ(scan_driver_hooks.messages.count, 0);
  for (int64_t t = 0; t < 100000; t += 10)
    scan_RotateStatusAt(&scan_driver_hooks.messages, &scan_rotation, t);
  scan_RotateStatusMessage();
  EXPECT_EQ(Shown(), "");
}

}  // namespace
