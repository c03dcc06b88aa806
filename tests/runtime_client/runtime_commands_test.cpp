// The processor, device and value commands against vtx-runtime serving the
// demo site: its device and processors listed and commanded, the logger
// guard around the reconfigure commands, values written and read through
// its tables, the channel groups it offers, and the capture files it
// leaves standing in for it once it is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "database/db_directory.h"
#include "database/syserr.h"
#include "platform/os_question.h"
#include "runtime_client/commands_fixture.h"
#include "runtime_client/rts_access.h"
#include "runtime_client/rts_devices.h"
#include "runtime_client/rts_loggers.h"
#include "runtime_client/rts_processors.h"
#include "runtime_client/rts_request.h"
#include "runtime_client/rts_values.h"

namespace {

using clienttest::CommandsTest;

std::string Prefix(const char* p) { return std::string(p, strnlen(p, 2)); }

int g_asked = 0;
int AnswerYes(const char*, const char*) {
  ++g_asked;
  return 1;
}

class RuntimeCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    g_asked = 0;
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
  }
  void TearDown() override {
    os_SetQuestionHook(nullptr);
    CommandsTest::TearDown();
  }
  // Ends vtx-runtime, leaving its capture files behind.
  void StopRuntime() {
    rt_->Send("stop");
    rt_->Wait();
    rt_.reset();
  }
  // Where the logged exchange `exchange` begins in the runtime's log.
  size_t At(const std::string& exchange) {
    Sent(exchange);
    return rt_->LineWith("pipe: " + exchange);
  }
  std::string user_ = rts_UserName();
};

// The demo's own capture files, as the client reads them once the runtime
// is gone.
using RuntimeCaptureFiles = RuntimeCommands;

void ExpectTheDemoDevice(const DeviceListRecord& d) {
  EXPECT_STREQ(d.name, "ZORPA");
  EXPECT_EQ(d.number, 1);
  EXPECT_STREQ(d.print_name, "HMP4040 DEMO");
  EXPECT_STREQ(d.directory_name, "ZORPA_1");
  const char* prefixes[6] = {"AI", "DI", "AO", "DO", "", "ST"};
  const int counts[6] = {4, 3, 3, 2, 0, 10};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(Prefix(d.ranges[k].prefix), prefixes[k]) << k;
    EXPECT_EQ(d.ranges[k].count, counts[k]) << k;
  }
}

TEST_F(RuntimeCaptureFiles, TheDeviceListedByTheRuntimeAndThenByItsCaptureFile) {
  DeviceListRecord d[2];
  EXPECT_EQ(rts_CountDevices(nullptr), 1);
  ASSERT_EQ(rts_GetDevices(nullptr, "*,5", d), 1);
  ExpectTheDemoDevice(d[0]);
  ASSERT_EQ(rts_GetDevices(nullptr, "hmp4040 demo", d), 1);
  EXPECT_EQ(rts_GetDevices(nullptr, "2", d), 0);
  DeviceTableRecord t[1];
  ASSERT_EQ(rts_GetDeviceTable(nullptr, "1", t), 1);
  EXPECT_EQ(t[0].number1, 1);
  EXPECT_STREQ(t[0].text, "HMP4040 DEMO");

  StopRuntime();
  std::memset(d, 0, sizeof d);
  EXPECT_EQ(rts_CountDevices(nullptr), 1);
  ASSERT_EQ(rts_GetDevices(nullptr, "*,5", d), 1);
  ExpectTheDemoDevice(d[0]);
  ASSERT_EQ(rts_GetDevices(nullptr, "Hmp4040 Demo", d), 1);
  ExpectTheDemoDevice(d[0]);
  EXPECT_EQ(rts_GetDevices(nullptr, "zorpax", d), 1) << "the first five letters";
  EXPECT_EQ(rts_GetDeviceTable(nullptr, "1", t), -1) << "no fall-back for the table";
}

