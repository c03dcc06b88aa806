// The scanner under the sanitizers for a minute of fast scans with faults
// injected at random (seeded, so a failure can be replayed) while the
// runtime changes set-points and switches, then stopped: no sanitizer
// report, no leak, no growth in open descriptors or threads, and still
// scanning once the faults end; against an instant instrument over TCP and
// against one that takes a real supply's time for each command, over TCP
// and over a pseudo-terminal. With a real supply's time every value
// published good is held against the simulator's recorded true state, and
// no query or setting goes without its selection after a loss. Runs only
// in the sanitizer build.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "published_truth.h"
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

struct SoakCase {
  const char* name;
  bool real_timing;  // the instrument takes a real supply's time
  bool serial;
};
void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

class SoakTest : public ScannerTest, public ::testing::WithParamInterface<SoakCase> {};

INSTANTIATE_TEST_SUITE_P(Timing, SoakTest,
                         ::testing::Values(SoakCase{"Instant", false, false},
                                           SoakCase{"RealTiming", true, false},
                                           SoakCase{"RealTimingSerial", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How old a published reading may be: a scan held up by a retry.
constexpr int kReadingAgeMs = 6000;

// Faults that wear off by themselves, on either line; the selections are
// not damaged, as a reading cannot be confirmed without a line more for
// each query.
const std::vector<std::string> kFaults = {"fault noreply times 1",
                                          "fault garbage times 1",
                                          "fault late 300 times 2",
                                          "fault split 3 20 times 3",
                                          "fault nolf times 1",
                                          "fault long 3000 times 1",
                                          "fault late 1500 on SYST:ERR? times 1",
                                          "fault noreply on SYST:ERR? times 1",
                                          "fault damage on VOLT times 1",
                                          "fault damage on OUTP:STAT times 1",
                                          "fault damage on MEAS:VOLT? times 1",
                                          "fault damage on SYST:ERR? times 1",
                                          "clear"};
const std::vector<std::string> kTcpFaults = {"drop now",
                                             "drop midreply",
                                             "fault drop on INST OUT2 times 1",
                                             "fault drop on OUTP:STAT times 1",
                                             "fault drop on VOLT times 1",
                                             "fault drop on SYST:ERR? times 1"};
const std::vector<std::string> kSerialFaults = {
    "fault dropout 300 on INST OUT1 times 1", "fault dropout 200 on VOLT times 1",
    "fault dropout 300 on SYST:ERR? times 1", "fault dropout 100 on MEAS:VOLT? times 1",
    "fault dropout 300 on OUTP:STAT times 1"};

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
  const SoakCase& c = GetParam();
  ScannerSetup setup;
  setup.serial = c.serial;
  // Against a real supply's time, three outputs, so that a value can be
  // taken from another output; an instant instrument keeps to one, as the
  // old soak did.
  // A minute's log is more than the simulator keeps to hand.
  setup.log_file = true;
  const truthtest::Layout layout = truthtest::ThreeOutputs();
  if (c.real_timing) {
    setup.channels = {4, 3, 3, 3};
    setup.sim_extra = {"--latency", simtest::kRealLatency};
  }
  ASSERT_NO_FATAL_FAILURE(Prepare(setup));
  if (c.real_timing) {
    WriteChannels("ai", layout.ai);
    WriteChannels("di", layout.di);
    WriteChannels("ao", layout.ao);
    WriteChannels("do", layout.dout);
  }
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const std::string proc = "/proc/" + std::to_string(pid_);

  std::vector<std::string> faults = kFaults;
  const std::vector<std::string>& own = c.serial ? kSerialFaults : kTcpFaults;
  faults.insert(faults.end(), own.begin(), own.end());
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(0, faults.size() - 1);
  // The runtime's changes: output k's set-point within [2k + 1, 2k + 2) V,
  // so that no output's reading can pass for another's; now and then one
  // the supply refuses.
  std::uniform_int_distribution<int> output_of(0, 2), millivolts(0, 999), what(0, 9);
  auto change = [&] {
    const int k = c.real_timing ? output_of(random) : 0;
    const int w = what(random);
    if (w < 4) {
      truthtest::WriteSwitch(static_cast<uint32_t>(k), (Table(kDO).status[k] & kStatusState) == 0);
    } else {
      const float volts =
          w == 9 ? 40.0f : static_cast<float>(2 * k + 1) + millivolts(random) / 1000.0f;
      truthtest::WriteSetPoint(static_cast<uint32_t>(k), volts);
    }
  };
  const int64_t since = simtest::NowMs();
  std::unique_ptr<truthtest::Sampler> sampler;
  if (c.real_timing) sampler = std::make_unique<truthtest::Sampler>();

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
  auto next_change = start;
  bool sampled = false;
  while (Clock::now() < end) {
    ASSERT_FALSE(Exited()) << "exit " << exit_code_ << "\n" << reports();
    if (Clock::now() >= next_fault) {
      ASSERT_EQ(simtest::Control(ctl_, faults[pick(random)]), "ok");
      next_fault += std::chrono::milliseconds(400);
    }
    if (Clock::now() >= next_change) {
      change();
      next_change += std::chrono::milliseconds(1500);
    }
    if (!sampled && Clock::now() - start > std::chrono::seconds(5)) {
      // Counted after a scan without a fault, as at the end: a fault can
      // leave the connection closed until the next line, one descriptor
      // fewer than a healthy link holds.
      ASSERT_EQ(simtest::Control(ctl_, "clear"), "ok");
      ASSERT_TRUE(WaitFor([&] { return Message().empty() && device_->busy == 0; }, 5000))
          << Message();
      const size_t scans = Count("MEAS:CURR?");
      ASSERT_TRUE(send(kWakeScan, 10000)) << errno;
      ASSERT_TRUE(WaitCount("MEAS:CURR?", scans + 1));
      ASSERT_TRUE(WaitFor([&] { return device_->busy == 0; }, 5000));
      early_fds = Entries(proc + "/fd");
      early_tasks = Entries(proc + "/task");
      sampled = true;
      ++requested;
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

  if (sampler != nullptr) {
    const std::vector<truthtest::Snapshot> samples = sampler->Stop();
    const std::string log = LogText();
    const std::vector<std::string> wrong =
        truthtest::WrongValues(layout, samples, simtest::StatesOf(log), kReadingAgeMs, since);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
    const std::vector<std::string> unselected = truthtest::QueriesWithoutSelection(log);
    EXPECT_TRUE(unselected.empty()) << "first: " << unselected.front();
    // Between the faults, readings were published good and judged.
    size_t good = 0;
    for (const truthtest::Snapshot& s : samples)
      for (uint32_t word : s.status[0]) good += (word & kStatusBad) == 0 ? 1 : 0;
    EXPECT_GT(good, samples.size() / 100);
  }

  ASSERT_TRUE(send(kWakeStop, 10000)) << errno;
  const int exit_code = WaitExit(30000);
  EXPECT_EQ(exit_code, 0) << (exit_code == -1 ? ThreadStacks() : "");
  EXPECT_EQ(reports(), "") << "sanitizer report";
#endif
}

}  // namespace
