// The Send Command dialog, opened from the device dialog's Command button,
// against hmp-sim over TCP and over a pseudo-terminal registered as a COM
// port: replies shown, settings sent, long commands cut, a busy port, a
// silent instrument, a closed TCP port, and no descriptor left open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <cstring>
#include <filesystem>

#include "cf_plugin.h"
#include "dialog_driver.h"
#include "support/sim_process.h"
#include "support/test_env.h"
#include "zorpa_cf/cf_resources.h"
#include "zorpa_cf/send_command.h"

namespace {

using dlgtest::Ctl;
using dlgtest::ModalScript;
using dlgtest::PrintTo;

const QString kDeviceTitle = "Advanced Device Specific Configuration";
const QString kSendTitle = "Send Command";
constexpr const char* kComPort = "COM7";
constexpr const char* kIdentity = "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n";

enum class Transport { kTcp, kSerial };

// Descriptors of this process that reach the instrument: sockets for TCP,
// the pseudo-terminal for serial.
int LinkDescriptors(Transport t, const std::string& pty) {
  // The count walks the process's own descriptor table in /proc, where each entry is a symbolic
  // link naming what is open. For TCP it takes in every socket of the process, whatever its peer,
  // so a test that expects 0 needs no other socket open at that moment.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A descriptor may be gone by the time its link is read; such an entry is skipped rather than
    // counted. The iterator's own descriptor points at a directory and so matches neither test.
    if (ec) continue;
    if (t == Transport::kTcp ? target.starts_with("socket:") : target == pty) ++n;
  }
  return n;
}

// A TCP port on loopback that nothing listens on.
uint16_t ClosedPort() {
  // The port field stays 0, so bind lets the system pick a free port, and getsockname reads back
  // which one it was. As listen is never called and the socket is closed, a connection to that
  // port is refused.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A test first puts connection settings into device_, through StartSim, UseSim or by hand, then
// drives the plug-in's device entry point with a script that answers the windows it opens.
// SendOnce is the common form of such a script; tests that need other steps write their own.
class SendCommand : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    dlgtest::App();
    // A fatal failure here keeps the test body from running, so no test calls an entry point of a
    // plug-in that did not load.
    ASSERT_TRUE(plugin_.Load()) << plugin_.error();
    info_.com_number = 1;
  }

  // The simulator plays a real supply's timing: 35 ms, give or take 15, of
  // work on each command, one at a time.
  void StartSim(Transport t) {
    // Remembered because UseSim and the descriptor counts in SendOnce pick their case by it later.
    transport_ = t;
    ctl_ = env_.path("ctl.sock");
    // Port 0 leaves the choice of a free port to the system, so UseSim can ask the simulator for
    // its port only after the start.
    std::vector<std::string> args =
        t == Transport::kTcp ? std::vector<std::string>{"--tcp", "127.0.0.1:0"}
                             : std::vector<std::string>{"--pty"};
    args.insert(args.end(),
                {"--latency", "35:15", "--control", ctl_, "--log", env_.path("sim.log")});
    ASSERT_TRUE(sim_.Start(args)) << sim_.error();
    // The pseudo-terminal's path is known only once the simulator runs, so the COM name can be
    // tied to it no earlier than this.
    if (t == Transport::kSerial) dlgtest::AddSerialValue(sim_.pty(), kComPort);
    UseSim();
  }

  void UseSim() {
    ConnectionSettings s{};
    if (transport_ == Transport::kTcp) {
      s.connection = kConnectionEthernet;
      std::strcpy(s.ip_address, "127.0.0.1");
      s.tcp_port = sim_.port();
      std::strcpy(s.com_port, "COM1");
    } else {
      s.connection = kConnectionSerial;
      std::strcpy(s.com_port, kComPort);
      s.tcp_port = 5025;
    }
    s.baud_rate = 9600;
    dlgtest::PutSettings(&device_, s);
  }

  // Needs StartSim first, since ctl_ is empty until then. The reply is "ok" when the simulator
  // accepts a command, which callers check before relying on a fault.
  std::string Control(const std::string& command) { return simtest::Control(ctl_, command); }

  std::vector<std::string> Received() { return simtest::ReceivedLines(ctl_); }

  // Opens the device dialog, presses Command, sends `command` once, reads
  // the response and whatever message came, then cancels both dialogs.
  struct Outcome {
    QString response;
    QString message;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Both counts start at -1, so one that was never taken cannot pass for a count of zero.
    int link_fds_at_message = -1;
    int link_fds_after = -1;
    qint64 elapsed_ms = 0;
  };
  // Steps are queued in the order in which the windows need an answer, and nothing happens until
  // script.Run calls the plug-in. The lambdas write into out by reference, which holds because Run
  // returns before this method does.
  Outcome SendOnce(const QString& command, bool expect_message, const char* shot = nullptr,
                   const char* message_shot = nullptr) {
    Outcome out;
    ModalScript script;
    script.OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCommand); });
    script.OnDialog(kSendTitle, [&, command](QWidget* d) {
      dlgtest::Type(Ctl<QLineEdit>(d, kIdCommandText), command);
      // Only the click on Send is timed; opening the dialogs and typing are left out. The response
      // can be read right after it because the exchange is over when the click returns.
      QElapsedTimer timer;
      timer.start();
      dlgtest::Click(d, kIdSend);
      out.elapsed_ms = timer.elapsed();
      out.response = Ctl<QLineEdit>(d, kIdResponseText)->text();
      out.link_fds_after = LinkDescriptors(transport_, sim_.pty());
      if (shot != nullptr) dlgtest::Shot(d, shot);
    });
    // Queued between the two Send Command steps because the message comes up while the first
    // step's click on Send is still in progress.
    if (expect_message) {
      script.OnMessage([&](QMessageBox* box) {
        out.message = box->text();
        out.icon = box->icon();
        out.link_fds_at_message = LinkDescriptors(transport_, sim_.pty());
        if (message_shot != nullptr) dlgtest::Shot(box, message_shot);
      });
    }
    // Sending leaves the dialog open, so the same title needs a second step to close it.
    script.OnDialog(kSendTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
    script.OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
    // The whole record is compared byte for byte after the run, so sending a command may not alter
    // any stored setting, even one that no dialog shows.
    const HostDeviceRecord before = device_;
    script.Run([&] { plugin_.device(nullptr, &device_, &changed_, &info_); });
    EXPECT_EQ(script.failure(), "");
    EXPECT_EQ(std::memcmp(&device_, &before, sizeof device_), 0);
    return out;
  }

  dlgtest::CfPlugin plugin_;
  simtest::SimProcess sim_;
  Transport transport_ = Transport::kTcp;
  // Path of the simulator's control socket, set by StartSim.
  std::string ctl_;
  HostDeviceRecord device_{};
  HostDeviceInfo info_{};
  int changed_ = 0;
};