TEST_F(RuntimeCaptureFiles, TheProcessorsListedByTheRuntimeAndThenByItsCaptureFile) {
  const int n = rts_CountProcessors(nullptr);
  ASSERT_GT(n, 0);
  std::vector<ProcessorListRecord> live(static_cast<size_t>(n));
  ASSERT_EQ(rts_GetProcessors(nullptr, ("*," + std::to_string(n)).c_str(), live.data()), n);
  EXPECT_STREQ(live[0].name, "ALARM");

  // DP stops a processor and EP runs it again, as the table shows.
  ProcessorTableRecord t[1];
  EXPECT_EQ(rts_DisableProcessor(nullptr, "ALARM"), 0);
  ASSERT_EQ(rts_GetProcessorTable(nullptr, "alarm", t), 1);
  EXPECT_EQ(t[0].number2, 0);
  EXPECT_EQ(rts_EnableProcessor(nullptr, "ALARM"), 0);
  ASSERT_EQ(rts_GetProcessorTable(nullptr, "1", t), 1);
  EXPECT_EQ(t[0].number2, 1);
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'i', "ALARM"), 0);
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'R', "NOSUCH"), -1);
  EXPECT_EQ(errno, 2);

  StopRuntime();
  EXPECT_EQ(rts_CountProcessors(nullptr), n);
  std::vector<ProcessorListRecord> captured(static_cast<size_t>(n));
  ASSERT_EQ(rts_GetProcessors(nullptr, ("*," + std::to_string(n)).c_str(), captured.data()), n);
  for (int i = 0; i < n; ++i) {
    EXPECT_STREQ(captured[i].name, live[i].name) << i;
    EXPECT_STREQ(captured[i].print_name, live[i].print_name) << i;
    EXPECT_EQ(Prefix(captured[i].prefix), Prefix(live[i].prefix)) << i;
    EXPECT_EQ(captured[i].run, live[i].run) << i;
  }
}

TEST_F(RuntimeCommands, ReconfiguringADeviceDisablesTheActiveLoggersAroundIt) {
  clienttest::SetMachineText(clienttest::kRuntimeKey, "ReconfigureLoggers", "ON");
  os_SetQuestionHook(AnswerYes);
  // No scanner runs, so the runtime cannot pass the request on; the
  // loggers are enabled again all the same.
  errno = 0;
  EXPECT_EQ(rts_CommandDevice(nullptr, 'c', "ZORPA_1"), -1);
  EXPECT_EQ(errno, 21);
  EXPECT_EQ(g_asked, 1);
  const size_t dl1 = At("DL,LOG1," + user_ + " -> 0");
  const size_t dl2 = At("DL,LOG2," + user_ + " -> 0");
  const size_t ce = At("CE,ZORPA_1,C -> -1,21");
  const size_t el1 = At("EL,LOG1," + user_ + " -> 0");
  const size_t el2 = At("EL,LOG2," + user_ + " -> 0");
  ASSERT_NE(el2, std::string::npos) << rt_->log();
  EXPECT_LT(dl1, dl2);
  EXPECT_LT(dl2, ce);
  EXPECT_LT(ce, el1);
  EXPECT_LT(el1, el2);
  EXPECT_EQ(Sent("DL,LOG3"), 0u);

  // The other letters leave the loggers alone.
  EXPECT_EQ(rts_CommandDevice(nullptr, 'I', "ZORPA_1"), -1);
  EXPECT_EQ(rts_CommandDevice(nullptr, 300, "ZORPA_1"), -1);
  EXPECT_EQ(Sent("CE,ZORPA_1,I -> -1,21"), 1u);
  EXPECT_EQ(Sent("CE,ZORPA_1,300 -> -1,21"), 1u);
  EXPECT_EQ(Sent("DL,"), 2u);
  EXPECT_EQ(g_asked, 1);

  // A processor's C and T go through the guard as well.
  EXPECT_EQ(rts_CommandProcessor(nullptr, 't', "ALARM"), 0);
  EXPECT_EQ(Sent("CP,ALARM,T -> 0"), 1u);
  EXPECT_EQ(Sent("DL,"), 4u);
  EXPECT_EQ(Sent("EL,"), 4u);
  // A failed re-enable fails the command with its code, though the
  // request itself was answered.
  rt_->Send("fault EL,LOG2 error 5");
  ASSERT_TRUE(rt_->Await("replies to EL,LOG2 now fail")) << rt_->log();
  errno = 0;
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'T', "ALARM"), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(Sent("CP,ALARM,T -> 0"), 2u);
  rt_->Send("fault clear");
  ASSERT_TRUE(rt_->Await("answered truly again")) << rt_->log();
  EXPECT_EQ(rts_ReenableLoggers(nullptr), 0) << "LOG2 was still held for the re-enable";
  EXPECT_EQ(Sent("EL,LOG2," + user_ + " -> 0"), 3u);
  // With the switch off, C is a request like any other.
  clienttest::SetMachineText(clienttest::kRuntimeKey, "ReconfigureLoggers", "OFF");
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'C', "ALARM"), 0);
  EXPECT_EQ(Sent("DL,"), 6u);
  EXPECT_EQ(g_asked, 3);
}

