// The scanner under the sanitizers for a minute of fast scans with faults
// injected at random (seeded, so a failure can be replayed), then stopped:
// no sanitizer report, no leak, no growth in open descriptors or threads,
// and still scanning once the faults end; against an instant instrument and
// against one that takes a real supply's time for each command. Runs only
// in the sanitizer build.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] size_t Entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Whether the instrument takes a real supply's time.
class SoakTest : public ScannerTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Timing, SoakTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "RealTiming" : "Instant");
});

TEST_P(SoakTest, RandomFaultsUnderSanitizers) {
#ifndef VTX_SANITIZE_BUILD
  GTEST_SKIP() << "only in the sanitizer build";
#else
  const char* seconds_env = std::getenv("VTX_SOAK_SECONDS");
  const int seconds = seconds_env != nullptr ? std::atoi(seconds_env) : 60;
  const char* seed_env = std::getenv("VTX_SOAK_SEED");
  const unsigned seed = seed_env != nullptr ? static_cast<unsigned>(std::atoi(seed_env)) : 4040;
  SCOPED_TRACE("seed " + std::to_string(seed));

  const std::string report = env_.path("sanitizer");
  const std::string opts = "log_path=" + report + ":detect_leaks=1";
  setenv("ASAN_OPTIONS", opts.c_str(), 1);
  setenv("UBSAN_OPTIONS", ("log_path=" + report + ":print_stacktrace=1").c_str(), 1);

  // What the sanitizers reported, if anything.
  auto reports = [&] {
    std::string found;
    for (const auto& entry : fs::directory_iterator(env_.path(""))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("sanitizer", 0) == 0 && fs::file_size(entry.path()) > 0)
        found += vtxtest::ReadFile(entry.path().string());
    }
    return found;
  };
  ScannerSetup setup;
  if (GetParam()) setup.sim_extra = {"--latency", simtest::kRealLatency};
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const std::string proc = "/proc/" + std::to_string(pid_);

  // Faults that wear off by themselves, and the end of all of them.
  const std::vector<std::string> faults = {"fault noreply times 1",
                                           "fault garbage times 1",
                                           "fault late 300 times 2",
                                           "fault split 3 20 times 3",
                                           "fault nolf times 1",
                                           "fault long 3000 times 1",
                                           "drop now",
                                           "drop midreply",
                                           "clear"};
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(0, faults.size() - 1);

  // Codes go as any sender's must: a full mailslot means the scanner is
  // behind (its reader holds a code at the gate during a scan), and the
  // code is sent again once it has taken some.
  size_t full = 0;
  auto send = [&](int32_t code, int bound_ms) {
    const auto give_up = Clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
      if (wake_Send(static_cast<uint32_t>(pid_), code) == 0) return true;
      if (errno != 112 || Clock::now() > give_up) return false;
      ++full;
      sched_yield();
    }
  };

  size_t early_fds = 0, early_tasks = 0;
  size_t requested = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto next_fault = start;
  bool sampled = false;
  while (Clock::now() < end) {
    ASSERT_FALSE(Exited()) << "exit " << exit_code_ << "\n" << reports();
    if (Clock::now() >= next_fault) {
      ASSERT_EQ(simtest::Control(ctl_, faults[pick(random)]), "ok");
      next_fault += std::chrono::milliseconds(400);
    }
    if (!sampled && Clock::now() - start > std::chrono::seconds(5)) {
      early_fds = Entries(proc + "/fd");
      early_tasks = Entries(proc + "/task");
      sampled = true;
    }
    ASSERT_TRUE(send(kWakeScan, 30000)) << "errno " << errno << ", found full " << full << " times";
    ++requested;
    // Paced by the scanner's own progress: the next request once it is idle
    // again, or after a short bound when a fault holds it.
    WaitFor([&] { return device_->busy == 0; }, 20);
  }

  // Faults over: the scanner recovers and scans.
  ASSERT_EQ(simtest::Control(ctl_, "clear"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Message().empty() && device_->busy == 0; }, 5000)) << Message();
  const size_t scans_before = Count("MEAS:CURR?");
  ASSERT_TRUE(send(kWakeScan, 10000)) << errno;
  ASSERT_TRUE(WaitCount("MEAS:CURR?", scans_before + 1));
  EXPECT_LE(Entries(proc + "/fd"), early_fds);
  EXPECT_LE(Entries(proc + "/task"), early_tasks);
  // Each query cycle the simulator saw was asked for: nothing scanned twice
  // or on its own beyond the initialisations.
  EXPECT_GT(scans_before, 0u);
  EXPECT_LE(scans_before, requested + 1 + Count("SYST:MIX"));

  ASSERT_TRUE(send(kWakeStop, 10000)) << errno;
  const int exit_code = WaitExit(30000);
  EXPECT_EQ(exit_code, 0) << (exit_code == -1 ? ThreadStacks() : "");
  EXPECT_EQ(reports(), "") << "sanitizer report";
#endif
}

}  // namespace
