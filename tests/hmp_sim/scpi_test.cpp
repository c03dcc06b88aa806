// The command parser: the lines the driver sends, the reply formats it
// parses, keyword forms, and what a real instrument ignores.
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "hmp_sim/hmp_model.h"
#include "hmp_sim/hmp_scpi.h"

namespace hmpsim {
namespace {

class HmpScpiTest : public ::testing::Test {
 protected:
  int64_t now_ = 0;
  Instrument inst_{*FindModel("HMP4040"), [this] { return now_; }};

  // Runs the lines; returns the reply of the last one.
  std::optional<std::string> Run(const std::vector<std::string>& lines) {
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
  EXPECT_EQ(Run({"INST OUT1", "MEAS:VOLT?"}), "0.000");
  EXPECT_EQ(Run({"OUTP:STAT?"}), "0");
}

TEST_F(HmpScpiTest, FuseTripShowsInTheQueries) {
  ASSERT_TRUE(inst_.SetLoad(1, 10.0));
  Run({"INST OUT1", "VOLT 12", "CURR 0.1", "FUSE:DEL 20", "FUSE:STAT ON", "OUTP:STAT ON"});
  EXPECT_EQ(Run({"MEAS:CURR?"}), "0.1000");
  EXPECT_EQ(Run({"MEAS:VOLT?"}), "1.000");
  now_ += 20;
  EXPECT_EQ(Run({"FUSE:TRIP?"}), "1");
  EXPECT_EQ(Run({"OUTP:STAT?"}), "0");
  EXPECT_EQ(Run({"MEAS:CURR?"}), "0.0000");
  ASSERT_TRUE(inst_.SetLoad(1, kOpenCircuit));
  EXPECT_EQ(Run({"OUTP:STAT ON", "FUSE:TRIP?"}), "0");
}

TEST_F(HmpScpiTest, ShortAndLongFormsInAnyCase) {
  const std::vector<std::vector<std::string>> same_effect = {
      {"INST OUT3", "VOLT 3.3", "OUTP ON"},
      {"INST OUTP3", "VOLT:LEV 3.3", "OUTP:STAT 1"},
      {"INSTrument:SELect OUTPut3", "SOURce:VOLTage:LEVel:IMMediate:AMPLitude 3.3",
       "OUTPut:STATe ON"},
      {"inst:nsel 3", "sour:volt:ampl +3.3", "outp:stat on"},
      {":INSTRUMENT:NSELECT 3", "  VOLTAGE   3.30E0  ", "OUTPUT\t1"},
  };
  for (const auto& lines : same_effect) {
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
  EXPECT_EQ(IdentityOf(*FindModel("HMP4030")).rfind("HAMEG,HMP4030,", 0), 0u);
}

TEST_F(HmpScpiTest, RejectedCommandsGetNoReplyAndChangeNothing) {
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

  const ScpiOutcome empty = ScpiExecute(inst_, "   ");
  EXPECT_FALSE(empty.reply.has_value());
  EXPECT_EQ(empty.error, "");
}

TEST(HmpScpiModelTest, Hmp4030HasNoFourthOutput) {
  Instrument inst(*FindModel("HMP4030"), [] { return int64_t{0}; });
  EXPECT_EQ(ScpiExecute(inst, "INST OUT3").error, "");
  EXPECT_NE(ScpiExecute(inst, "INST OUT4").error, "");
  EXPECT_NE(ScpiExecute(inst, "INST:NSEL 4").error, "");
  EXPECT_EQ(inst.selected(), 3);
}

TEST(HmpScpiFormatTest, FixedPointInTheCLocaleWhateverTheProcessLocale) {
  // A comma-decimal locale where the machine has one; the format must not follow it.
  for (const char* loc : {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, loc) != nullptr) break;
  }
  EXPECT_EQ(FormatFixed(12.5, 3), "12.500");
  EXPECT_EQ(FormatFixed(0.125, 4), "0.1250");
  EXPECT_EQ(FormatFixed(0.0, 3), "0.000");
  EXPECT_EQ(FormatFixed(32.05, 3), "32.050");
  Instrument inst(*FindModel("HMP4040"), [] { return int64_t{0}; });
  EXPECT_EQ(ScpiExecute(inst, "VOLT 1.5").error, "");
  EXPECT_DOUBLE_EQ(inst.State().voltage, 1.5);
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace hmpsim