TEST_F(RuntimeCommands, ValuesWrittenAndReadThroughTheTables) {
  EXPECT_EQ(rts_SetFloatValue(nullptr, "AO2", 0.25), 0);
  EXPECT_EQ(rts_SetFloatValue(nullptr, "AO1", 1234567), 0);
  EXPECT_EQ(rts_SetStringValue(nullptr, "DO1", u"on"), 0);
  // Stored in the tables; with no scanner to take them, they carry no
  // value for RV yet.
  DbValueTableView o1{}, q1{};
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("AO"), &o1), 0);
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("DO"), &q1), 0);
  EXPECT_EQ(o1.values[0], 1234567.0f) << "all seven digits";
  EXPECT_EQ(o1.values[1], 0.25f);
  EXPECT_EQ(q1.status[0] & 0x1, 0x1u) << "switched on";
  float v[2] = {-1, -1};
  ASSERT_EQ(rts_ReadValueRange(nullptr, "AO", 1, 2, v), 0);
  const uint32_t status = o1.status[0];
  EXPECT_EQ(v[0], (status & 0x20) != 0 ? -1.0f : (status & 0x80) != 0 ? 1234567.0f : 0.0f);
  // What the runtime refuses comes back as its code.
  EXPECT_EQ(rts_SetFloatValue(nullptr, "X91", 1), -1);
  EXPECT_EQ(errno, 2);
  v[0] = 5;
  EXPECT_EQ(rts_ReadValueRange(nullptr, "AO", 1, 99, v), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(v[0], 5.0f) << "left as it was";
}

