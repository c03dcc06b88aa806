// hmp-sim as the driver meets a real supply, over TCP and the
// pseudo-terminal: each command worked on in turn for its latency, each
// reply on its own, late replies in their place, the reply formats, the
// identity and the error queue. Times are lower bounds first; upper
// bounds only where a fault would be far beyond them.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hmp_sim/hmp_fault.h"
#include "hmp_sim/hmp_model.h"
#include "support/sim_process.h"
#include "support/test_env.h"

namespace {

using simtest::SimProcess;
using simtest::NowMs;
using simtest::Stream;

// Far more than any delay a case asks for: only a lost or stuck reply
// gets near it.
constexpr int64_t kGenerousMs = 5000;

const std::string kIdentity4040 = "HAMEG,HMP4040,000000001,HW50020001/SW2.51";

enum class Transport { kTcp, kPty };

const char* Name(Transport t) { return t == Transport::kTcp ? "Tcp" : "Pty"; }
void PrintTo(Transport t, std::ostream* os) { *os << Name(t); }

struct LogLine {
  int64_t ms;
  std::string kind;
  std::string text;
};

class InstrumentTest : public vtxtest::IsolatedTest {
 protected:
  void Start(Transport transport, const std::vector<std::string>& extra) {
    sim_.Stop();
    ctl_ = env_.path("ctl.sock");
    std::vector<std::string> args = {"--control", ctl_};
    if (transport == Transport::kTcp) {
      args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
    } else {
      args.push_back("--pty");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim_.Start(args)) << sim_.error();
    int err = 0;
    stream_ = transport == Transport::kTcp ? simtest::ConnectTcp(sim_.port(), &err)
                                           : simtest::OpenPty(sim_.pty(), &err);
    ASSERT_TRUE(stream_.ok()) << std::strerror(err);
  }
  std::string Ctl(const std::string& cmd) { return simtest::Control(ctl_, cmd); }

  // Output 1 at 5 V into 100 ohm, so MEAS:VOLT? and MEAS:CURR? differ.
  void PowerOutputOne() {
    ASSERT_EQ(Ctl("set load 1 100"), "ok");
    ASSERT_TRUE(stream_.Send("INST OUT1\nVOLT 5\nOUTP ON\n*IDN?\n"));
    ASSERT_NE(stream_.ReadLine(), "");
  }

  // Asks one query after the other; their replies, each read whole.
  std::vector<std::string> Ask(const std::vector<std::string>& queries) {
    std::vector<std::string> replies;
    for (const std::string& q : queries) {
      EXPECT_TRUE(stream_.Send(q + "\n"));
      replies.push_back(stream_.ReadLine());
    }
    return replies;
  }

  // One read: the bytes in *got, the time it returned.
  int64_t ReadOnce(std::string* got) {
    *got = stream_.ReadSome();
    return NowMs();
  }

  std::vector<LogLine> Log(const std::string& kind) {
    std::vector<LogLine> out;
    std::istringstream in(Ctl("log"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t a = line.find(' ');
      if (a == std::string::npos) continue;
      const size_t b = line.find(' ', a + 1);
      LogLine l{std::stoll(line.substr(0, a)), line.substr(a + 1, b - a - 1),
                b == std::string::npos ? "" : line.substr(b + 1)};
      if (l.kind == kind) out.push_back(l);
    }
    return out;
  }

  SimProcess sim_;
  std::string ctl_;
  Stream stream_;
};

struct LatencyCase {
  const char* name;
  const char* latency;
  int64_t min_ms;  // the shortest work time it allows
};
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LatencyTest : public InstrumentTest,
                    public ::testing::WithParamInterface<std::tuple<Transport, LatencyCase>> {};

// Work times long enough that a reader held up on a loaded machine still
// takes each reply in a read of its own.
TEST_P(LatencyTest, EachReplyOnItsOwnOneWorkTimeAfterTheOneBefore) {
  const auto& [transport, c] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(transport, {"--latency", c.latency}));
  // The setting ahead of the queries takes its work time too.
  const std::vector<std::string> replies = {"0.000\n", "0.0000\n", kIdentity4040 + "\n", "0\n"};
  const int64_t t0 = NowMs();
  ASSERT_TRUE(stream_.Send("INST OUT2\nMEAS:VOLT?\nMEAS:CURR?\n*IDN?\nOUTP?\n"));
  for (size_t k = 0; k < replies.size(); ++k) {
    std::string got;
    const int64_t at = ReadOnce(&got);
    EXPECT_EQ(got, replies[k]) << k;
    EXPECT_GE(at - t0, static_cast<int64_t>(k + 2) * c.min_ms) << k;
  }
  EXPECT_LE(NowMs() - t0, kGenerousMs);

