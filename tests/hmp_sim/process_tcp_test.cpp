// The hmp-sim program over TCP, as the driver meets it: the real process,
// a socket client, and the control socket to inject faults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hmp_sim/hmp_fault.h"
#include "support/sim_process.h"
#include "support/test_env.h"

namespace {

using simtest::SimProcess;
using simtest::NowMs;
using simtest::Stream;

// Runs hmp-sim as a separate process per test, talks to it as a TCP client and steers it through
// its control socket. Start comes first in a test: it sets the paths and launches the process
// whose port Connect then uses. From there two channels reach the same simulator: Query and Send
// carry instrument lines, Ctl sets loads and arms faults. Results are checked in the replies, in
// their timing and in the log, read from its file or with the log command. The argument tests at
// the end start no lasting process and check exit status and output instead.
class HmpSimTcpTest : public vtxtest::IsolatedTest {
 protected:
  // Port 0 lets the system pick a free port, which sim_.port() gives afterwards, so tests need no
  // fixed port number. The extra arguments go last, behind the common ones.
  void Start(const std::vector<std::string>& extra = {}) {
    ctl_ = env_.path("ctl.sock");
    log_ = env_.path("sim.log");
    std::vector<std::string> args = {"--tcp", "127.0.0.1:0", "--control", ctl_, "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim_.Start(args)) << sim_.error();
  }
  std::string Ctl(const std::string& cmd) { return simtest::Control(ctl_, cmd); }
  Stream Connect() {
    int err = 0;
    Stream s = simtest::ConnectTcp(sim_.port(), &err);
    EXPECT_TRUE(s.ok()) << std::strerror(err);
    return s;
  }
  // Adds the final line feed itself, so q must not end in one. q may hold several lines, but only
  // one reply line is read: all but one of them must be silent. The reply keeps its terminator,
  // which is why the expected values end in a line feed.
  static std::string Query(Stream& s, const std::string& q) {
    EXPECT_TRUE(s.Send(q + "\n"));
    return s.ReadLine();
  }
  // The events of a log text without their times.
  static std::vector<std::string> Events(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // Cuts at the first space only, so "1234 RX INST OUT2" becomes "RX INST OUT2" with its inner
      // spaces kept.
      const size_t sp = line.find(' ');
      if (sp != std::string::npos && line != "ok") out.push_back(line.substr(sp + 1));
    }
    return out;
  }