// Every command the client has is answered by the runtime with what it
// holds: none is refused as unknown.
TEST_F(RuntimeCommands, AnswersEveryCommandTheClientSends) {
  // Processors.
  ProcessorListRecord procs[4];
  ProcessorTableRecord ptable[4];
  EXPECT_EQ(rts_CountProcessors(nullptr), 2);
  EXPECT_EQ(rts_GetProcessors(nullptr, "*,4", procs), 2);
  EXPECT_EQ(rts_GetProcessorTable(nullptr, "SYSER", ptable), 1);
  EXPECT_EQ(rts_CommandProcessor(nullptr, 'R', "SYSER"), 0);
  EXPECT_EQ(rts_DisableProcessor(nullptr, "SYSER"), 0);
  EXPECT_EQ(rts_EnableProcessor(nullptr, "SYSER"), 0);
  // Devices; SE answers the device's system-error message.
  DeviceListRecord devs[2];
  DeviceTableRecord dtable[2];
  EXPECT_EQ(rts_CountDevices(nullptr), 1);
  EXPECT_EQ(rts_GetDevices(nullptr, "1", devs), 1);
  EXPECT_EQ(rts_GetDeviceTable(nullptr, "ZORPA_1", dtable), 1);
  EXPECT_EQ(rts_DisableDevice(nullptr, "ZORPA_1"), 0);
  EXPECT_EQ(rts_EnableDevice(nullptr, "ZORPA_1"), 0);
  EXPECT_EQ(rts_CommandDevice(nullptr, 'R', "ZORPA_1"), -1) << "no scanner to pass it to";
  EXPECT_EQ(errno, 21);
  std::vector<char> se(64);
  EXPECT_EQ(rts_SendSE(nullptr, "ZORPA_1", se.data(), 20), 0);
  EXPECT_STREQ(se.data(), "0,");
  syserr_Register(kSysErrDriver, "HMP4040 DEMO");
  syserr_Report("CAN'T SCAN DEVICE -%04d", 10054 & 0xFFF, 0, 0);
  EXPECT_EQ(rts_SendSE(nullptr, "HMP4040 DEMO", se.data(), 20), 1);
  EXPECT_STREQ(se.data(), "1,CAN'T SCAN DEVICE -1") << "cut to 20 characters";
  EXPECT_EQ(rts_SendSE(nullptr, "NOSUCH", se.data(), 20), -1);
  EXPECT_EQ(errno, 2);
  // Loggers; RL, YL, ML and XL are acknowledged for a logger of the site.
  char name[25];
  LoggerTableRecord ltable[3];
  EXPECT_EQ(rts_CountLoggers(nullptr), 3);
  EXPECT_EQ(rts_GetLoggerName(nullptr, 2, name), 1);
  EXPECT_STREQ(name, "LOG2");
  EXPECT_EQ(rts_GetLoggerTable(nullptr, "*,3", ltable), 3);
  EXPECT_EQ(rts_CommandLogger(nullptr, 'F', "LOG1"), 0);
  EXPECT_EQ(rts_DisableLogger(nullptr, "LOG3"), 0);
  EXPECT_EQ(rts_EnableLogger(nullptr, "LOG3"), 0);
  EXPECT_EQ(rts_SendRL(nullptr, "LOG1"), 0);
  EXPECT_EQ(rts_SendYL(nullptr, "LOG2", "a"), 0);
  EXPECT_EQ(rts_SendML(nullptr, "LOG2", ""), 0);
  EXPECT_EQ(rts_SendXL(nullptr, "log3", "2"), 0);
  EXPECT_EQ(rts_SendRL(nullptr, "NOSUCH"), -1);
  EXPECT_EQ(errno, 2);
  // Values: CV gives values by tag as text, TC their status words, both
  // as the tables hold them.
  EXPECT_EQ(rts_SetFloatValue(nullptr, "AO2", 0.25), 0);
  EXPECT_EQ(rts_SetStringValue(nullptr, "DO1", u"on"), 0);
  DbValueTableView ao{}, dq{}, ai{};
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("AO"), &ao), 0);
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("DO"), &dq), 0);
  ASSERT_EQ(db_CheckValueTable(db_GetDataSegment("AI"), &ai), 0);
  const auto text_of = [](uint32_t status, float value) -> std::string {
    if (status & kStatusBad) return "";
    if (status & kStatusHasValue) {
      std::ostringstream out;
      out << value;
      return out.str();
    }
    return status & kStatusState ? "1" : "0";
  };
  std::vector<char> reply(kRtsValueReplySize);
  EXPECT_EQ(rts_SendCV(nullptr, "AO2,DO1,AI4", reply.data()), 3);
  EXPECT_EQ(std::string(reply.data()),
            "3," + text_of(ao.status[1], ao.values[1]) + "," + text_of(dq.status[0], 0) + "," +
                text_of(ai.status[3], ai.values[3]));
  uint32_t words[3] = {};
  EXPECT_EQ(rts_SendTC(nullptr, "AO2,DO1,AI4", 3, words), 0);
  EXPECT_EQ(words[0], ao.status[1]);
  EXPECT_EQ(words[1], dq.status[0]);
  EXPECT_EQ(words[2], ai.status[3]);
  EXPECT_EQ(dq.status[0] & kStatusState, kStatusState) << "switched on";
  EXPECT_EQ(rts_SendCV(nullptr, "XX1", reply.data()), -1);
  EXPECT_EQ(errno, 2);
  float v[2] = {};
  EXPECT_EQ(rts_ReadValueRange(nullptr, "AO", 1, 2, v), 0);

  EXPECT_EQ(Sent("-> -1,50"), 0u) << rt_->log();
  for (const char* command : {"QP", "IP", "TP", "CP", "DP", "EP", "QE", "IE", "TE", "DE", "EE",
                              "CE", "SE", "QL", "NL", "TL", "CL", "DL", "EL", "RL", "YL", "ML",
                              "XL", "FV", "SV", "CV", "TC", "RV"})
    EXPECT_GT(Sent(command), 0u) << command;
}

TEST_F(RuntimeCommands, TheChannelGroupsOfTheSite) {
  std::vector<char> text(4096);
  const int entries = rts_ListChannelGroupsEx(nullptr, text.data(), text.size());
  // One device and two processors; every table file may be written.
  EXPECT_EQ(std::string(text.data()),
            "3,HMP4040 DEMO ANALOG INPUTS,AI,4,1;HMP4040 DEMO DIGITAL INPUTS,DI,3,1;"
            "HMP4040 DEMO ANALOG OUTPUTS,AO,3,1;HMP4040 DEMO DIGITAL OUTPUTS,DO,2,1;"
            "HMP4040 DEMO DIAGNOSTICS,ST,10,1;SYSTEM ERRORS,SY,1,1;");
  EXPECT_EQ(entries, 6);
}

}  // namespace
