// The scanner keeping its outputs: a saved-values directory it cannot use
// is reported in the event log once, not at every SaveRate, and again
// only after a save has succeeded in between; a failed save is tried again.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "database/wake_mailslot.h"
#include "support/test_env.h"
#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;

class ScannerSaving : public ScannerTest {
 protected:
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    std::istringstream in(ReadBytes(env_.path("eventlog.txt")));
    for (std::string line; std::getline(in, line);)
      if (line.find("CAN'T SAVE VALUES") != std::string::npos) out.push_back(line);
    return out;
  }
  // A new set-point on the switched-on output, and the scan that sent it
  // through to its reading.
  bool SetOutput(float volts) {
    Table(kAO).values[0] = volts;
    Table(kDO).status[0] |= kStatusState;
    Send(kWakeScan);
    return WaitFor([&] { return Table(kAI).values[0] == volts; });
  }
  // The loop looks at the saving timer only when woken, so the runtime's
  // notes of written values (one a SaveRate and more) give it the chance.
  bool WaitSaving(const std::function<bool()>& condition) {
    for (int round = 0; round < kWaitMs / 60; ++round) {
      Send(kWakeValuesWritten);
      if (WaitFor(condition, 60)) return true;
    }
    return false;
  }
  uint32_t SavedWord(const std::string& dir) const {
    const std::string bin = ReadBytes(dir + "/ZORPA1_ao.bin");
    uint32_t word = 0;
    if (bin.size() >= 16) std::memcpy(&word, bin.data() + 12, sizeof word);
    return word;
  }
};

TEST_F(ScannerSaving, AFailedSaveIsReportedOnceUntilASaveSucceeds) {
  // Replies come as from a real supply: 20 to 50 ms after each query.
  ScannerSetup setup = SavingOutputs();
  setup.save_rate_ms = 50;
  setup.sim_extra = {"--latency", "35:15"};
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  // A plain file where the directory should be made.
  const std::string blocker = env_.path("blocked");
  const std::string saved = blocker + "/saved";
  vtxtest::WriteFile(blocker, "not a directory");
  setenv("VTX_SAVED_VALUES", saved.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(StartScanner());

  ASSERT_TRUE(SetOutput(1.0f));
  ASSERT_TRUE(WaitSaving([&] { return !Reports().empty(); }));
  ASSERT_TRUE(SetOutput(2.0f));

  // Once the directory can be made, the kept change is saved.
  fs::remove(blocker);
  ASSERT_TRUE(WaitSaving([&] { return SavedWord(saved) == Bits(2.0f); }));
  EXPECT_TRUE(fs::is_directory(saved));
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(
      Reports()[0].find(std::string(kPrintName) + ": CAN'T SAVE VALUES IN " + saved + " -0003"),
      std::string::npos)
      << Reports()[0];

  // Failing again after that success is reported anew.
  fs::rename(blocker, env_.path("saved-before"));  // in one step, while it saves
  vtxtest::WriteFile(blocker, "not a directory");
  ASSERT_TRUE(SetOutput(3.0f));
  ASSERT_TRUE(WaitSaving([&] { return Reports().size() == 2; }));
  // The stop saves once more, and fails quietly.
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(Reports().size(), 2u);
}

}  // namespace