  SimProcess sim_;
  std::string ctl_;
  std::string log_;
};

TEST_F(HmpSimTcpTest, AnswersTheDriverDialectAndLogsEveryLine) {
  Start();
  ASSERT_EQ(Ctl("set load 2 100"), "ok");
  Stream s = Connect();
  // The driver's opening and an output set-up, then a scan.
  ASSERT_TRUE(s.Send("SYST:MIX\nINST OUT2\nVOLT 12.500000\nCURR 1.000000\nOUTP:STAT ON\n"));
  // 12.5 V into 100 ohm draws 0.125 A, well under the 1 A limit, so the voltage is held and the
  // current reads 0.1250.
  EXPECT_EQ(Query(s, "MEAS:VOLT?"), "12.500\n");
  EXPECT_EQ(Query(s, "MEAS:CURR?"), "0.1250\n");
  // A line may end in CR LF; the reply still ends in a bare line feed, and the log shows the
  // command without the CR.
  ASSERT_TRUE(s.Send("*IDN?\r\n"));
  EXPECT_EQ(s.ReadLine(), "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n");
  // The fuse runs on the program's own clock: no delay trips at once.
  ASSERT_EQ(Ctl("set load 2 1"), "ok");
  // Into 1 ohm, 12.5 V would draw 12.5 A, far over the 1 A set, so the output is limiting when the
  // fuse is switched on. With a delay of zero it trips, and that turns the output off.
  ASSERT_TRUE(s.Send("FUSE:DEL 0.000000\nFUSE:STAT ON\n"));
  EXPECT_EQ(Query(s, "FUSE:TRIP?"), "1\n");
  EXPECT_EQ(Query(s, "OUTP:STAT?"), "0\n");

  const std::vector<std::string> want = {"RX SYST:MIX",
                                         "RX INST OUT2",
                                         "RX VOLT 12.500000",
                                         "RX CURR 1.000000",
                                         "RX OUTP:STAT ON",
                                         "RX MEAS:VOLT?",
                                         "TX 12.500",
                                         "RX MEAS:CURR?",
                                         "TX 0.1250",
                                         "RX *IDN?",
                                         "TX HAMEG,HMP4040,000000001,HW50020001/SW2.51"};
  const std::string file = vtxtest::ReadFile(log_);
  std::vector<std::string> got = Events(file);
  std::vector<std::string> traffic;
  for (const std::string& e : got) {
    if (e.rfind("RX ", 0) == 0 || e.rfind("TX ", 0) == 0) traffic.push_back(e);
  }
  // The fuse commands add traffic beyond the eleven lines wanted, so the rest is cut off. The min
  // matters when lines are missing: resize would otherwise pad the list with empty strings.
  traffic.resize(std::min(traffic.size(), want.size()));
  EXPECT_EQ(traffic, want) << file;

  // Times are steady-clock milliseconds and never go back.
  std::istringstream in(file);
  std::string line;
  int64_t last = 0;
  while (std::getline(in, line)) {
    // stoll stops at the space behind the number, so the whole line can be passed. The upper bound
    // compares a stamp with this process's own clock, which works because both run on the same
    // machine.
    const int64_t t = std::stoll(line);
    EXPECT_GE(t, last) << line;
    EXPECT_LE(t, NowMs()) << line;
    last = t;
  }
  // The same log through the control socket.
  const std::string over_socket = Ctl("log");
  // A control reply ends in "ok" with no line feed after it; the log text stands in front of it.
  EXPECT_EQ(over_socket.substr(over_socket.size() - 2), "ok");
  EXPECT_EQ(over_socket.substr(0, 200), file.substr(0, 200));
}

TEST_F(HmpSimTcpTest, RejectedCommandsGetNoReply) {
  Start();
  Stream s = Connect();
  // Were any of these answered, the first line read would not be the identity.
  ASSERT_TRUE(
      s.Send("FOO?\nINST OUT5\nMEAS:VOLT\nVOLT 99\n\r\n" + std::string(5000, 'X') + "?\n*IDN?\n"));
  // Six lines stand ahead of the identity query: an unknown query, an output that does not exist,
  // a query lacking its question mark, a voltage out of range, an empty line and one that is too
  // long.
  EXPECT_EQ(s.ReadLine(), "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n");
  const std::string log = vtxtest::ReadFile(log_);
  EXPECT_NE(log.find("ERR -113"), std::string::npos) << log;
  EXPECT_NE(log.find("ERR command line too long"), std::string::npos) << log;
}

TEST_F(HmpSimTcpTest, ReplyFaults) {
  Start();
  // Each fault is armed for one reply, so it is used up by MEAS:VOLT? and the identity behind it
  // arrives whole. In the long case the 5 characters of "0.000" and 295 fill characters make the
  // 300 asked for, with the line feed on top. A split into 3 pieces has two gaps of 100 ms, hence
  // 200.
  struct Case {
    const char* fault;
    std::string before_identity;  // what the faulted MEAS:VOLT? sent
    int64_t min_ms;
  } cases[] = {
      {"fault noreply times 1", "", 0},
      {"fault garbage times 1", std::string(hmpsim::kGarbageReply), 0},
      {"fault nolf times 1", "0.000", 0},
      {"fault long 300 times 1", "0.000" + std::string(295, '#') + "\n", 0},
      {"fault late 300 times 1", "0.000\n", 300},
      {"fault split 3 100 times 1", "0.000\n", 200},
  };
  Stream s = Connect();
  const std::string identity = "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(Ctl(c.fault), "ok");
    const int64_t t0 = NowMs();
    ASSERT_TRUE(s.Send("MEAS:VOLT?\n*IDN?\n"));
    std::string got;
    // Waits for the identity at the end of the bytes instead of reading lines, because without a
    // line feed the two replies run together as "0.000HAMEG,...". The size is tested first: the
    // subtraction is unsigned and would wrap around on a short read.
    while (got.size() < identity.size() ||
           got.compare(got.size() - identity.size(), identity.size(), identity) != 0) {
      const std::string more = s.ReadSome();
      ASSERT_NE(more, "") << "so far: " << got;
      got += more;
    }
    EXPECT_GE(NowMs() - t0, c.min_ms);
    EXPECT_EQ(got.substr(0, got.size() - identity.size()), c.before_identity);
  }
}

