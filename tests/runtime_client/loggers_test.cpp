// The logger commands: their request texts as the server receives them,
// what is refused before anything is sent, the NL and TL replies taken
// apart, LOGCAP.TXT standing in for a server that does not answer; and the
// reconfigure guard against vtx-runtime, with its question answered both
// ways and each fault the runtime can be told to make.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/capture_file.h"
#include "platform/os_error.h"
#include "platform/os_question.h"
#include "runtime_client/client_fixture.h"
#include "runtime_client/rts_loggers.h"
#include "runtime_client/rts_request.h"
#include "support/fake_pipe_server.h"

namespace {

using clienttest::ClientTest;
namespace fs = std::filesystem;

// The question hook of the tests: records what was asked, answers as told.
struct Questions {
  int answer = 0;
  std::vector<std::string> asked;  // caption, then text
};
Questions* g_questions = nullptr;
int Ask(const char* caption, const char* text) {
  g_questions->asked.push_back(caption);
  g_questions->asked.push_back(text);
  return g_questions->answer;
}

class Loggers : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    g_questions = &questions_;
    os_SetQuestionHook(Ask);
  }
  void TearDown() override {
    os_SetQuestionHook(nullptr);
    g_questions = nullptr;
    ClientTest::TearDown();
  }
  void Switch(const std::string& value) {
    clienttest::SetMachineText(clienttest::kRuntimeKey, "ReconfigureLoggers", value);
  }
  // The number of questions asked.
  size_t Asked() const { return questions_.asked.size() / 2; }

  Questions questions_;
};

// The requests as the server receives them, each with its NUL.
TEST_F(Loggers, RequestTextsAsSent) {
  vtxtest::FakePipeServer server;
  ASSERT_TRUE(server.ok());
  const std::string user = rts_UserName();
  char name[25];
  LoggerTableRecord records[2];
  struct Case {
    const char* name;
    std::function<int()> call;
    std::string request;
    std::string reply = "7";  // a listing's count comes with its records
  };
  const std::vector<Case> cases = {
      {"CommandLowerS", [] { return rts_CommandLogger(nullptr, 's', "LOG1"); }, "CL,LOG1,S"},
      {"CommandF", [] { return rts_CommandLogger(nullptr, 'F', "LOG1"); }, "CL,LOG1,F"},
      {"CommandNumber", [] { return rts_CommandLogger(nullptr, 300, "LOG1"); }, "CL,LOG1,300"},
      {"Disable", [] { return rts_DisableLogger(nullptr, "LOG1"); }, "DL,LOG1," + user},
      {"Enable", [] { return rts_EnableLogger(".", "LOG1"); }, "EL,LOG1," + user},
      {"RL", [] { return rts_SendRL(nullptr, "LOG1"); }, "RL,LOG1"},
      {"YL", [] { return rts_SendYL(nullptr, "a", "b"); }, "YL,a,b"},
      {"ML", [] { return rts_SendML(nullptr, "a", ""); }, "ML,a,"},
      {"XL", [] { return rts_SendXL(nullptr, "x y", "2"); }, "XL,x y,2"},
      {"Name", [&] { return rts_GetLoggerName(nullptr, 3, name); }, "NL,3"},
      {"Table", [&] { return rts_GetLoggerTable(nullptr, "*,2", records); }, "TL,*,2", "0"},
      {"TableByName", [&] { return rts_GetLoggerTable(nullptr, "LOG2", records); }, "TL,LOG2", "0"},
      {"Count", [] { return rts_CountLoggers(nullptr); }, "QL"},
  };
  for (const Case& c : cases) server.Script({c.reply});
  for (const Case& c : cases) EXPECT_EQ(c.call(), std::stoi(c.reply)) << c.name;
  const std::vector<std::string> got = server.Requests();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i], cases[i].request + std::string(1, '\0')) << cases[i].name;
}