// What the instrument answers and what it receives.

struct ExchangeCase {
  const char* name;
  Transport transport;
  std::string command;
  const char* response;
  // The one line the simulator must have got; it differs from command where the plug-in cuts it.
  std::string received;
};

class SendExchange : public SendCommand, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(SendExchange, ShowsTheReplyOfAQueryOnly) {
  const ExchangeCase& c = GetParam();
  StartSim(c.transport);
  // One case alone takes the picture, so the other cases do not write to the same name.
  const bool shot = std::string(c.name) == "TcpIdentity";
  const Outcome out =
      SendOnce(QString::fromStdString(c.command), false, shot ? "send_command" : nullptr);
  // The expected reply includes its trailing newline, as the response field keeps it. A setting
  // leaves the field empty.
  EXPECT_EQ(out.response.toStdString(), c.response);
  // Comparing with a list of one line also proves that nothing else was sent before or after the
  // command.
  EXPECT_EQ(Received(), std::vector<std::string>{c.received});
  // The link is closed after every exchange.
  EXPECT_EQ(out.link_fds_after, 0);
}

// Ten characters followed by 58 times five make exactly 300. Without a question mark it is no
// query, so no reply is expected. The first 253 characters end inside a command, in "*CL", which
// shows that the cut goes by length and not at a separator.
const std::string kLong = [] {
  std::string s = "SYST:BEEP;";
  while (s.size() < 300) s += "*CLS;";
  return s.substr(0, 300);
}();