TEST_F(HmpSimTcpTest, SplitReplyArrivesInSeparatePieces) {
  // The fault is given on the command line, so it is in force before the first client connects.
  Start({"--do", "fault split 3 150"});
  Stream s = Connect();
  ASSERT_TRUE(s.Send("MEAS:VOLT?\n"));
  const int64_t t0 = NowMs();
  const std::string first = s.ReadSome();
  // The first piece is "0.", the next 150 ms later (a reader held up that
  // long sees two at once).
  EXPECT_TRUE(first == "0." || first == "0.00") << first;
  // The six bytes "0.000\n" make three pieces of two: "0.", "00" and "0\n". How many reads they
  // take is left open; only the joined text has to match.
  std::string rest;
  while (rest.find('\n') == std::string::npos) {
    const std::string more = s.ReadSome();
    ASSERT_NE(more, "");
    rest += more;
  }
  EXPECT_EQ(first + rest, "0.000\n");
  // Two gaps of 150 ms make 300. The clock was started after the send, when the simulator may
  // already have begun, so the bound is 10 ms lower.
  EXPECT_GE(NowMs() - t0, 290);
}

TEST_F(HmpSimTcpTest, LateRepliesQueueUpInOrder) {
  // The driver gives up after its time-out and asks again: the late reply
  // then answers the second query, and the second reply follows it.
  Start({"--do", "fault late 400 times 1"});
  Stream s = Connect();
  ASSERT_TRUE(s.Send("MEAS:VOLT?\n"));
  // 200 ms is half the delay, so this read has to come back empty and the second query goes out
  // while the first reply is still held back.
  EXPECT_EQ(s.ReadSome(200), "");
  ASSERT_TRUE(s.Send("*IDN?\n"));
  EXPECT_EQ(s.ReadLine(), "0.000\n");
  EXPECT_EQ(s.ReadLine(), "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n");
}

TEST_F(HmpSimTcpTest, DroppedConnections) {
  Start();
  {
    Stream s = Connect();
    // A reply proves that the simulator has taken the connection. connect() alone can succeed
    // while the connection still waits in the listen queue.
    EXPECT_EQ(Query(s, "*IDN?").empty(), false);
    ASSERT_EQ(Ctl("drop now"), "ok");
    EXPECT_TRUE(s.WaitClosed());
  }
  {
    Stream s = Connect();
    ASSERT_EQ(Ctl("drop after 3"), "ok");
    // INST OUT1 counts as one of the three commands although it has no reply, so two replies
    // arrive and the fourth line gets none.
    ASSERT_TRUE(s.Send("INST OUT1\nMEAS:VOLT?\nMEAS:CURR?\nMEAS:VOLT?\n"));
    EXPECT_TRUE(s.WaitClosed());
    EXPECT_EQ(s.pending(), "0.000\n0.0000\n");  // closed after the third command's reply
  }
  {
    Stream s = Connect();
    ASSERT_EQ(Ctl("drop midreply"), "ok");
    ASSERT_TRUE(s.Send("MEAS:CURR?\n*IDN?\n"));
    EXPECT_TRUE(s.WaitClosed());
    // The reply "0.0000\n" has seven bytes, of which three get out before the close; the identity
    // query behind it is not answered.
    EXPECT_EQ(s.pending(), "0.0");
  }
  // Each drop happened once.
  Stream s = Connect();
  EXPECT_EQ(Query(s, "MEAS:VOLT?"), "0.000\n");
  EXPECT_EQ(Query(s, "MEAS:VOLT?"), "0.000\n");
  EXPECT_EQ(Query(s, "MEAS:VOLT?"), "0.000\n");
  const std::string log = vtxtest::ReadFile(log_);
  EXPECT_NE(log.find("CONN drop 127.0.0.1:"), std::string::npos) << log;
}