// Arguments that would add fields or records, and requests too long for
// their command's buffer, are refused before anything is sent.
TEST_F(Loggers, RefusedBeforeAnythingIsSent) {
  vtxtest::FakePipeServer server;
  ASSERT_TRUE(server.ok());
  const std::string long_name(140, 'L');
  LoggerTableRecord records[1];
  struct Case {
    const char* name;
    std::function<int()> call;
    int error;
  };
  const std::vector<Case> cases = {
      {"CommandLetterX", [] { return rts_CommandLogger(nullptr, 'x', "LOG1"); }, 0},
      {"CommandNegative", [] { return rts_CommandLogger(nullptr, -3, "LOG1"); }, 0},
      {"CommandWithComma", [] { return rts_CommandLogger(nullptr, 'F', "LOG1,S"); }, 87},
      {"DisableWithSemicolon", [] { return rts_DisableLogger(nullptr, "LOG1;x"); }, 87},
      {"EnableWithNewline", [] { return rts_EnableLogger(nullptr, "LOG1\nEL"); }, 87},
      {"EnableNull", [] { return rts_EnableLogger(nullptr, nullptr); }, 87},
      {"TextWithComma", [] { return rts_SendYL(nullptr, "a,b", "c"); }, 87},
      {"TooLong", [&] { return rts_SendRL(nullptr, long_name.c_str()); }, 111},
      {"SelectorWithSemicolon", [&] { return rts_GetLoggerTable(nullptr, "a;b", records); }, 87},
      {"SelectorEmpty", [&] { return rts_GetLoggerTable(nullptr, "", records); }, 87},
  };
  for (const Case& c : cases) {
    errno = -1;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Loggers, NameRepliesAreCutAndFailuresEmptyTheName) {
  vtxtest::FakePipeServer server;
  ASSERT_TRUE(server.ok());
  const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  server.Script({"1," + thirty, "0", "-1,2", "1,"});
  char name[25];
  std::memset(name, 'z', sizeof name);
  EXPECT_EQ(rts_GetLoggerName(nullptr, 1, name), 1);
  EXPECT_STREQ(name, thirty.substr(0, 24).c_str());
  EXPECT_EQ(rts_GetLoggerName(nullptr, 2, name), 0);
  EXPECT_STREQ(name, "");
  std::strcpy(name, "stale");
  EXPECT_EQ(rts_GetLoggerName(nullptr, 3, name), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_STREQ(name, "");
  std::strcpy(name, "stale");
  EXPECT_EQ(rts_GetLoggerName(nullptr, 4, name), 1);
  EXPECT_STREQ(name, "");
}

TEST_F(Loggers, TableRecordsTakenApart) {
  vtxtest::FakePipeServer server;
  ASSERT_TRUE(server.ok());
  const std::string forty(40, 'T');
  const std::string long_text(300, 'W');
  server.Script({
      // Field 7 empty keeps field 6 cut to 30; numbers are kept in 8 bits.
      "2,LOG1,1,2,300,-44,trend,;LOG2,0,0,0,5," + forty,
      // A field 7 replaces the text whole (cut to the field).
      "1,LOG1,1,0,0,1,short,a longer text, with its comma dropped",
      "1,LOG1,1,0,0,1,short," + long_text,
      // Empty records are skipped; five fields are enough.
      "1,;LOG1,1,0,0,9;;",
      // A record of four fields ends the listing; those before stay.
      "3,LOG1,1,0,0,1;LOG2,1,0,0,2;LOG3,1,0,0",
      // No ',' after the count.
      "2",
      // More records than asked for are not stored.
      "3,LOG1,1,0,0,1;LOG2,1,0,0,2;LOG3,1,0,0,3",
      "0",
  });
  LoggerTableRecord r[4];
  std::memset(r, 0x5A, sizeof r);
  ASSERT_EQ(rts_GetLoggerTable(nullptr, "*,2", r), 2);
  EXPECT_STREQ(r[0].name, "LOG1");
  EXPECT_EQ(r[0].active, 1);
  EXPECT_EQ(r[0].number2, 2);
  EXPECT_EQ(r[0].number3, 300 & 0xFF);
  EXPECT_EQ(r[0].number4, -44);
  EXPECT_STREQ(r[0].text, "trend");
  EXPECT_STREQ(r[1].name, "LOG2");
  EXPECT_EQ(r[1].active, 0);
  EXPECT_EQ(r[1].number4, 5);
  EXPECT_EQ(std::string(r[1].text), forty.substr(0, 30));

  ASSERT_EQ(rts_GetLoggerTable(nullptr, "LOG1", r), 1);
  EXPECT_STREQ(r[0].text, "a longer text");
  ASSERT_EQ(rts_GetLoggerTable(nullptr, "LOG1", r), 1);
  EXPECT_EQ(std::string(r[0].text), long_text.substr(0, sizeof r[0].text - 1));

  ASSERT_EQ(rts_GetLoggerTable(nullptr, "*,3", r), 1);
  EXPECT_EQ(r[0].number4, 9);

  std::memset(r, 0, sizeof r);
  EXPECT_EQ(rts_GetLoggerTable(nullptr, "*,3", r), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_STREQ(r[0].name, "LOG1");
  EXPECT_STREQ(r[1].name, "LOG2");
  EXPECT_STREQ(r[2].name, "");

  EXPECT_EQ(rts_GetLoggerTable(nullptr, "*,2", r), -1);

  std::memset(r, 0, sizeof r);
  EXPECT_EQ(rts_GetLoggerTable(nullptr, "*,1", r), 1);
  EXPECT_STREQ(r[1].name, "");

  EXPECT_EQ(rts_GetLoggerTable(nullptr, "*,1", r), 0);
}

// With no server, QL counts the records of LOGCAP.TXT; without the file or
// a configuration root it fails.
TEST_F(Loggers, CountFallsBackToTheCaptureFile) {
  const std::string root = env_.path("config");
  fs::create_directories(root);
  setenv("VTX_CURRENT_CONFIG", root.c_str(), 1);
  errno = 0;
  EXPECT_EQ(rts_CountLoggers(nullptr), -1);
  vtxtest::WriteFile(root + "/LOGCAP.TXT",
                     "* the loggers\ntrend,1,LOG1\n\nalarm,2,LOG2\n* a comment\nevent,3,LOG3\n");
  EXPECT_EQ(rts_CountLoggers(nullptr), 3);
  {
    // A server that fails the count: the file stands in too.
    vtxtest::FakePipeServer server;
    ASSERT_TRUE(server.ok());
    server.Script({"-1,50", "2"});
    EXPECT_EQ(rts_CountLoggers(nullptr), 3);
    EXPECT_EQ(rts_CountLoggers(nullptr), 2);
  }
  unsetenv("VTX_CURRENT_CONFIG");
  EXPECT_EQ(rts_CountLoggers(nullptr), -1);
}

TEST_F(Loggers, CaptureRecordsAndTheirFileNames) {
  struct Case {
    const char* name;
    const char* field;
    int result;
    const char* stored;   // result 1
    const char* message;  // result -2
  };
  const Case cases[] = {
      {"Plain", "trend", 1, "trend", nullptr},
      {"UpperCase", "TrEnD", 1, "trend", nullptr},
      {"EightChars", "abcdefgh", 1, "abcdefgh", nullptr},
      {"Empty", "", -2, nullptr, "no logger name specified"},
      {"NineChars", "abcdefghi", -2, nullptr, "logger type name too long"},
      {"Slash", "a/b", -2, nullptr, "invalid logger type name"},
      {"Backslash", "a\\b", -2, nullptr, "invalid logger type name"},
      {"Parent", "..", -2, nullptr, "invalid logger type name"},
  };
  // Each record read from LOGCAP.TXT as the reader hands it over.
  std::string file;
  for (const Case& c : cases) file += std::string(c.field) + ",1,LOGGER\n";
  const std::string logcap = env_.path("LOGCAP.TXT");
  vtxtest::WriteFile(logcap, file);
  ASSERT_EQ(cap_Open(logcap.c_str()), static_cast<int>(std::size(cases)));
  for (const Case& c : cases) {
    char* fields[3] = {};
    int offsets[3] = {};
    const int n = cap_NextFields(fields, offsets, 3);
    ASSERT_EQ(n, 3) << c.name;
    LoggerListRecord record{};
    EXPECT_EQ(rts_ParseLoggerRecord(&record, fields, offsets, n), c.result) << c.name;
    if (c.result == 1) {
      EXPECT_STREQ(record.type_name, c.stored) << c.name;
    } else {
      ASSERT_NE(cap_GetErrorText(), nullptr) << c.name;
      EXPECT_NE(std::string(cap_GetErrorText()).find(c.message), std::string::npos)
          << c.name << ": " << cap_GetErrorText();
    }
  }
  cap_Close();
  const char* path = rts_FormatLoggerPath("trend", 3);
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "LOGGERS\\trend_3");
  for (const char* bad : {"../x", "a\\b", "", "a,b"}) {
    EXPECT_EQ(rts_FormatLoggerPath(bad, 1), nullptr) << bad;
    EXPECT_EQ(errno, 123) << bad;
  }
}

// The switch of this computer, of another one reached under hosts/, and of
// a URL server (this computer's).
TEST_F(Loggers, TheSwitchOfTheServersMachine) {
  const struct {
    const char* name;
    const char* value;  // NULL: no value
    int on;
  } cases[] = {
      {"Upper", "ON", 1},        {"Lower", "on", 1},      {"ThreeChars", "OnX", 1},
      {"Off", "OFF", 0},         {"Missing", nullptr, 0}, {"FourChars", "ONXY", 0},
      {"FiveChars", "ONXYZ", 0}, {"Blank", "", 0},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr)
      Switch(c.value);
    else
      clienttest::DeleteMachineValue(clienttest::kRuntimeKey, "ReconfigureLoggers");
    EXPECT_EQ(rts_IsReconfigureLoggersOn(nullptr), c.on) << c.name;
    EXPECT_EQ(rts_IsReconfigureLoggersOn("localhost"), c.on) << c.name;
    EXPECT_EQ(rts_IsReconfigureLoggersOn("http://scada-2/x"), c.on) << c.name;
  }
  // Another computer: its own registry, or off when it has none here.
  Switch("ON");
  EXPECT_EQ(rts_IsReconfigureLoggersOn("far"), 0);
  const std::string far_key =
      env_.registry_root() + "/hosts/far/HKEY_LOCAL_MACHINE/SOFTWARE/Quenvald/Vantorix";
  fs::create_directories(far_key);
  vtxtest::WriteFile(far_key + "/values.reg", "\"ReconfigureLoggers\"=\"off\"\n");
  EXPECT_EQ(rts_IsReconfigureLoggersOn("far"), 0);
  vtxtest::WriteFile(far_key + "/values.reg", "\"ReconfigureLoggers\"=\"On\"\n");
  EXPECT_EQ(rts_IsReconfigureLoggersOn("far"), 1);
  EXPECT_EQ(rts_IsReconfigureLoggersOn("\\\\far"), 1);
  Switch("OFF");
  EXPECT_EQ(rts_IsReconfigureLoggersOn("far"), 1);
}

// The guard against vtx-runtime: LOG1 and LOG2 active, LOG3 not.
class Guard : public Loggers {
 protected:
  void SetUp() override {
    Loggers::SetUp();
    user_ = rts_UserName();
  }
  // The runtime with the site's loggers, the switch on and the question
  // answered as given.
  void Prepare(int answer) {
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    Switch("ON");
    questions_.answer = answer;
  }
  // Tells the runtime to spoil its replies, and waits until it has.
  void Fault(const std::string& command, const std::string& said) {
    rt_->Send(command);
    ASSERT_TRUE(rt_->Await(said)) << rt_->log();
  }
  size_t SentTo(const std::string& command, const std::string& logger) {
    return Sent(command + "," + logger + "," + user_ + " ->");
  }
  std::string user_;
};

TEST_F(Guard, SwitchedOffItDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  Switch("OFF");
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  EXPECT_EQ(Asked(), 0u);
  EXPECT_EQ(Sent("QL"), 0u);
  EXPECT_EQ(Sent("TL"), 0u);
}

TEST_F(Guard, YesDisablesTheActiveLoggersAndTheReenableEnablesThem) {
  ASSERT_NO_FATAL_FAILURE(Prepare(1));
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  ASSERT_EQ(questions_.asked.size(), 2u);
  EXPECT_EQ(questions_.asked[0], "Reconfigure Loggers");
  EXPECT_EQ(questions_.asked[1], "Do you wish to disable and re-enable loggers");
  EXPECT_EQ(SentTo("DL", "LOG1"), 1u);
  EXPECT_EQ(SentTo("DL", "LOG2"), 1u);
  EXPECT_EQ(Sent("DL,LOG3"), 0u);
  EXPECT_EQ(rts_TestReconfigureCount(), 3);
  // The runtime has them off now.
  LoggerTableRecord r[3];
  ASSERT_EQ(rts_GetLoggerTable(nullptr, "*,3", r), 3);
  EXPECT_EQ(r[0].active + r[1].active + r[2].active, 0);

  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  EXPECT_EQ(SentTo("EL", "LOG1"), 1u);
  EXPECT_EQ(SentTo("EL", "LOG2"), 1u);
  EXPECT_EQ(Sent("EL,LOG3"), 0u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
  ASSERT_EQ(rts_GetLoggerTable(nullptr, "*,3", r), 3);
  EXPECT_EQ(r[0].active, 1);
  EXPECT_EQ(r[1].active, 1);
  EXPECT_EQ(r[2].active, 0);
  // Nothing is left to enable a second time.
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  EXPECT_EQ(SentTo("EL", "LOG1"), 1u);
}

TEST_F(Guard, NoDisablesNothingAndNothingIsReenabled) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  Switch("on");
  questions_.answer = 0;
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  EXPECT_EQ(Asked(), 1u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  EXPECT_EQ(Sent("DL"), 0u);
  EXPECT_EQ(Sent("EL"), 0u);
}

TEST_F(Guard, WithoutAQuestionHookTheAnswerIsNo) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  Switch("ON");
  os_SetQuestionHook(nullptr);
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  EXPECT_EQ(Sent("DL"), 0u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
}

TEST_F(Guard, AFailedDisableEnablesThoseAlreadyDisabled) {
  ASSERT_NO_FATAL_FAILURE(Prepare(1));
  ASSERT_NO_FATAL_FAILURE(Fault("fault DL,LOG2 error 5", "replies to DL,LOG2 now fail"));
  errno = 0;
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(SentTo("DL", "LOG1"), 1u);
  EXPECT_EQ(SentTo("EL", "LOG1"), 1u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
  LoggerTableRecord r[3];
  ASSERT_EQ(rts_GetLoggerTable(nullptr, "*,3", r), 3);
  EXPECT_EQ(r[0].active, 1);
  EXPECT_EQ(r[1].active, 1);
}

TEST_F(Guard, TheReenableActsEvenWhenTheSwitchWentOff) {
  ASSERT_NO_FATAL_FAILURE(Prepare(1));
  ASSERT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  Switch("OFF");
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  EXPECT_EQ(SentTo("EL", "LOG1"), 1u);
  EXPECT_EQ(SentTo("EL", "LOG2"), 1u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
}

TEST_F(Guard, AFailedReenableKeepsOnlyTheFailedLogger) {
  ASSERT_NO_FATAL_FAILURE(Prepare(1));
  ASSERT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  ASSERT_NO_FATAL_FAILURE(Fault("fault EL,LOG1 error 21", "replies to EL,LOG1 now fail"));
  errno = 0;
  EXPECT_EQ(rts_ReenableLoggers(nullptr), -1);
  EXPECT_EQ(errno, 21);
  EXPECT_EQ(SentTo("EL", "LOG2"), 1u);
  EXPECT_EQ(rts_TestReconfigureCount(), 1);
  ASSERT_NO_FATAL_FAILURE(Fault("fault clear", "answered truly again"));
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  EXPECT_EQ(SentTo("EL", "LOG1"), 2u);
  EXPECT_EQ(SentTo("EL", "LOG2"), 1u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
}

TEST_F(Guard, AFailedListAsksNothingAndKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare(1));
  ASSERT_NO_FATAL_FAILURE(Fault("fault TL error 2", "replies to TL now fail"));
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(Asked(), 0u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
  EXPECT_EQ(Sent("DL"), 0u);
}

TEST_F(Guard, ARuntimeWithoutLoggersCountsZeroAndAsksNothing) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime({}));
  Switch("ON");
  questions_.answer = 1;
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), -1);
  EXPECT_EQ(Asked(), 0u);
  EXPECT_EQ(Sent("TL"), 0u);
}

TEST_F(Guard, NoActiveLoggerAsksNothing) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime({"logger LOG1 trend 1 off", "logger LOG2 alarm 2 off"}));
  Switch("ON");
  questions_.answer = 1;
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  EXPECT_EQ(Asked(), 0u);
  EXPECT_EQ(Sent("DL"), 0u);
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  EXPECT_EQ(Sent("EL"), 0u);
  EXPECT_EQ(rts_TestReconfigureCount(), 0);
}