  // On the wire: each reply left a work time after the one before. The
  // log takes its time just after a write, so on a busy machine a stamp
  // can come a little late and the next gap look a little short.
  constexpr int64_t kStampSlackMs = 5;
  const std::vector<LogLine> rx = Log("RX");
  const std::vector<LogLine> tx = Log("TX");
  ASSERT_EQ(rx.size(), 5u);
  ASSERT_EQ(tx.size(), 4u);
  EXPECT_GE(tx[0].ms - rx[0].ms, 2 * c.min_ms);
  for (size_t k = 1; k < tx.size(); ++k)
    EXPECT_GE(tx[k].ms - tx[k - 1].ms, c.min_ms - kStampSlackMs) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatencyTest,
    ::testing::Combine(::testing::Values(Transport::kTcp, Transport::kPty),
                       ::testing::Values(LatencyCase{"Fixed", "200", 200},
                                         LatencyCase{"Jitter", "200:50", 150})),
    [](const auto& info) {
      return std::string(Name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

class LateReplyTest : public InstrumentTest, public ::testing::WithParamInterface<Transport> {};

// The driver's way: one query at a time, given up after 1000 ms. The late
// current comes in after the time-out, on its own; the next query's reply
// follows it, on its own, a work time later; the fault struck only once.
TEST_P(LateReplyTest, AMatchedQueryIsLateOnceAndTheRestFollowItInTurn) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam(), {"--latency", "200"}));
  ASSERT_NO_FATAL_FAILURE(PowerOutputOne());
  ASSERT_EQ(Ctl("fault late 1500 on MEAS:CURR? times 1"), "ok");

  EXPECT_EQ(Ask({"MEAS:VOLT?"}), std::vector<std::string>{"5.000\n"});
  const int64_t asked = NowMs();
  ASSERT_TRUE(stream_.Send("MEAS:CURR?\n"));
  EXPECT_EQ(stream_.ReadSome(1000), "");
  ASSERT_TRUE(stream_.Send("MEAS:VOLT?\n"));
  std::string late, next;
  const int64_t late_at = ReadOnce(&late);
  ReadOnce(&next);
  EXPECT_EQ(late, "0.0500\n");
  EXPECT_EQ(next, "5.000\n");
  EXPECT_GE(late_at - asked, 1700);
  EXPECT_LE(late_at - asked, 1700 + kGenerousMs);

  // Worn off: the current is on time again.
  EXPECT_EQ(Ask({"MEAS:CURR?", "MEAS:CURR?"}),
            (std::vector<std::string>{"0.0500\n", "0.0500\n"}));
  const std::vector<LogLine> faults = Log("FAULT");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].text, "late 1500 on MEAS:CURR?");
  const std::vector<LogLine> tx = Log("TX");
  ASSERT_EQ(tx.size(), 6u);
  EXPECT_EQ(tx[2].text, "0.0500");
  EXPECT_EQ(tx[3].text, "5.000");
  EXPECT_GE(tx[3].ms - tx[2].ms, 200);
}

INSTANTIATE_TEST_SUITE_P(Transports, LateReplyTest,
                         ::testing::Values(Transport::kTcp, Transport::kPty),
                         [](const auto& info) { return std::string(Name(info.param)); });

struct MatchedFaultCase {
  const char* name;
  const char* fault;
  std::string current;  // what MEAS:CURR? sent
  int64_t extra_ms;     // beyond the three work times
};
void PrintTo(const MatchedFaultCase& c, std::ostream* os) { *os << c.name; }

class MatchedFaultTest : public InstrumentTest,
                         public ::testing::WithParamInterface<MatchedFaultCase> {};