// The faults of a line coming in, each on the line it names, and the true
// state the log keeps through them.
TEST_F(HmpSimTcpTest, LineFaultsAndTheTrueState) {
  Start({"--latency", "5"});
  const std::string log_before = Ctl("log");
  const std::vector<simtest::SimState> first = simtest::StatesOf(log_before);
  ASSERT_EQ(first.size(), 1u) << log_before;  // the state at the start
  EXPECT_EQ(first[0].selected, 1);
  ASSERT_EQ(first[0].outputs.size(), 4u);
  EXPECT_EQ(first[0].outputs[3].amps, 0.1);
  EXPECT_EQ(first[0].outputs[3].measured_volts, "0.000");

  // The supply resets the connection when it comes to INST OUT2: the lines
  // before it are worked on, it and those behind it are not.
  ASSERT_EQ(Ctl("fault drop on INST OUT2 times 1"), "ok");
  {
    Stream s = Connect();
    ASSERT_TRUE(s.Send("INST OUT1\nVOLT 5\nOUTP ON\nINST OUT2\nVOLT 7\n*IDN?\n"));
    EXPECT_TRUE(s.WaitClosed());
    // Nothing is pending because the three lines worked on are settings, and the only query stood
    // behind the reset.
    EXPECT_EQ(s.pending(), "");
  }
  // A damaged selection: -113 is queued and the setting goes to the output
  // selected before; *CLS empties the queue.
  ASSERT_EQ(Ctl("fault damage on INST OUT3 times 1"), "ok");
  Stream s = Connect();
  // The supply keeps its state across connections, so output 1 is still selected, on and at 5 V.
  // INST OUT3 is spoiled, and VOLT 2.5 therefore lands on output 1.
  EXPECT_EQ(Query(s, "INST OUT3\nVOLT 2.5\nSYST:ERR?"), "-113,\"Undefined header\"\n");
  EXPECT_EQ(Query(s, "SYST:ERR?"), "0,\"No error\"\n");
  // VOLT 40 is refused, leaving output 1 at 2.5 V and an error queued. *CLS removes that error
  // before the query, and INST OUT2 now works because the reset fault was for one time only.
  EXPECT_EQ(Query(s, "VOLT 40\nINST OUT2\n*CLS\nSYST:ERR?"), "0,\"No error\"\n");

  const std::string log = Ctl("log");
  for (const char* event : {"FAULT drop on INST OUT2", "CONN reset 127.0.0.1:",
                            "FAULT damage on INST OUT3", "ERR -113,\"Undefined header\""})
    EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
  const std::vector<simtest::SimState> states = simtest::StatesOf(log);
  ASSERT_GE(states.size(), 4u) << log;
  const simtest::SimState& now = states.back();
  EXPECT_EQ(now.selected, 2);
  EXPECT_TRUE(now.outputs[0].on);
  EXPECT_EQ(now.outputs[0].volts, 2.5);
  EXPECT_EQ(now.outputs[0].measured_volts, "2.500");
  // Zero here shows that VOLT 7, sent behind the reset, was not carried out; zero on output 3
  // shows that VOLT 2.5 did not reach it.
  EXPECT_EQ(now.outputs[1].volts, 0.0);
  EXPECT_EQ(now.outputs[2].volts, 0.0);
  for (size_t i = 1; i < states.size(); ++i) {
    EXPECT_GE(states[i].ms, states[i - 1].ms);
    // Selection, voltage and on-state of output 1 are the settings this test changes. Neighbouring
    // states that agree in all three are therefore one state logged twice.
    EXPECT_NE(states[i].outputs[0].volts == states[i - 1].outputs[0].volts &&
                  states[i].selected == states[i - 1].selected &&
                  states[i].outputs[0].on == states[i - 1].outputs[0].on,
              true)
        << "a state logged twice at " << states[i].ms;
  }
  EXPECT_EQ(Ctl("fault dropout 100"), "error needs --pty");
}

