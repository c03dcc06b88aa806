// A value written through the runtime server reaches the instrument:
// vtx-runtime serving the demo site with the real ZORPA_sc, the supply
// played by hmp-sim with a real instrument's timing. Set-points and a
// switch written with FV and SV are sent to the supply at the scan after
// the write (the simulator's line log shows them), and RV reads back the
// set-point and what the supply then measures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rt_demo.h"
#include "runtime_client/commands_fixture.h"
#include "runtime_client/rts_devices.h"
#include "runtime_client/rts_values.h"
#include "support/runtime_process.h"
#include "support/sim_process.h"
#include "support/test_env.h"

#ifdef ZORPA_SC_PATH

namespace {

using clienttest::CommandsTest;

constexpr int kWaitMs = 20000;

// The lines the simulator received at `since` or later, in order.
std::vector<std::string> ReceivedSince(const std::string& log, int64_t since) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int64_t ms = 0;
    std::string kind;
    if (!(fields >> ms >> kind) || kind != "RX" || ms < since) continue;
    std::string text;
    std::getline(fields >> std::ws, text);
    lines.push_back(text);
  }
  return lines;
}

bool Holds(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// Waits, within the bound, until the simulator has received `line` at
// `since` or later.
bool AwaitReceived(const std::string& log_file, int64_t since, const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (Holds(ReceivedSince(vtxtest::ReadFile(log_file), since), line)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ValueToInstrument : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    sim_log_ = env_.path("sim.log");
    vtxtest::WriteFile(sim_log_, "");
    ASSERT_TRUE(sim_.Start({"--tcp", "127.0.0.1:0", "--latency", simtest::kRealLatency, "--log",
                            sim_log_, "--do", "set load 1 100"}))
        << sim_.error();
    site_ = env_.path("site");
    const std::string& site = site_;
    RtDemoInstrument where;
    where.host = "127.0.0.1";
    where.port = sim_.port();
    std::string com, error;
    ASSERT_EQ(rt_MakeDemo(site, where, true, &com, &error), 0) << error;
    const std::string objects = env_.path("rt-objects");
    rt_ = std::make_unique<vtxtest::RuntimeProcess>(std::vector<std::string>{
        "--log", "--object-dir", objects, "--scanner", ZORPA_SC_PATH, site + "/demo.site"});
    // The first scan has read the supply.
    ASSERT_TRUE(rt_->Await("AI.4 OUT1_OVP 32.500 V")) << rt_->log();
    setenv("VTXOS_OBJECT_DIR", objects.c_str(), 1);
    setenv("VTX_CURRENT_CONFIG", (site + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (rt_ != nullptr) {
      rt_->Send("stop");
      EXPECT_TRUE(rt_->Await("scanner: ended with exit status 0")) << rt_->log();
    }
    CommandsTest::TearDown();
  }

  simtest::SimProcess sim_;
  std::string sim_log_;
};

TEST_F(ValueToInstrument, ASetPointWrittenIsSentAtTheNextScanAndReadBack) {
  const int64_t written = simtest::NowMs();
  // Output 1's voltage and current limit, then its switch.
  const float setpoints[] = {12.5f, 0.5f};
  ASSERT_EQ(rts_WriteFloatRange(nullptr, "AO", 1, 2, setpoints), 0) << errno << "\n" << rt_->log();
  ASSERT_EQ(rts_SetStringValue(nullptr, "DO1", u"on"), 0) << errno << "\n" << rt_->log();
  for (const char* line : {"VOLT 12.500000", "CURR 0.500000", "OUTP:STAT ON"})
    EXPECT_TRUE(AwaitReceived(sim_log_, written, line)) << line << "\n"
                                                        << vtxtest::ReadFile(sim_log_);
  // Each set-point goes to its output: the output is selected first.
  const std::vector<std::string> lines = ReceivedSince(vtxtest::ReadFile(sim_log_), written);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "VOLT 12.500000") {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(lines[i - 1], "INST OUT1");
    }

  float read[2] = {0, 0};
  ASSERT_EQ(rts_ReadValueRange(nullptr, "AO", 1, 2, read), 0) << errno;
  EXPECT_EQ(read[0], 12.5f);
  EXPECT_EQ(read[1], 0.5f);
  // The supply measures the new voltage at a later scan.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  float measured[2] = {0, 0};
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(rts_ReadValueRange(nullptr, "AI", 1, 2, measured), 0) << errno;
    if (measured[0] == 12.5f) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(measured[0], 12.5f);
  EXPECT_EQ(measured[1], 0.125f) << "12.5 V on the 100 ohm load";

  // A reconfigure through the runtime reloads a changed output file and
  // sends its outputs again.
  const std::string ao = site_ + "/config/ZORPA_1/ao";
  std::filesystem::last_write_time(
      ao, std::filesystem::last_write_time(ao) + std::chrono::seconds(10));
  const int64_t reconfigured = simtest::NowMs();
  EXPECT_EQ(rts_CommandDevice(nullptr, 'C', "ZORPA_1"), 0) << errno;
  EXPECT_TRUE(AwaitReceived(sim_log_, reconfigured, "VOLT 12.500000")) << rt_->log();
}

}  // namespace

#endif  // ZORPA_SC_PATH
