// The hmp-sim program on a pseudo-terminal, as the driver meets a serial
// port: raw line, closed and reopened, held busy, vanished.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hmp_sim/hmp_fault.h"
#include "support/sim_process.h"
#include "support/test_env.h"

namespace {

using simtest::SimProcess;
using simtest::Stream;

class HmpSimPtyTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    ctl_ = env_.path("ctl.sock");
    ASSERT_TRUE(sim_.Start({"--pty", "--control", ctl_, "--log", env_.path("sim.log")}))
        << sim_.error();
    ASSERT_EQ(sim_.pty().rfind("/dev/", 0), 0u) << sim_.first_line();
  }
  std::string Ctl(const std::string& cmd) { return simtest::Control(ctl_, cmd); }
  Stream Open() {
    int err = 0;
    Stream s = simtest::OpenPty(sim_.pty(), &err);
    EXPECT_TRUE(s.ok()) << std::strerror(err);
    return s;
  }
  static std::string Query(Stream& s, const std::string& q) {
    EXPECT_TRUE(s.Send(q));
    return s.ReadLine();
  }

  SimProcess sim_;
  std::string ctl_;
};

TEST_F(HmpSimPtyTest, RawFromTheStartAndKeptAcrossReopening) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Stream s = Open();
    termios t{};
    ASSERT_EQ(tcgetattr(s.fd(), &t), 0);
    // No echo of our commands, no CR translation, no line editing.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(Query(s, "*IDN?\r\n"), "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n");
    EXPECT_EQ(Query(s, "INST OUT4\nVOLT 3.3\nOUTP ON\nMEAS:VOLT?\n"), "3.300\n");
  }
}

TEST_F(HmpSimPtyTest, ReplyFaultsOnTheSerialLine) {
  Stream s = Open();
  ASSERT_EQ(Ctl("fault nolf times 1"), "ok");
  EXPECT_EQ(Query(s, "MEAS:VOLT?\nMEAS:CURR?\n"), "0.0000.0000\n");
  ASSERT_EQ(Ctl("fault garbage"), "ok");
  EXPECT_EQ(Query(s, "FUSE:DEL?\n"), std::string(hmpsim::kGarbageReply));
  ASSERT_EQ(Ctl("clear"), "ok");
  EXPECT_EQ(Query(s, "FUSE:DEL?\n"), "0\n");
}

// A dropout on the serial line loses the bytes of both directions while it
// lasts: the line that started it and what follows it, and the replies of
// the lines before it that leave meanwhile.
class HmpSimPtyDropoutTest : public vtxtest::IsolatedTest {};

TEST_F(HmpSimPtyDropoutTest, ADropoutLosesBothWays) {
  const std::string ctl = env_.path("ctl.sock");
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--pty", "--control", ctl, "--latency", "100"})) << sim.error();
  int err = 0;
  Stream s = simtest::OpenPty(sim.pty(), &err);
  ASSERT_TRUE(s.ok()) << std::strerror(err);
  ASSERT_EQ(simtest::Control(ctl, "fault dropout 1000 on INST OUT1 times 1"), "ok");
  // The query is worked on for 100 ms; its reply leaves inside the dropout.
  ASSERT_TRUE(s.Send("INST OUT2\nMEAS:VOLT?\n"));
  ASSERT_TRUE(s.Send("INST OUT1\nVOLT 5\nOUTP ON\n"));
  EXPECT_EQ(s.ReadSome(300), "");
  ASSERT_TRUE(s.Send("*IDN?\n"));  // still inside it
  // Back once the dropout is over.
  const int64_t give_up = simtest::NowMs() + simtest::kWaitMs;
  std::string identity;
  while (identity.empty() && simtest::NowMs() < give_up) {
    identity = s.ReadSome(300);
    if (identity.empty()) {
      ASSERT_TRUE(s.Send("*IDN?\n"));
    }
  }
  EXPECT_EQ(identity.substr(0, 6), "HAMEG,");

  const std::string log = simtest::Control(ctl, "log");
  for (const char* event : {"FAULT dropout 1000 on INST OUT1", "LOST RX INST OUT1",
                            "LOST RX VOLT 5", "LOST TX 0.000", "LOST RX *IDN?"})
    EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
  const std::vector<simtest::SimState> states = simtest::StatesOf(log);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().selected, 2);
  EXPECT_FALSE(states.back().outputs[0].on);
  EXPECT_EQ(simtest::Control(ctl, "fault drop"), "error needs --tcp");
}

TEST_F(HmpSimPtyTest, BusyPortCannotBeHeldByAnother) {
  Stream s = Open();
  ASSERT_EQ(Ctl("busy on"), "ok");
  // The exclusive open of a serial port locks it; that fails now.
  errno = 0;
  EXPECT_NE(flock(s.fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  if (geteuid() != 0) {
    int err = 0;
    EXPECT_FALSE(simtest::OpenPty(sim_.pty(), &err).ok());
    EXPECT_EQ(err, EBUSY);
  }
  ASSERT_EQ(Ctl("busy off"), "ok");
  EXPECT_EQ(flock(s.fd(), LOCK_EX | LOCK_NB), 0);
  // While we hold it, the simulator cannot claim it either.
  EXPECT_EQ(Ctl("busy on").rfind("error lock ", 0), 0u);
  EXPECT_EQ(Query(s, "MEAS:CURR?\n"), "0.0000\n");
}

TEST_F(HmpSimPtyTest, ExclusiveFlagEndsWithTheLastCloseOfItsUsers) {
  auto exclusive = [](const Stream& s) {
    int on = -1;
    EXPECT_EQ(ioctl(s.fd(), TIOCGEXCL, &on), 0);
    return on;
  };
  Stream a = Open();
  ASSERT_EQ(ioctl(a.fd(), TIOCEXCL), 0);
  if (geteuid() != 0) {
    int err = 0;
    EXPECT_FALSE(simtest::OpenPty(sim_.pty(), &err).ok());
    EXPECT_EQ(err, EBUSY);
  } else {
    Stream b = Open();  // root may open it anyway
    EXPECT_EQ(exclusive(b), 1);
  }
  ASSERT_EQ(Ctl("clear"), "ok");  // the simulator has seen the closes so far
  EXPECT_EQ(exclusive(a), 1);     // a is still open
  a.Close();
  // The close reached the simulator before this command did.
  const std::string log = Ctl("log");
  EXPECT_NE(log.find("CONN close " + sim_.pty()), std::string::npos) << log;
  Stream c = Open();
  EXPECT_EQ(exclusive(c), 0);
  EXPECT_EQ(Query(c, "*IDN?\n"), "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n");
}

TEST_F(HmpSimPtyTest, VanishedPort) {
  Stream s = Open();
  ASSERT_EQ(Ctl("vanish"), "ok");
  EXPECT_TRUE(s.WaitClosed());  // a hung-up line reads as its end
  struct stat st {};
  EXPECT_NE(stat(sim_.pty().c_str(), &st), 0);
  EXPECT_EQ(Ctl("vanish"), "error the serial port has vanished already");
  EXPECT_EQ(Ctl("busy on"), "error the serial port has vanished");
  EXPECT_EQ(Ctl("clear"), "ok");  // the control socket lives on
}

TEST_F(HmpSimPtyTest, TcpFaultsDoNotApply) {
  for (const char* cmd : {"drop now", "drop after 2", "drop midreply", "refuse on"}) {
    EXPECT_EQ(Ctl(cmd).rfind("error needs --tcp", 0), 0u) << cmd;
  }
}

}  // namespace
