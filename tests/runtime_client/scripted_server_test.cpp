// The client against a runtime server the test scripts, for what a real
// server may send and the client must still read right: a failure's XML
// text in the reply of a result-only command, counts that would size the
// client's memory, and a message that answers no request.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "config/xml_document.h"
#include "runtime_client/rts_access.h"
#include "runtime_client/commands_fixture.h"
#include "runtime_client/rts_devices.h"
#include "runtime_client/rts_loggers.h"
#include "runtime_client/rts_processors.h"
#include "runtime_client/rts_values.h"
#include "support/fake_pipe_server.h"

namespace {

using clienttest::CommandsTest;

class ScriptedServer : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_TRUE(server_.ok());
  }
  vtxtest::FakePipeServer server_;
};

// A reconfigure the server refuses for the device's configuration answers
// "-1,1465,<text>", the XML wrapper's error text of up to 1023 characters.
TEST_F(ScriptedServer, ResultOnlyCommandsKeepAFailuresCodeAndText) {
  const struct {
    const char* name;
    std::function<int()> call;
  } commands[] = {
      {"CP", [] { return rts_CommandProcessor(nullptr, 'C', "CALC1"); }},
      {"DP", [] { return rts_DisableProcessor(nullptr, "CALC1"); }},
      {"EP", [] { return rts_EnableProcessor(nullptr, "CALC1"); }},
      {"CE", [] { return rts_CommandDevice(nullptr, 'C', "ZORPA"); }},
      {"DE", [] { return rts_DisableDevice(nullptr, "ZORPA"); }},
      {"EE", [] { return rts_EnableDevice(nullptr, "ZORPA"); }},
      {"CL", [] { return rts_CommandLogger(nullptr, 'F', "LOG1"); }},
      {"DL", [] { return rts_DisableLogger(nullptr, "LOG1"); }},
      {"EL", [] { return rts_EnableLogger(nullptr, "LOG1"); }},
      {"RL", [] { return rts_SendRL(nullptr, "LOG1"); }},
      {"YL", [] { return rts_SendYL(nullptr, "LOG1", "a"); }},
      {"ML", [] { return rts_SendML(nullptr, "LOG1", "a"); }},
      {"XL", [] { return rts_SendXL(nullptr, "LOG1", "a"); }},
      {"FV", [] { return rts_SetFloatValue(nullptr, "AO1", 1.5); }},
      {"SV", [] { return rts_SetStringValue(nullptr, "AO1", u"on"); }},
  };
  std::string longest;
  while (longest.size() < 1023) longest += "ZORPA_1Dev/Proc Config - <ComPort> too long; ";
  longest.resize(1023);
  for (const std::string& text :
       {std::string("ZORPA_1Dev/Proc Config - <ComPort> string too long (at most 6 characters)"),
        longest}) {
    server_.Answer([&](const std::string&) { return "-1,1465," + text + std::string(1, '\0'); });
    for (const auto& c : commands) {
      SCOPED_TRACE(c.name);
      xml_ClearStatus();
      xml_SetStatus(0, "");
      errno = 0;
      EXPECT_EQ(c.call(), -1);
      EXPECT_EQ(errno, 1465);
      EXPECT_EQ(xml_GetStatus(), 1465);
      // The wrapper keeps the first 255 characters of a message.
      EXPECT_EQ(std::string(xml_GetErrorText()), " - " + text.substr(0, 255));
    }
  }
}

// A server that answers one request twice: the extra message is never
// taken for the next request's reply.
TEST_F(ScriptedServer, AMessageAnsweringNoRequestIsNotTakenForAReply) {
  server_.ScriptMessages({"1", "99"});
  server_.Script({"2", "3"});
  auto count = [] {
    char reply[64];
    uint32_t length = sizeof reply;
    return rts_CallText(nullptr, "QP,", reply, &length);
  };
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE(server_.AwaitSent(2));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(server_.Texts(), (std::vector<std::string>{"QP,", "QP,", "QP,"}));
  EXPECT_NE(Trace().find("<<. Unexpected reply, reconnecting to QP"), std::string::npos)
      << Trace();
}

// The process's peak resident memory so far, in KiB.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The counts of QE and QP size the records the list is built in: a count
// beyond what the listing can deliver (what a reply holds, or what the
// capture file lists) costs no more than that.
TEST_F(ScriptedServer, TheChannelGroupsTakeTheMemoryOfWhatIsListed) {
  UseConfigRoot();
  WriteCapture("DEVCAP.TXT", {"psu,1,psu,AI:8", "hmp,2,bench,DI:4"});
  for (const char* d : {"PSU_1", "HMP_2"}) {
    vtxtest::WriteFile(root_ + "/" + d + "/config", "x");
    vtxtest::WriteFile(root_ + "/" + d + "/ai", "x");
    vtxtest::WriteFile(root_ + "/" + d + "/di", "x");
  }
  vtxtest::WriteFile(root_ + "/CALC1/config", "x");
  vtxtest::WriteFile(root_ + "/CALC1/ao", "x");
  server_.Answer([](const std::string& request) -> std::string {
    if (request.rfind("QE,", 0) == 0 || request.rfind("QP,", 0) == 0) return "5000000";
    if (request.rfind("IP,*,", 0) == 0) return "1,CALC1,CALCULATIONS,CA:100,1,A";
    return "-1,50";
  });
  const long before = PeakKiB();
  std::vector<char> text(4096);
  EXPECT_EQ(rts_ListChannelGroupsEx(nullptr, text.data(), text.size()), 3);
  EXPECT_STREQ(text.data(), "3,PSU,AI,8,1;BENCH,DI,4,1;CALCULATIONS,CA,100,1;");
  // The records of five million of each would take over 1 GiB.
  EXPECT_LT(PeakKiB() - before, 64 * 1024);
}

}  // namespace