// Every reply fault, with latency, on the matched query only: the voltage
// before it and the identity after it are untouched and come in order.
TEST_P(MatchedFaultTest, OnlyTheMatchedReplyIsFaulted) {
  const MatchedFaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(Transport::kTcp, {"--latency", "30"}));
  ASSERT_NO_FATAL_FAILURE(PowerOutputOne());
  ASSERT_EQ(Ctl(std::string(c.fault) + " on MEAS:CURR? times 1"), "ok");
  const std::string identity = kIdentity4040 + "\n";
  const int64_t t0 = NowMs();
  ASSERT_TRUE(stream_.Send("MEAS:VOLT?\nMEAS:CURR?\n*IDN?\n"));
  std::string got;
  while (!got.ends_with(identity)) {
    const std::string more = stream_.ReadSome();
    ASSERT_NE(more, "") << "so far: " << got;
    got += more;
  }
  EXPECT_GE(NowMs() - t0, 3 * 30 + c.extra_ms);
  EXPECT_EQ(got, "5.000\n" + c.current + identity);
  EXPECT_EQ(Ask({"MEAS:CURR?"}), std::vector<std::string>{"0.0500\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MatchedFaultTest,
    ::testing::Values(MatchedFaultCase{"NoReply", "fault noreply", "", 0},
                      MatchedFaultCase{"Late", "fault late 300", "0.0500\n", 300},
                      MatchedFaultCase{"Garbage", "fault garbage", std::string(hmpsim::kGarbageReply),
                                       0},
                      MatchedFaultCase{"NoLineFeed", "fault nolf", "0.0500", 0},
                      MatchedFaultCase{"Long", "fault long 20", "0.0500##############\n", 0},
                      MatchedFaultCase{"Split", "fault split 3 100", "0.0500\n", 200}),
    [](const auto& info) { return std::string(info.param.name); });

class FormatTest : public InstrumentTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(FormatTest, CrLfAndScientificNumbers) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam(), {"--crlf", "--sci"}));
  ASSERT_EQ(Ctl("set load 1 100"), "ok");
  ASSERT_TRUE(stream_.Send("INST OUT1\nVOLT 12\nCURR 1\nOUTP ON\nFUSE:DEL 50\n"));
  EXPECT_EQ(Ask({"MEAS:VOLT?", "MEAS:CURR?", "VOLT:PROT?", "FUSE:DEL?", "OUTP:STAT?",
                 "FUSE:TRIP?", "SYST:ERR?", "*IDN?"}),
            (std::vector<std::string>{"1.2000E+01\r\n", "1.2000E-01\r\n", "3.2500E+01\r\n",
                                      "5.0000E+01\r\n", "1\r\n", "0\r\n",
                                      "0,\"No error\"\r\n", kIdentity4040 + "\r\n"}));
  // The log shows the replies without their terminator.
  const std::vector<LogLine> tx = Log("TX");
  ASSERT_FALSE(tx.empty());
  EXPECT_EQ(tx[0].text, "1.2000E+01");
}

INSTANTIATE_TEST_SUITE_P(Transports, FormatTest,
                         ::testing::Values(Transport::kTcp, Transport::kPty),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST_F(InstrumentTest, IdentityNamesTheModelInItsSecondField) {
  const std::pair<const char*, const char*> models[] = {
      {"HMP4030", "HAMEG,HMP4030,000000001,HW50020001/SW2.51\n"},
      {"HMP4040", "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n"},
  };
  for (const auto& [model, identity] : models) {
    ASSERT_NO_FATAL_FAILURE(Start(Transport::kTcp, {"--model", model, "--latency", "20"}));
    EXPECT_EQ(Ask({"*IDN?"}), std::vector<std::string>{identity}) << model;
  }
}

// An HMP4030 told to use output 4, as a driver configured for an HMP4040
// would: nothing answers, the selection stays on output 2, the errors are
// read back in order.
TEST_F(InstrumentTest, Hmp4030ErrorQueueAndTheSelectionKept) {
  ASSERT_NO_FATAL_FAILURE(Start(Transport::kTcp, {"--model", "HMP4030", "--latency", "20"}));
  ASSERT_EQ(Ctl("set load 2 100"), "ok");
  EXPECT_EQ(Ask({"SYST:ERR?"}), std::vector<std::string>{"0,\"No error\"\n"});
  ASSERT_TRUE(stream_.Send("INST OUT2\nVOLT 3\nOUTP ON\nINST OUT4\nVOLT 40\nVOLT 4\n"));
  EXPECT_EQ(Ask({"MEAS:VOLT?", "SYST:ERR?", "SYSTem:ERRor:NEXT?", "SYST:ERR?"}),
            (std::vector<std::string>{"4.000\n", "-221,\"Settings conflict\"\n",
                                      "-222,\"Data out of range\"\n", "0,\"No error\"\n"}));

  // Overflow: the queue keeps its oldest entries and ends in -350.
  std::string burst;
  for (size_t i = 0; i < hmpsim::kErrorQueueSize + 3; ++i) burst += "INST OUT4\n";
  ASSERT_TRUE(stream_.Send(burst));
  std::vector<std::string> want(hmpsim::kErrorQueueSize - 1, "-221,\"Settings conflict\"\n");
  want.push_back("-350,\"Queue overflow\"\n");
  want.push_back("0,\"No error\"\n");
  EXPECT_EQ(Ask(std::vector<std::string>(want.size(), "SYST:ERR?")), want);
}

}  // namespace