// The same four exchanges run over each transport and expect the same results, so a difference
// between the TCP and the serial path shows up as one failing half.
INSTANTIATE_TEST_SUITE_P(
    Commands, SendExchange,
    ::testing::Values(
        ExchangeCase{"TcpIdentity", Transport::kTcp, "*IDN?", kIdentity, "*IDN?"},
        ExchangeCase{"TcpMeasure", Transport::kTcp, "MEAS:VOLT?", "0.000\n", "MEAS:VOLT?"},
        ExchangeCase{"TcpSetting", Transport::kTcp, "OUTP:STAT ON", "", "OUTP:STAT ON"},
        ExchangeCase{"TcpLongCommandCut", Transport::kTcp, kLong, "", kLong.substr(0, 253)},
        ExchangeCase{"SerialIdentity", Transport::kSerial, "*IDN?", kIdentity, "*IDN?"},
        ExchangeCase{"SerialMeasure", Transport::kSerial, "MEAS:VOLT?", "0.000\n", "MEAS:VOLT?"},
        ExchangeCase{"SerialSetting", Transport::kSerial, "OUTP:STAT ON", "", "OUTP:STAT ON"},
        ExchangeCase{"SerialLongCommandCut", Transport::kSerial, kLong, "",
                     kLong.substr(0, 253)}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures: the message, nothing left open, the dialog stays.

struct FailureCase {
  const char* name;
  Transport transport;
  const char* fault;  // control command, or null
  const char* command;
  const char* message;
};

class SendFailure : public SendCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SendFailure, SaysWhyAndLeavesNothingOpen) {
  const FailureCase& c = GetParam();
  StartSim(c.transport);
  // The fault must be in force before the dialog opens. If the simulator refused it, the command
  // would succeed and the expected message would never come, hence the assertion.
  if (c.fault != nullptr) {
    ASSERT_EQ(Control(c.fault), "ok");
  }
  const bool shot = std::string(c.name) == "SerialNoAnswer";
  const Outcome out = SendOnce(c.command, true, nullptr, shot ? "message_send_failed" : nullptr);
  EXPECT_EQ(out.message, c.message);
  EXPECT_EQ(out.icon, QMessageBox::Critical);
  EXPECT_EQ(out.response, "");
  // Counted while the message is still up: the link must be closed before the user is told, not
  // merely once the message is answered. Only this process's descriptors count, so the simulator's
  // own hold on a busy port does not matter.
  EXPECT_EQ(out.link_fds_at_message, 0);
  EXPECT_EQ(out.link_fds_after, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SendFailure,
    ::testing::Values(
        FailureCase{"TcpEmptyCommand", Transport::kTcp, nullptr, "", kMsgNoCommand},
        FailureCase{"SerialEmptyCommand", Transport::kSerial, nullptr, "", kMsgNoCommand},
        // Another process (the simulator) holds the port exclusively.
        FailureCase{"SerialPortBusy", Transport::kSerial, "busy on", "*IDN?", kMsgCannotOpen},
        FailureCase{"TcpNoAnswer", Transport::kTcp, "fault noreply", "*IDN?",
                    kMsgCannotCommunicate},
        FailureCase{"SerialNoAnswer", Transport::kSerial, "fault noreply", "*IDN?",
                    kMsgCannotCommunicate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendCommand, SilentInstrumentIsGivenUpAfterAboutOneSecond) {
  StartSim(Transport::kSerial);
  ASSERT_EQ(Control("fault noreply"), "ok");
  const Outcome out = SendOnce("MEAS:CURR?", true);
  EXPECT_EQ(out.message, kMsgCannotCommunicate);
  // A lower bound only: giving up early fails the test, while a slow machine, or the time taken to
  // answer the message, does not.
  EXPECT_GE(out.elapsed_ms, 900);
}

TEST_F(SendCommand, ClosedTcpPortCannotBeOpenedAndLeavesNoSocket) {
  transport_ = Transport::kTcp;
  ConnectionSettings s{};
  s.connection = kConnectionEthernet;
  std::strcpy(s.ip_address, "127.0.0.1");
  s.tcp_port = ClosedPort();
  std::strcpy(s.com_port, "COM1");
  s.baud_rate = 9600;
  dlgtest::PutSettings(&device_, s);
  // No simulator runs here, so the sockets already open are counted first and the later counts are
  // compared with that number instead of with zero. ClosedPort has closed its own socket by then.
  const int before = LinkDescriptors(Transport::kTcp, "");
  const Outcome out = SendOnce("*IDN?", true);
  EXPECT_EQ(out.message, kMsgCannotOpen);
  EXPECT_EQ(out.link_fds_at_message, before);
  EXPECT_EQ(LinkDescriptors(Transport::kTcp, ""), before);
}

TEST_F(SendCommand, SendsAgainAfterAFailure) {
  StartSim(Transport::kTcp);
  // The fault is limited to one command, so the first query goes unanswered and the second gets
  // its reply.
  ASSERT_EQ(Control("fault noreply times 1"), "ok");
  QString message, response;
  ModalScript script;
  script.OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCommand); })
      .OnDialog(kSendTitle,
                [&](QWidget* d) {
                  // Typed once only: the text is still in the field after the failure, and the
                  // later step sends it again.
                  dlgtest::Type(Ctl<QLineEdit>(d, kIdCommandText), "*IDN?");
                  dlgtest::Click(d, kIdSend);
                })
      .OnMessage([&](QMessageBox* box) { message = box->text(); })
      .OnDialog(kSendTitle,
                [&](QWidget* d) {
                  // Return in the command field presses Send.
                  QTest::keyClick(Ctl<QLineEdit>(d, kIdCommandText), Qt::Key_Return);
                  response = Ctl<QLineEdit>(d, kIdResponseText)->text();
                  // Escape closes this dialog in place of the Cancel button used elsewhere.
                  QTest::keyClick(d, Qt::Key_Escape);
                })
      .OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
  script.Run([&] { plugin_.device(nullptr, &device_, &changed_, &info_); });
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(message, kMsgCannotCommunicate);
  EXPECT_EQ(response.toStdString(), kIdentity);
}

// The Command button sends with the settings the dialog shows, not the
// stored ones, and changes nothing.
TEST_F(SendCommand, CommandUsesTheShownSettings) {
  StartSim(Transport::kTcp);
  ConnectionSettings stored{};
  stored.connection = kConnectionSerial;
  std::strcpy(stored.com_port, "COM1");
  std::strcpy(stored.ip_address, "10.9.9.9");
  stored.baud_rate = 9600;
  stored.tcp_port = 5025;
  dlgtest::PutSettings(&device_, stored);
  const HostDeviceRecord before = device_;
  QString response;
  ModalScript script;
  script
      .OnDialog(kDeviceTitle,
                [&](QWidget* d) {
                  dlgtest::Click(d, kIdEthernetRadio);
                  auto* ip = Ctl<QLineEdit>(d, kIdIpAddress);
                  // Selecting the old text first makes the typing replace it; otherwise the new
                  // address would be added to 10.9.9.9.
                  ip->selectAll();
                  dlgtest::Type(ip, "127.0.0.1");
                  auto* port = Ctl<QLineEdit>(d, kIdTcpPort);
                  port->selectAll();
                  dlgtest::Type(port, QString::number(sim_.port()));
                  dlgtest::Click(d, kIdCommand);
                })
      .OnDialog(kSendTitle,
                [&](QWidget* d) {
                  dlgtest::Type(Ctl<QLineEdit>(d, kIdCommandText), "*IDN?");
                  dlgtest::Click(d, kIdSend);
                  response = Ctl<QLineEdit>(d, kIdResponseText)->text();
                  dlgtest::Click(d, kIdCancel);
                })
      .OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
  script.Run([&] { plugin_.device(nullptr, &device_, &changed_, &info_); });
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(response.toStdString(), kIdentity);
  // The device dialog is cancelled, so the values entered in it must reach neither the record nor
  // the changed flag.
  EXPECT_EQ(std::memcmp(&device_, &before, sizeof device_), 0);
  EXPECT_EQ(changed_, 0);
}

TEST_F(SendCommand, ResponseFieldIsReadOnlyAndHelpHasItsTopic) {
  dlgtest::HelpRecorder help;
  // No simulator is started: the dialog only needs settings to open with, and nothing is sent.
  UseSim();
  bool read_only = false;
  ModalScript script;
  script.OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCommand); })
      .OnDialog(kSendTitle,
                [&](QWidget* d) {
                  read_only = Ctl<QLineEdit>(d, kIdResponseText)->isReadOnly();
                  // The button and the F1 key are separate ways to the same topic, which is why
                  // one topic is expected twice below.
                  dlgtest::Click(d, kIdHelp);
                  QTest::keyClick(d, Qt::Key_F1);
                  dlgtest::Click(d, kIdCancel);
                })
      .OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
  script.Run([&] { plugin_.device(nullptr, &device_, &changed_, &info_); });
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(read_only);
  // The help file is expected in the same directory as the plug-in, so the path is built from the
  // plug-in's own.
  const std::string dir = std::filesystem::path(ZORPA_CF_PATH).parent_path().string();
  const QString topic = QString::fromStdString(dir + "/ZORPA_cf.chm::/html/ZORPA_SendCommand.htm");
  EXPECT_EQ(help.topics, QStringList({topic, topic}));
  // Shows that the request came from this dialog and not from the device dialog open beneath it.
  EXPECT_EQ(help.dialogs, QStringList({kSendTitle, kSendTitle}));
}

}  // namespace