TEST_F(HmpSimTcpTest, RefusedAndBusyPort) {
  Start();
  // Has to be connected before the port is refused or busy, to show that both affect new
  // connections only.
  Stream before = Connect();

  ASSERT_EQ(Ctl("refuse on"), "ok");
  int err = 0;
  EXPECT_FALSE(simtest::ConnectTcp(sim_.port(), &err).ok());
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_EQ(Query(before, "MEAS:VOLT?"), "0.000\n");  // a connection made before stays
  ASSERT_EQ(Ctl("refuse off"), "ok");
  Stream again = Connect();
  EXPECT_EQ(Query(again, "MEAS:VOLT?"), "0.000\n");

  ASSERT_EQ(Ctl("busy on"), "ok");
  // Non-blocking, so that connect() returns at once with EINPROGRESS and the wait can be limited
  // by poll; a blocking call would hang on the busy port.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Stream pending(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sim_.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  // The driver gives a connection 1000 ms; this one is not even answered
  // within half of that.
  pollfd p{fd, POLLOUT, 0};
  // Zero means the time ran out with no event. A refused connection would end the poll early with
  // an error event, so this also tells busy from refused.
  EXPECT_EQ(poll(&p, 1, 500), 0);
  EXPECT_EQ(Query(before, "MEAS:VOLT?"), "0.000\n");
  ASSERT_EQ(Ctl("busy off"), "ok");
  Stream after = Connect();
  EXPECT_EQ(Query(after, "MEAS:VOLT?"), "0.000\n");

  // refuse and busy end with clear, too.
  ASSERT_EQ(Ctl("busy on"), "ok");
  ASSERT_EQ(Ctl("refuse on"), "ok");
  // Both conditions are on at this point, so the connection after clear succeeds only if clear
  // lifts the two of them.
  EXPECT_FALSE(simtest::ConnectTcp(sim_.port(), &err).ok());
  ASSERT_EQ(Ctl("clear"), "ok");
  Stream last = Connect();
  EXPECT_EQ(Query(last, "*IDN?").empty(), false);
}

TEST_F(HmpSimTcpTest, ControlErrors) {
  Start();
  const std::pair<const char*, const char*> cases[] = {
      {"bogus", "error unknown command bogus"},
      {"set load 5 10", "error HMP4040 has outputs 1 to 4"},
      {"vanish", "error needs --pty"},
      {"fault late", "error fault late needs a delay of 0 to 600000 ms"},
  };
  for (const auto& [cmd, reply] : cases) EXPECT_EQ(Ctl(cmd), reply) << cmd;
  EXPECT_EQ(Ctl(std::string(5000, 'x')), "error line too long");
  // The control socket is its owner's only.
  struct stat st {};
  ASSERT_EQ(stat(ctl_.c_str(), &st), 0);
  // 077 masks the rights of group and others: mode 0600 gives 0, while 0660 would give 060 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(HmpSimTcpTest, CommandLineFaultsAndModel) {
  // The --do commands are in force before the first client connects. The garbage fault is used up
  // by the first reply, and the count of six covers the lines sent below.
  Start({"--model", "HMP4030", "--do", "fault garbage times 1", "--do", "set load 3 10", "--do",
         "drop after 6"});
  Stream s = Connect();
  ASSERT_TRUE(s.Send("MEAS:VOLT?\n"));
  EXPECT_EQ(s.ReadLine(), std::string(hmpsim::kGarbageReply));
  // INST OUT4 is rejected on this three-output model but still counts. With MEAS:VOLT? before and
  // MEAS:CURR? after these four lines, the sixth command is the current query, and the close
  // follows its reply.
  ASSERT_TRUE(s.Send("INST OUT4\nINST OUT3\nVOLT 5\nOUTP ON\n"));
  // 5 V into 10 ohm would draw 0.5 A, above the limit.
  EXPECT_EQ(Query(s, "MEAS:CURR?"), "0.1000\n");  // output 3 limits at its 0.1 A
  EXPECT_TRUE(s.WaitClosed());
  Stream t = Connect();
  EXPECT_EQ(Query(t, "*IDN?"), "HAMEG,HMP4030,000000001,HW50020001/SW2.51\n");
}

