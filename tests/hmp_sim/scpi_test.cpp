// The command parser: the lines the driver sends, the reply formats it
// parses, keyword forms, and what a real instrument ignores.
#include <gtest/gtest.h>

#include <clocale>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hmp_sim/hmp_model.h"
#include "hmp_sim/hmp_scpi.h"
#include "zorpa_ex/hw_quantities.h"

namespace hmpsim {
namespace {

// Feeds command lines as text to ScpiExecute against a simulated HMP supply and checks the reply,
// the error and the state the instrument is left in. The fixture holds one HMP4040 whose time
// comes from a counter the test moves by hand, so fuse delays run without waiting. Selection,
// set-points and the error queue live in the instrument and carry over from line to line, so the
// order of lines within a test matters. Tests outside the fixture build their own instrument with
// a clock fixed at zero, some to use another model or to start with an empty error queue.
class HmpScpiTest : public ::testing::Test {
 protected:
  // Declared before inst_ so that it is initialized before the instrument gets a clock function
  // that reads it. It counts in the same unit as FUSE:DEL.
  int64_t now_ = 0;
  Instrument inst_{*FindModel("HMP4040"), [this] { return now_; }};

  // Runs the lines; returns the reply of the last one.
  std::optional<std::string> Run(const std::vector<std::string>& lines) {
    // Stays empty when the last line is a setting, or when there are no lines. An error marks the
    // test as failed, but the remaining lines still run.
    std::optional<std::string> reply;
    for (const std::string& l : lines) {
      const ScpiOutcome r = ScpiExecute(inst_, l);
      EXPECT_EQ(r.error, "") << l;
      reply = r.reply;
    }
    return reply;
  }
};

TEST_F(HmpScpiTest, DriverLinesAndReplyFormats) {
  // 12.5 V across 100 ohms draws 0.125 A, well under the 1 A limit, so the output holds its
  // voltage and the current reads 0.1250.
  ASSERT_TRUE(inst_.SetLoad(2, 100.0));
  // What the driver sends for an output set to 12.5 V, in its own format.
  for (const char* l :
       {"SYST:MIX", "INST OUT2", "VOLT 12.500000", "CURR 1.000000", "VOLT:PROT 20.000000",
        "FUSE:DEL 50.000000", "FUSE:STAT ON", "OUTP:STAT ON"}) {
    const ScpiOutcome r = ScpiExecute(inst_, l);
    EXPECT_FALSE(r.reply.has_value()) << l;  // settings answer nothing
    EXPECT_EQ(r.error, "") << l;
  }
  EXPECT_TRUE(inst_.mixed_mode());
  struct {
    const char* query;
    const char* reply;
  } queries[] = {
      {"MEAS:VOLT?", "12.500"}, {"MEAS:CURR?", "0.1250"}, {"VOLT:PROT?", "20.000"},
      {"FUSE:DEL?", "50"},      {"OUTP:STAT?", "1"},      {"FUSE:STAT?", "1"},
      {"FUSE:TRIP?", "0"},
  };
  for (const auto& q : queries) EXPECT_EQ(Run({q.query}), q.reply) << q.query;
  // Output 1 was never switched on, so it measures zero although output 2 is live. The selection
  // stays on output 1 for the next check.
  EXPECT_EQ(Run({"INST OUT1", "MEAS:VOLT?"}), "0.000");
  EXPECT_EQ(Run({"OUTP:STAT?"}), "0");
}

// Each row of the driver's quantity tables: the supply answers its query
// and takes its setting, whatever row is added there.
TEST_F(HmpScpiTest, EveryQuantityOfTheDriverIsAnswered) {
  struct Kind {
    std::span<const HwQuantity> rows;
    const char* value;  // as the driver writes it
  };
  for (const Kind& kind : {Kind{kAnalogQuantities, "1.000000"}, Kind{kDigitalQuantities, "ON"}}) {
    for (const HwQuantity& q : kind.rows) {
      const std::string query(q.query);
      // The driver's query text carries its line end, while ScpiExecute is given the line without
      // it. The check guards the substr below, which would otherwise cut off the question mark.
      ASSERT_EQ(query.back(), '\n') << q.id;
      const ScpiOutcome read = ScpiExecute(inst_, query.substr(0, query.size() - 1));
      EXPECT_EQ(read.error, "") << q.id;
      EXPECT_TRUE(read.reply.has_value()) << q.id;
      // A row without a keyword can only be read, so there is no setting to try.
      if (q.keyword == nullptr) continue;
      const std::string setting = std::string(q.keyword) + " " + kind.value;
      const ScpiOutcome set = ScpiExecute(inst_, setting);
      EXPECT_EQ(set.error, "") << setting;
      EXPECT_FALSE(set.reply.has_value()) << setting;
    }
  }
}

TEST_F(HmpScpiTest, FuseTripShowsInTheQueries) {
  ASSERT_TRUE(inst_.SetLoad(1, 10.0));
  // 12 V into 10 ohms would need 1.2 A. The 0.1 A limit holds the output at 0.1 x 10 = 1 V
  // instead, and being at the limit is what starts the fuse delay.
  Run({"INST OUT1", "VOLT 12", "CURR 0.1", "FUSE:DEL 20", "FUSE:STAT ON", "OUTP:STAT ON"});
  EXPECT_EQ(Run({"MEAS:CURR?"}), "0.1000");
  EXPECT_EQ(Run({"MEAS:VOLT?"}), "1.000");
  // Exactly the delay, so the fuse must trip when the time is reached, not one step later. Nothing
  // but the next query tells the instrument that time has passed.
  now_ += 20;
  EXPECT_EQ(Run({"FUSE:TRIP?"}), "1");
  EXPECT_EQ(Run({"OUTP:STAT?"}), "0");
  EXPECT_EQ(Run({"MEAS:CURR?"}), "0.0000");
  // With no load the current stays at zero, so switching on again clears the trip without reaching
  // the limit anew.
  ASSERT_TRUE(inst_.SetLoad(1, kOpenCircuit));
  EXPECT_EQ(Run({"OUTP:STAT ON", "FUSE:TRIP?"}), "0");
}

TEST_F(HmpScpiTest, ShortAndLongFormsInAnyCase) {
  // Each row selects output 3, sets 3.3 V and switches the output on, in that order.
  const std::vector<std::vector<std::string>> same_effect = {
      {"INST OUT3", "VOLT 3.3", "OUTP ON"},
      {"INST OUTP3", "VOLT:LEV 3.3", "OUTP:STAT 1"},
      {"INSTrument:SELect OUTPut3", "SOURce:VOLTage:LEVel:IMMediate:AMPLitude 3.3",
       "OUTPut:STATe ON"},
      {"inst:nsel 3", "sour:volt:ampl +3.3", "outp:stat on"},
      {":INSTRUMENT:NSELECT 3", "  VOLTAGE   3.30E0  ", "OUTPUT\t1"},
  };
  for (const auto& lines : same_effect) {
    // A new instrument for each row, so a row whose lines had no effect cannot pass on the state
    // left by the row before.
    Instrument fresh(*FindModel("HMP4040"), [] { return int64_t{0}; });
    for (const std::string& l : lines) {
      const ScpiOutcome r = ScpiExecute(fresh, l);
      EXPECT_EQ(r.error, "") << l;
    }
    EXPECT_EQ(fresh.selected(), 3) << lines[0];
    EXPECT_EQ(ScpiExecute(fresh, "measure:scalar:voltage:dc?").reply, "3.300") << lines[0];
    EXPECT_EQ(ScpiExecute(fresh, "MEASure:VOLTage?").reply, "3.300") << lines[0];
  }
  EXPECT_EQ(ScpiExecute(inst_, "*idn?").reply, IdentityOf(*FindModel("HMP4040")));
}

TEST_F(HmpScpiTest, RejectedCommandsGetNoReplyAndChangeNothing) {
  // Gives the checks after the loop a state to compare with: output 2 selected, 5 V set, output
  // off.
  Run({"INST OUT2", "VOLT 5"});
  const char* rejected[] = {
      "VOLTA 3",          // neither short nor long form
      "VOL 3",            //
      "VOLT",             // missing parameter
      "VOLT abc",         //
      "VOLT 3 4",         //
      "VOLT 40",          // out of range
      "VOLT -1",          //
      "VOLT nan",         //
      "VOLT inf",         //
      "VOLT 0x10",        //
      "CURR 11",          //
      "FUSE:DEL 251",     //
      "INST OUT5",        // no such output
      "INST OUT0",        //
      "INST OUTPUT",      //
      "INST:NSEL 9",      //
      "INST 2",           //
      "OUTP:STAT MAYBE",  //
      "MEAS:VOLT",        // a query without its question mark
      "MEAS:VOLT? 3",     // a query with a parameter
      "*IDN",             //
      "SYST:MIX 1",       //
      "FUSE:TRIP 1",      // no setting of that
      "FOO?",             //
      "MEAS::VOLT?",      //
      "MEAS:VOLT??",      //
      "?",                //
      ":",                //
      "VOLT\x01 3",       //
  };
  for (const char* l : rejected) {
    const ScpiOutcome r = ScpiExecute(inst_, l);
    EXPECT_FALSE(r.reply.has_value()) << l;
    EXPECT_NE(r.error, "") << l;
  }
  EXPECT_EQ(inst_.selected(), 2);
  EXPECT_DOUBLE_EQ(inst_.State().voltage, 5.0);
  EXPECT_FALSE(inst_.State().on);

  // A blank line is not a rejected command: it has no reply, but no error either.
  const ScpiOutcome empty = ScpiExecute(inst_, "   ");
  EXPECT_FALSE(empty.reply.has_value());
  EXPECT_EQ(empty.error, "");
}

TEST(HmpScpiModelTest, Hmp4030RefusesOutputFourAndKeepsTheSelection) {
  Instrument inst(*FindModel("HMP4030"), [] { return int64_t{0}; });
  EXPECT_EQ(ScpiExecute(inst, "INST OUT3").error, "");
  for (const char* l : {"INST OUT4", "INST:NSEL 4"}) {
    const ScpiOutcome r = ScpiExecute(inst, l);
    EXPECT_EQ(r.error, "-221,\"Settings conflict\"") << l;
    EXPECT_FALSE(r.reply.has_value()) << l;
  }
  EXPECT_EQ(inst.selected(), 3);
  // The set-point meant for output 4 lands on output 3, as on the supply.
  EXPECT_EQ(ScpiExecute(inst, "VOLT 7").error, "");
  EXPECT_DOUBLE_EQ(inst.StateOf(3)->voltage, 7.0);
  EXPECT_EQ(inst.StateOf(4), nullptr);
}

TEST(HmpScpiErrorQueueTest, RefusedCommandsQueueTheirErrorsOldestFirst) {
  Instrument inst(*FindModel("HMP4040"), [] { return int64_t{0}; });
  // Six of the seven lines fail, each in a different way. The last one succeeds and must add
  // nothing, so the seventh read already finds the queue empty.
  for (const char* l : {"INST OUT5", "VOLT 40", "FOO?", "VOLT", "VOLT abc", "*IDN? 1", "VOLT 5"}) {
    ScpiExecute(inst, l);
  }
  const char* want[] = {
      "-221,\"Settings conflict\"",     "-222,\"Data out of range\"",
      "-113,\"Undefined header\"",      "-109,\"Missing parameter\"",
      "-224,\"Illegal parameter value\"", "-108,\"Parameter not allowed\"",
      "0,\"No error\"",                 "0,\"No error\"",
  };
  const char* forms[] = {"SYST:ERR?", "SYSTem:ERRor?", "syst:err:next?", "SYSTEM:ERROR:NEXT?"};
  size_t i = 0;
  for (const char* w : want) {
    // Eight reads go through the four spellings twice. Each read removes one entry, so all
    // spellings must drain the same queue.
    const char* form = forms[i++ % std::size(forms)];
    const ScpiOutcome r = ScpiExecute(inst, form);
    EXPECT_EQ(r.reply, w) << form;
    EXPECT_EQ(r.error, "") << form;
  }
  // Reading the queue is no error of its own, a malformed read is.
  EXPECT_EQ(ScpiExecute(inst, "SYST:ERR? 1").error, "-108,\"Parameter not allowed\"");
  EXPECT_EQ(ScpiExecute(inst, "SYST:ERR?").reply, "-108,\"Parameter not allowed\"");
}

TEST(HmpScpiErrorQueueTest, OverflowReplacesTheLatestEntry) {
  Instrument inst(*FindModel("HMP4040"), [] { return int64_t{0}; });
  // With a queue of N entries this makes N + 5 errors, and the line after it one more. The first N
  // - 1 stay as they were, and the last place reports the overflow, so the -221 of INST OUT9 is
  // never seen.
  for (size_t i = 0; i < kErrorQueueSize + 5; ++i) ScpiExecute(inst, "VOLT 40");
  ScpiExecute(inst, "INST OUT9");
  for (size_t i = 0; i + 1 < kErrorQueueSize; ++i) {
    EXPECT_EQ(ScpiExecute(inst, "SYST:ERR?").reply, "-222,\"Data out of range\"") << i;
  }
  EXPECT_EQ(ScpiExecute(inst, "SYST:ERR?").reply, "-350,\"Queue overflow\"");
  EXPECT_EQ(ScpiExecute(inst, "SYST:ERR?").reply, "0,\"No error\"");
  // Room again: the next error is kept.
  ScpiExecute(inst, "INST OUT9");
  EXPECT_EQ(ScpiExecute(inst, "SYST:ERR?").reply, "-221,\"Settings conflict\"");
}

TEST(HmpScpiFormatTest, ScientificQuantitiesAndIntegerStates) {
  Instrument inst(*FindModel("HMP4040"), [] { return int64_t{0}; });
  ASSERT_TRUE(inst.SetLoad(2, 100.0));
  for (const char* l : {"INST OUT2", "VOLT 12", "CURR 1", "VOLT:PROT 20.5", "FUSE:DEL 50",
                        "OUTP:STAT ON"}) {
    ASSERT_EQ(ScpiExecute(inst, l).error, "") << l;
  }
  const ScpiFormat sci{true};
  struct {
    const char* query;
    const char* reply;
  } cases[] = {
      {"MEAS:VOLT?", "1.2000E+01"}, {"MEAS:CURR?", "1.2000E-01"},
      {"VOLT:PROT?", "2.0500E+01"}, {"FUSE:DEL?", "5.0000E+01"},
      {"OUTP:STAT?", "1"},          {"FUSE:STAT?", "0"},
      {"FUSE:TRIP?", "0"},          {"SYST:ERR?", "0,\"No error\""},
      {"*IDN?", "HAMEG,HMP4040,000000001,HW50020001/SW2.51"},
  };
  // The format changes measured values and set-points only. States stay 0 or 1, and the error and
  // identity texts are as before. The current is 12 V / 100 ohms = 0.12 A, hence 1.2000E-01.
  for (const auto& c : cases) EXPECT_EQ(ScpiExecute(inst, c.query, sci).reply, c.reply) << c.query;
  ASSERT_EQ(ScpiExecute(inst, "INST OUT1").error, "");
  EXPECT_EQ(ScpiExecute(inst, "MEAS:VOLT?", sci).reply, "0.0000E+00");
  // What the driver's "%f" makes of it.
  EXPECT_EQ(std::stod(FormatScientific(12.5, 4)), 12.5);
}

TEST(HmpScpiFormatTest, FixedPointInTheCLocaleWhateverTheProcessLocale) {
  // A comma-decimal locale where the machine has one; the format must not follow it.
  for (const char* loc : {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8"}) {
    // setlocale returns null and changes nothing for a locale that is not installed. Where none of
    // the three exists, the checks below run in the locale already set.
    if (std::setlocale(LC_ALL, loc) != nullptr) break;
  }
  EXPECT_EQ(FormatFixed(12.5, 3), "12.500");
  EXPECT_EQ(FormatFixed(0.125, 4), "0.1250");
  EXPECT_EQ(FormatFixed(0.0, 3), "0.000");
  EXPECT_EQ(FormatFixed(32.05, 3), "32.050");
  EXPECT_EQ(FormatScientific(32.05, 4), "3.2050E+01");
  Instrument inst(*FindModel("HMP4040"), [] { return int64_t{0}; });
  // The parser must keep to the point as well: read by the rules of a comma locale, the number
  // would end after the 1.
  EXPECT_EQ(ScpiExecute(inst, "VOLT 1.5").error, "");
  EXPECT_DOUBLE_EQ(inst.State().voltage, 1.5);
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace hmpsim
