// Fault injection in-process: the control commands, what each fault makes
// of a reply, and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmp_sim/hmp_fault.h"
#include "hmp_sim/hmp_log.h"
#include "hmp_sim/hmp_scpi.h"
#include "support/test_env.h"

namespace hmpsim {
namespace {

// The table checks only which operation a line selects. Faults on replies and faults on received
// lines share the word "fault" but give different operations, so a caller must look at op before
// reading cmd.fault or cmd.line_fault. "on" and "times" may come in either order, and extra blanks
// are ignored. The checks after the table look at the parsed numbers.
TEST(HmpControlParseTest, AcceptsTheDocumentedCommands) {
  struct Case {
    const char* line;
    ControlOp op;
  } cases[] = {
      {"fault noreply", ControlOp::kFault},
      {"fault late 1200", ControlOp::kFault},
      {"fault late 1500 on MEAS:CURR? times 1", ControlOp::kFault},
      {"fault noreply times 2 on meas:volt?", ControlOp::kFault},
      {"fault garbage on *IDN? times 1", ControlOp::kFault},
      {"fault noreply on SYST:ERR?", ControlOp::kFault},
      {"fault garbage", ControlOp::kFault},
      {"fault nolf times 2", ControlOp::kFault},
      {"fault long 300", ControlOp::kFault},
      {"  fault  split 3 50 ", ControlOp::kFault},
      {"fault drop on INST OUT2 times 1", ControlOp::kLineFault},
      {"fault dropout 300 on inst out1", ControlOp::kLineFault},
      {"fault damage times 3 on OUTP:STAT OFF", ControlOp::kLineFault},
      {"fault damage on SYST:ERR?", ControlOp::kLineFault},
      {"fault drop", ControlOp::kLineFault},
      {"drop now", ControlOp::kDropNow},
      {"drop after 5", ControlOp::kDropAfter},
      {"drop midreply", ControlOp::kDropMidReply},
      {"refuse on", ControlOp::kRefuse},
      {"busy off", ControlOp::kBusy},
      {"vanish", ControlOp::kVanish},
      {"clear", ControlOp::kClear},
      {"set load 2 10.0", ControlOp::kSetLoad},
      {"set load 4 open", ControlOp::kSetLoad},
      {"log", ControlOp::kLog},
  };
  for (const Case& c : cases) {
    ControlCommand cmd;
    std::string why;
    ASSERT_TRUE(ParseControl(c.line, &cmd, &why)) << c.line << ": " << why;
    EXPECT_EQ(cmd.op, c.op) << c.line;
  }

  ControlCommand cmd;
  std::string why;
  ASSERT_TRUE(ParseControl("fault split 3 50 times 4", &cmd, &why));
  EXPECT_EQ(cmd.fault.kind, ReplyFaultKind::kSplit);
  // The first number is the count of pieces, the second the gap between them in milliseconds.
  EXPECT_EQ(cmd.fault.pieces, 3);
  EXPECT_EQ(cmd.fault.gap_ms, 50);
  EXPECT_EQ(cmd.fault.times, 4);
  ASSERT_TRUE(ParseControl("fault late 1200", &cmd, &why));
  EXPECT_EQ(cmd.fault.delay_ms, 1200);
  // Left out, "times" and "on" both parse to -1: the fault has no limit and is tied to no
  // particular query.
  EXPECT_EQ(cmd.fault.times, -1);
  EXPECT_EQ(cmd.fault.match, -1);
  // A query in any of its forms names the same one.
  ASSERT_TRUE(ParseControl("fault late 1500 on MEAS:CURR? times 1", &cmd, &why));
  EXPECT_EQ(cmd.fault.delay_ms, 1500);
  EXPECT_EQ(cmd.fault.times, 1);
  // The match is kept as a query id, not as text, so the short form in the command equals the long
  // form here.
  EXPECT_EQ(cmd.fault.match, ScpiQueryId("MEASure:SCALar:CURRent:DC?"));
  EXPECT_NE(cmd.fault.match, ScpiQueryId("MEAS:VOLT?"));
  ASSERT_TRUE(ParseControl("fault split 2 10 times 3 on fuse:del?", &cmd, &why));
  EXPECT_EQ(cmd.fault.times, 3);
  EXPECT_EQ(cmd.fault.match, ScpiQueryId("FUSE:DELay?"));
  ASSERT_TRUE(ParseControl("set load 2 10.5", &cmd, &why));
  EXPECT_EQ(cmd.output, 2);
  EXPECT_DOUBLE_EQ(cmd.ohms, 10.5);
  ASSERT_TRUE(ParseControl("refuse on", &cmd, &why));
  EXPECT_TRUE(cmd.on);
  ASSERT_TRUE(ParseControl("drop after 5", &cmd, &why));
  EXPECT_EQ(cmd.count, 5);
}

// Each line breaks one rule of the grammar. Numbers are plain digits, so "1e3" and "-5" fail;
// counts start at 1; a delay of 600001 is over the limit; and a number too big for an integer is
// refused, not wrapped. Clauses may not repeat, and "on" needs a known query for a reply fault or
// a known command with a valid parameter for a line fault. The control words are case-sensitive
// ("busy ON" fails), although the instrument commands after "on" are not.
TEST(HmpControlParseTest, RejectsMalformedCommandsWithAReason) {
  const char* bad[] = {
      "",
      "   ",
      "bogus",
      "fault",
      "fault slow",
      "fault late",
      "fault late -5",
      "fault late 1e3",
      "fault late 600001",
      "fault long 0",
      "fault long 99999999999999999999",
      "fault split 3",
      "fault split 0 10",
      "fault noreply times",
      "fault noreply times 0",
      "fault noreply extra",
      "fault garbage times 2 3",
      "fault late 10 on",
      "fault late 10 on FOO?",
      "fault late 10 on MEAS:CURR",  // not a query
      "fault late 10 on VOLT",       // a setting
      "fault late 10 on VOLT?",      // no such query
      "fault late 10 on MEAS:CURR? on MEAS:VOLT?",
      "fault late 10 times 1 times 2",
      "fault dropout",
      "fault dropout 0",
      "fault drop 5",
      "fault drop on",
      "fault drop on times 1",
      "fault drop on FOO",
      "fault damage on VOLT abc",
      "fault damage on OUTP:STAT MAYBE",
      "fault damage on INST OUT2 OUT3",
      "fault damage on MEAS:VOLT? 1",
      "drop",
      "drop after 0",
      "drop later",
      "refuse",
      "refuse yes",
      "busy ON",
      "vanish now",
      "clear all",
      "set load 2",
      "set load x 10",
      "set load 2 -1",
      "set load 2 nan",
      "set load 2 10ohm",
      "set volt 2 10",
      "log more",
  };
  for (const char* line : bad) {
    ControlCommand cmd;
    // Fresh for each line, so a reason left by the previous one cannot satisfy the check below.
    std::string why;
    EXPECT_FALSE(ParseControl(line, &cmd, &why)) << line;
    EXPECT_NE(why, "") << line;
  }
}

// Uses EXPECT because ASSERT needs a function returning void. For a command that sets no reply
// fault, such as "clear", it returns the command's untouched fault, which the terminator test uses
// as its case without a fault.
ReplyFault Fault(const char* line) {
  ControlCommand cmd;
  std::string why;
  EXPECT_TRUE(ParseControl(line, &cmd, &why)) << why;
  return cmd.fault;
}

TEST(HmpShapeReplyTest, EachFaultOnAReply) {
  struct Want {
    std::string bytes;
    // Milliseconds after the start, while ShapeReply works in microseconds.
    int64_t at;
  };
  // "12.500" has 6 characters, so "long 10" adds 4 fillers and then the newline, which is not
  // counted; "long 3" is already exceeded and changes nothing. Splitting does count the newline: 7
  // bytes in 3 pieces go out as 3, 2 and 2 at 0, 50 and 100 ms. Asking for 20 pieces gives 7 of
  // one byte each, never an empty one.
  struct Case {
    const char* fault;
    std::vector<Want> pieces;
  } cases[] = {
      {"fault noreply", {}},
      {"fault late 1200", {{"12.500\n", 1200}}},
      {"fault garbage", {{std::string(kGarbageReply), 0}}},
      {"fault nolf", {{"12.500", 0}}},
      {"fault long 10", {{"12.500####\n", 0}}},
      {"fault long 3", {{"12.500\n", 0}}},
      {"fault split 3 50", {{"12.", 0}, {"50", 50}, {"0\n", 100}}},
      {"fault split 20 5",
       {{"1", 0}, {"2", 5}, {".", 10}, {"5", 15}, {"0", 20}, {"0", 25}, {"\n", 30}}},
  };
  // A start other than zero shows that the times are absolute: "late 1200" is due at 1000000 +
  // 1200 * 1000 = 2200000.
  constexpr int64_t kStartUs = 1000000;
  for (const Case& c : cases) {
    FaultState faults;
    faults.reply = Fault(c.fault);
    const ShapedReply s = ShapeReply(faults, "12.500", -1, kStartUs);
    SCOPED_TRACE(c.fault);
    // A fault that was applied leaves a note even when it did not alter the bytes, as with "long
    // 3".
    EXPECT_NE(s.note, "");
    ASSERT_EQ(s.pieces.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(s.pieces[i].bytes, c.pieces[i].bytes) << i;
      EXPECT_EQ(s.pieces[i].at_us, kStartUs + c.pieces[i].at * 1000) << i;
      EXPECT_FALSE(s.pieces[i].close_after);
    }
    // Without "times" a fault stays.
    EXPECT_EQ(faults.reply.kind, Fault(c.fault).kind);
  }
  ASSERT_EQ(kGarbageReply.size(), 14u);
  EXPECT_EQ(kGarbageReply.back(), '\n');
  // The embedded NUL means this reply must be handled by its length; treated as a C string it
  // would be cut short.
  EXPECT_NE(kGarbageReply.find('\0'), std::string_view::npos);
}

// The last argument replaces the default newline. Padding is measured on the text alone, so "long
// 10" still gives 10 characters and then both terminator bytes, and "nolf" drops the whole
// terminator, not just its line feed.
TEST(HmpShapeReplyTest, TheTerminatorFollowsThePaddingAndGoesWithNolf) {
  struct Case {
    const char* fault;
    std::string bytes;
  } cases[] = {
      {"clear", "12.500\r\n"},
      {"fault nolf", "12.500"},
      {"fault long 10", "12.500####\r\n"},
      {"fault late 5", "12.500\r\n"},
  };
  for (const Case& c : cases) {
    FaultState faults;
    faults.reply = Fault(c.fault);
    const ShapedReply s = ShapeReply(faults, "12.500", -1, 0, "\r\n");
    ASSERT_EQ(s.pieces.size(), 1u) << c.fault;
    EXPECT_EQ(s.pieces[0].bytes, c.bytes) << c.fault;
  }
}

TEST(HmpShapeReplyTest, AMatchedFaultTouchesOnlyItsQueryAndCountsOnlyIt) {
  const int volt = ScpiQueryId("MEAS:VOLT?");
  const int curr = ScpiQueryId("MEAS:CURR?");
  FaultState faults;
  faults.reply = Fault("fault late 1500 on MEAS:CURR? times 1");
  // The voltage reply passes unchanged and must not use up the single count, or the current reply
  // below would come on time.
  const ShapedReply v = ShapeReply(faults, "5.000", volt, 0);
  ASSERT_EQ(v.pieces.size(), 1u);
  EXPECT_EQ(v.pieces[0].at_us, 0);
  EXPECT_EQ(v.note, "");
  const ShapedReply c = ShapeReply(faults, "0.0500", curr, 0);
  ASSERT_EQ(c.pieces.size(), 1u);
  EXPECT_EQ(c.pieces[0].at_us, 1500 * 1000);
  EXPECT_EQ(c.note, "late 1500 on MEAS:CURR?");
  EXPECT_EQ(ShapeReply(faults, "0.0500", curr, 0).pieces[0].at_us, 0);  // worn off
}

// Two rules: a limited fault stops after its count and replies are then plain again, and a pending
// mid-reply drop takes precedence over a reply fault.
TEST(HmpShapeReplyTest, TimesWearsOffAndMidReplyComesFirst) {
  FaultState faults;
  faults.reply = Fault("fault noreply times 2");
  EXPECT_TRUE(ShapeReply(faults, "1", -1, 0).pieces.empty());
  EXPECT_TRUE(ShapeReply(faults, "1", -1, 0).pieces.empty());
  const ShapedReply plain = ShapeReply(faults, "1", -1, 0);
  ASSERT_EQ(plain.pieces.size(), 1u);
  EXPECT_EQ(plain.pieces[0].bytes, "1\n");
  EXPECT_EQ(plain.note, "");

  faults.reply = Fault("fault garbage");
  faults.drop_midreply = true;
  const ShapedReply mid = ShapeReply(faults, "12.500", -1, 7);
  ASSERT_EQ(mid.pieces.size(), 1u);
  // The cut is made in the real reply, not in the garbage: three characters go out, then the
  // connection is to close.
  EXPECT_EQ(mid.pieces[0].bytes, "12.");
  EXPECT_TRUE(mid.pieces[0].close_after);
  EXPECT_FALSE(faults.drop_midreply);  // once
  // The garbage fault was only passed over, so it applies to the next reply.
  EXPECT_EQ(ShapeReply(faults, "1", -1, 0).pieces[0].bytes, std::string(kGarbageReply));

  // Resetting the state removes the garbage fault. Even a reply of one character sends that
  // character before the close, so the client does see a reply begin.
  faults = FaultState{};
  faults.drop_midreply = true;
  EXPECT_EQ(ShapeReply(faults, "1", -1, 0).pieces[0].bytes, "1");
}

// A line fault names its line by command and parameter as the instrument
// reads them, and wears off only on the lines it befalls.
TEST(HmpLineFaultTest, ALineIsKnownInAnyOfItsForms) {
  // Command and parameter are compared by meaning: OFF equals 0, and 5 equals 5.000000 but not
  // 5.1. A fault naming just "VOLT" hits any value but not the subcommand VOLT:PROT, and one
  // without "on" hits any text, even text that is no command. A query does not match the setting
  // of the same name.
  struct Case {
    const char* fault;
    const char* line;
    bool hit;
  } cases[] = {
      {"fault drop on INST OUT2", "INST OUT2", true},
      {"fault drop on INST OUT2", "instrument:select OUTPUT2", true},
      {"fault drop on INST OUT2", "INST OUT1", false},
      {"fault drop on INST OUT2", "INST:NSEL 2", false},
      {"fault damage on OUTP:STAT OFF", "OUTPut 0", true},
      {"fault damage on OUTP:STAT OFF", "OUTP:STAT ON", false},
      {"fault damage on OUTP:STAT OFF", "OUTP:STAT?", false},
      {"fault damage on VOLT", "VOLT 12.500000", true},
      {"fault damage on VOLT", "VOLT:PROT 20", false},
      {"fault damage on VOLT 5", "SOUR:VOLT 5.000000", true},
      {"fault damage on VOLT 5", "VOLT 5.1", false},
      {"fault dropout 10 on SYST:ERR?", "syst:err:next?", true},
      {"fault dropout 10", "anything at all", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " / " + c.line);
    ControlCommand cmd;
    std::string why;
    ASSERT_TRUE(ParseControl(c.fault, &cmd, &why)) << why;
    FaultState faults;
    faults.line = cmd.line_fault;
    std::string note;
    EXPECT_EQ(TakeLineFault(faults, c.line, &note).kind != LineFaultKind::kNone, c.hit);
    // The note is written exactly when the fault hits, so a caller can log on a note that is not
    // empty.
    EXPECT_EQ(note.empty(), !c.hit);
  }

  ControlCommand cmd;
  std::string why;
  ASSERT_TRUE(ParseControl("fault dropout 250 on INST OUT1 times 2", &cmd, &why)) << why;
  EXPECT_EQ(cmd.line_fault.kind, LineFaultKind::kDropout);
  EXPECT_EQ(cmd.line_fault.duration_ms, 250);
  FaultState faults;
  faults.line = cmd.line_fault;
  std::string note;
  // The miss must leave both counts in place: the next two OUT1 lines are hit, and the third goes
  // through.
  EXPECT_EQ(TakeLineFault(faults, "INST OUT2", &note).kind, LineFaultKind::kNone);
  EXPECT_EQ(TakeLineFault(faults, "INST OUT1", &note).duration_ms, 250);
  EXPECT_EQ(note, "dropout 250 on INST OUT1");
  EXPECT_EQ(TakeLineFault(faults, "INST OUT1", &note).kind, LineFaultKind::kDropout);
  EXPECT_EQ(TakeLineFault(faults, "INST OUT1", &note).kind, LineFaultKind::kNone);  // worn off
}

// With drop_after at its default nothing is ever due. Set to 3, the third command reports the
// drop, and the counter is then disarmed, so the fourth does not report it again.
TEST(HmpShapeReplyTest, DropAfterCountsCommands) {
  FaultState faults;
  EXPECT_FALSE(CountCommand(faults));
  faults.drop_after = 3;
  EXPECT_FALSE(CountCommand(faults));
  EXPECT_FALSE(CountCommand(faults));
  EXPECT_TRUE(CountCommand(faults));
  EXPECT_FALSE(CountCommand(faults));  // once
}

class HmpEventLogTest : public vtxtest::IsolatedTest {};

TEST_F(HmpEventLogTest, EveryLineIsInTheFileAtOnceAndOneEventALine) {
  int64_t now = 1234;
  // The clock is captured by reference, so changing now moves the time of later events; 3 is how
  // many lines are kept in memory.
  EventLog log([&now] { return now; }, 3);
  const std::string path = env_.path("sim.log");
  // Old content must be gone after OpenFile, since the comparison below covers the whole file.
  vtxtest::WriteFile(path, "left from an earlier run\n");
  std::string why;
  ASSERT_TRUE(log.OpenFile(path, &why)) << why;
  log.Add("RX", "INST OUT2");
  now = 1240;
  // The explicit length keeps the NUL and the byte after it: a, backslash, b, LF, CR, NUL and 0xff
  // make 7. A backslash is doubled and the unprintable bytes become \xNN, so an event cannot
  // spread over two lines.
  log.Add("TX", std::string("a\\b\n\r\x00\xff", 7));
  log.Add("STOP", "");
  // Read while the log is still open, so each Add must have reached the file by itself. The STOP
  // event has no text and leaves no trailing blank.
  EXPECT_EQ(vtxtest::ReadFile(path),
            "1234 RX INST OUT2\n1240 TX a\\\\b\\x0a\\x0d\\x00\\xff\n1240 STOP\n");
  // The fourth event exceeds the limit of 3, so the RX line leaves memory and forgotten() becomes
  // 1.
  log.Add("CONN", "open");
  ASSERT_EQ(log.lines().size(), 3u);  // the oldest are let go, the file keeps all
  EXPECT_EQ(log.lines().front(), "1240 TX a\\\\b\\x0a\\x0d\\x00\\xff");
  EXPECT_EQ(log.forgotten(), 1u);

  // Missing directories are not created; the call fails and gives a reason.
  EXPECT_FALSE(log.OpenFile(env_.path("no/such/dir/log"), &why));
  EXPECT_NE(why, "");
}

}  // namespace
}  // namespace hmpsim