// A server whose list changes between the count and the listing: the guard
// walks what the listing returned, never more than the count asked for.
TEST_F(Loggers, TheGuardWalksWhatTheListReturned) {
  Switch("ON");
  questions_.answer = 1;
  vtxtest::FakePipeServer server;
  ASSERT_TRUE(server.ok());
  // Shrunk: counted 5, listed 2.
  server.Script({"5", "2,A,1,0,0,1;B,1,0,0,2", "0", "0", "0", "0"});
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  EXPECT_EQ(rts_TestReconfigureCount(), 2);
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  // Grown: counted 1, listed 3; only the first is taken.
  server.Script({"1", "3,A,1,0,0,1;B,1,0,0,2;C,1,0,0,3", "0", "0"});
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), 0);
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0);
  // Too many to hold.
  server.Script({"2001"});
  EXPECT_EQ(rts_DisableLoggersForReconfigure(nullptr), -1);

  const std::string user = "," + rts_UserName();
  const std::vector<std::string> expected = {
      "QL", "TL,*,5", "DL,A" + user, "DL,B" + user, "EL,A" + user, "EL,B" + user,
      "QL", "TL,*,1", "DL,A" + user, "EL,A" + user, "QL"};
  EXPECT_EQ(server.Texts(), expected);
}

}  // namespace