TEST_F(HmpSimTcpTest, StopsOnSigtermAndRemovesItsControlSocket) {
  Start();
  Stream s = Connect();
  // Stop gives the exit status: zero means the program ended in an orderly way, with a client
  // still connected.
  EXPECT_EQ(sim_.Stop(), 0);
  EXPECT_TRUE(s.WaitClosed());
  EXPECT_NE(access(ctl_.c_str(), F_OK), 0);
  EXPECT_NE(vtxtest::ReadFile(log_).find(" STOP"), std::string::npos);
}

class HmpSimArgsTest : public vtxtest::IsolatedTest {};

TEST_F(HmpSimArgsTest, BadArgumentsAndStartFailures) {
  // An ordinary file at the path later given for the control socket. The start must fail and leave
  // its content alone, which is checked after the loop.
  vtxtest::WriteFile(env_.path("plain"), "not a socket");
  // Status 2 stands for arguments refused as they are read, status 1 for well-formed ones with
  // which the start then fails, a rejected --do command included. The path with 120 times "c" is
  // too long for a Unix socket address, which holds 108 bytes on Linux.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--tcp"}, 2},
      {{"--tcp", "127.0.0.1"}, 2},
      {{"--tcp", "127.0.0.1:65536"}, 2},
      {{"--tcp", "127.0.0.1:-1"}, 2},
      {{"--tcp", "127.0.0.1:0", "--pty"}, 2},
      {{"--pty", "--model", "HMP9999"}, 2},
      {{"--pty", "--frobnicate"}, 2},
      {{"--tcp", "localhost:0"}, 1},  // no name look-up
      {{"--tcp", "127.0.0.1:0", "--do", "fault bogus"}, 1},
      {{"--tcp", "127.0.0.1:0", "--do", "vanish"}, 1},
      {{"--tcp", "127.0.0.1:0", "--do", "log"}, 1},
      {{"--pty", "--do", "drop after 2"}, 1},
      {{"--tcp", "127.0.0.1:0", "--control", env_.path("plain")}, 1},
      {{"--tcp", "127.0.0.1:0", "--control", env_.path(std::string(120, 'c'))}, 1},
      {{"--tcp", "127.0.0.1:0", "--log", env_.path("no/such/dir/log")}, 1},
      {{"--pty", "--latency"}, 2},
      {{"--pty", "--latency", "fast"}, 2},
      {{"--pty", "--latency", "-5"}, 2},
      {{"--pty", "--latency", "20:30"}, 2},  // more jitter than latency
      {{"--pty", "--latency", "20:"}, 2},
      {{"--pty", "--latency", "60001"}, 2},
      {{"--pty", "--seed", "x"}, 2},
      {{"--pty", "--crlf=1"}, 2},
      {{"--pty", "--do", "fault late 100 on VOLT"}, 1},
  };
  for (const Case& c : cases) {
    std::string out, err;
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(simtest::RunSim(c.args, &out, &err), c.status) << joined;
    EXPECT_EQ(out, "") << joined;  // nothing looks like a listening line
    EXPECT_NE(err, "") << joined;
  }
  EXPECT_EQ(vtxtest::ReadFile(env_.path("plain")), "not a socket");
  std::string out, err;
  // Help is a success and goes to standard output, unlike the failures above, which leave that
  // empty and write to standard error.
  EXPECT_EQ(simtest::RunSim({"--help"}, &out, &err), 0);
  for (const char* documented :
       {"fault split PIECES GAP_MS", "[on QUERY] [times N]", "--latency MS[:JITTER]", "--crlf",
        "--sci", "--seed N", "SYSTem:ERRor[:NEXT]?", "-350,\"Queue overflow\"", "*CLS",
        "fault drop [on LINE]", "fault dropout MS [on LINE]", "fault damage [on LINE]",
        "STATE"}) {
    EXPECT_NE(out.find(documented), std::string::npos) << documented;
  }
}

}  // namespace
