// The instrument model with a clock the test steps: regulation into a
// resistive load, fuse and over-voltage protection trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hmp_sim/hmp_model.h"

namespace hmpsim {
namespace {

// Runs the instrument model on a clock that moves only when a test adds to now_, so trips can be
// checked to the millisecond. A test sets voltage, current limit, load, fuse and protection, then
// looks at State() or Measure(), where a trip that has fallen due shows. Settings go to the
// selected output, which is output 1 at the start, while SetLoad and StateOf take an output
// number. ReadOutput and FindModel are also tested on their own, without an instrument.
class HmpModelTest : public ::testing::Test {
 protected:
  // Declared before inst_, whose clock reads it, because members are initialised in this order.
  int64_t now_ = 5000;
  Instrument inst_{*FindModel("HMP4040"), [this] { return now_; }};

  // Output 1 at 12 V into 10 ohm with a 0.1 A limit: the load wants 1.2 A.
  void Limiting(int fuse_delay_ms) {
    ASSERT_TRUE(inst_.SetVoltage(12.0));
    ASSERT_TRUE(inst_.SetCurrent(0.1));
    ASSERT_TRUE(inst_.SetLoad(1, 10.0));
    ASSERT_TRUE(inst_.SetFuseDelay(fuse_delay_ms));
    // The fuse is armed before the output goes on, so the limiting and the fuse delay both start
    // at the current now_.
    inst_.SetFuse(true);
    inst_.SetOutput(true);
  }
};

// Case does not matter and the letters may be left out. An unknown or empty name gives null, so a
// result must be checked before it is used.
TEST(HmpModelSpecTest, ModelsDifferInOutputCount) {
  ASSERT_NE(FindModel("HMP4030"), nullptr);
  EXPECT_EQ(FindModel("hmp4030")->outputs, 3);
  EXPECT_EQ(FindModel("4040")->outputs, 4);
  EXPECT_EQ(FindModel("HMP4050"), nullptr);
  EXPECT_EQ(FindModel(""), nullptr);
}

TEST(HmpReadOutputTest, ConstantVoltageOrConstantCurrent) {
  const double open = kOpenCircuit;
  // The load wants volts / ohms. Up to the limit it gets the set voltage; above it the current is
  // held and the voltage is amps * ohms, as in 0.1 * 10 = 1 V. The row at the limit uses values
  // that divide exactly, 12.5 / 100 = 0.125, so rounding cannot tip it over. Zero volts into zero
  // ohms must not come out as 0 / 0.
  struct Case {
    bool on;
    double volts, amps, ohms;
    double want_volts, want_amps;
    bool limited;
  } cases[] = {
      {true, 12.5, 1.0, open, 12.5, 0.0, false},       // no load
      {true, 12.5, 1.0, 100.0, 12.5, 0.125, false},    // draws less than the limit
      {true, 12.5, 0.125, 100.0, 12.5, 0.125, false},  // exactly at the limit
      {true, 12.5, 0.1, 10.0, 1.0, 0.1, true},         // would draw 1.25 A
      {true, 5.0, 2.0, 0.0, 0.0, 2.0, true},           // short circuit
      {true, 0.0, 2.0, 0.0, 0.0, 0.0, false},          // nothing to drive
      {false, 12.5, 1.0, 100.0, 0.0, 0.0, false},      // output off
  };
  for (const Case& c : cases) {
    OutputState s;
    s.on = c.on;
    s.voltage = c.volts;
    s.current = c.amps;
    s.load_ohms = c.ohms;
    const Reading r = ReadOutput(s);
    SCOPED_TRACE(testing::Message() << c.volts << " V " << c.amps << " A " << c.ohms << " ohm");
    EXPECT_DOUBLE_EQ(r.volts, c.want_volts);
    EXPECT_DOUBLE_EQ(r.amps, c.want_amps);
    EXPECT_EQ(r.current_limited, c.limited);
  }
}

TEST_F(HmpModelTest, FuseTripsWhenTheDelayHasRunOut) {
  Limiting(50);
  now_ += 49;
  EXPECT_TRUE(inst_.State().on);
  EXPECT_DOUBLE_EQ(inst_.Measure().amps, 0.1);
  // Limiting began at 5000 and it is now 5050: reaching the delay is enough, it need not be
  // exceeded.
  now_ += 1;
  const OutputState& s = inst_.State();
  EXPECT_FALSE(s.on);
  EXPECT_TRUE(s.fuse_tripped);
  EXPECT_FALSE(s.protection_tripped);
  EXPECT_DOUBLE_EQ(inst_.Measure().amps, 0.0);
  EXPECT_DOUBLE_EQ(inst_.Measure().volts, 0.0);
}

TEST_F(HmpModelTest, FuseWithoutDelayTripsAtOnce) {
  Limiting(0);
  EXPECT_TRUE(inst_.State().fuse_tripped);
  EXPECT_FALSE(inst_.State().on);
}

TEST_F(HmpModelTest, FuseOffNeverTrips) {
  Limiting(0);
  // The fuse has already tripped with its zero delay, so the output must be switched on again once
  // the fuse is off.
  inst_.SetFuse(false);
  inst_.SetOutput(true);
  now_ += 100000;
  EXPECT_TRUE(inst_.State().on);
  EXPECT_FALSE(inst_.State().fuse_tripped);
  EXPECT_DOUBLE_EQ(inst_.Measure().amps, 0.1);
}

TEST_F(HmpModelTest, FuseDelayCountsOneUnbrokenStretchOfLimiting) {
  Limiting(50);
  now_ += 40;
  // 12 V / 1000 ohm is under the 0.1 A limit, which ends the first stretch after 40 ms.
  ASSERT_TRUE(inst_.SetLoad(1, 1000.0));  // 12 mA: regulating again
  now_ += 100;
  ASSERT_TRUE(inst_.SetLoad(1, 10.0));
  now_ += 40;
  // Two stretches of 40 ms make 80, more than the delay, so a fuse that added them up would have
  // tripped by now.
  EXPECT_FALSE(inst_.State().fuse_tripped);
  now_ += 10;
  EXPECT_TRUE(inst_.State().fuse_tripped);
}

TEST_F(HmpModelTest, TripThatFellDueBeforeAChangeIsNotUndoneByIt) {
  Limiting(50);
  now_ += 100;  // nobody looked while the delay ran out
  // The trip fell due 50 ms ago and must be settled before the new load counts. Otherwise the open
  // circuit would end the limiting and the trip would be lost.
  ASSERT_TRUE(inst_.SetLoad(1, kOpenCircuit));
  EXPECT_TRUE(inst_.State().fuse_tripped);
  EXPECT_FALSE(inst_.State().on);
}

TEST_F(HmpModelTest, ProtectionTripsAboveItsLevelOnly) {
  ASSERT_TRUE(inst_.SetProtection(12.0));
  ASSERT_TRUE(inst_.SetVoltage(12.0));
  inst_.SetOutput(true);
  EXPECT_TRUE(inst_.State().on);  // at the level, not above it

  // Raising the voltage on a live output is enough to trip it; no switching is needed.
  ASSERT_TRUE(inst_.SetVoltage(12.5));
  EXPECT_FALSE(inst_.State().on);
  EXPECT_TRUE(inst_.State().protection_tripped);

  // Still above it: switching on trips again at once.
  inst_.SetOutput(true);
  EXPECT_TRUE(inst_.State().protection_tripped);
  EXPECT_FALSE(inst_.State().on);
}

TEST_F(HmpModelTest, ProtectionWatchesTheOutputVoltageNotTheSetPoint) {
  // Used for its settings only. The fuse trips at once, so it is turned off and the output
  // switched on again below.
  Limiting(0);
  inst_.SetFuse(false);
  ASSERT_TRUE(inst_.SetProtection(5.0));  // set 12 V, but 1 V across the load
  inst_.SetOutput(true);
  EXPECT_TRUE(inst_.State().on);
  // Without a load the output rises from 1 V to the full 12 V, above the 5 V level.
  ASSERT_TRUE(inst_.SetLoad(1, kOpenCircuit));
  EXPECT_TRUE(inst_.State().protection_tripped);
}

TEST_F(HmpModelTest, SwitchingOnClearsTrips) {
  Limiting(0);
  ASSERT_TRUE(inst_.State().fuse_tripped);
  // The load goes first, or the fuse, having no delay, would trip again on switching on.
  ASSERT_TRUE(inst_.SetLoad(1, kOpenCircuit));
  inst_.SetOutput(false);  // off leaves a trip as it is
  EXPECT_TRUE(inst_.State().fuse_tripped);
  inst_.SetOutput(true);
  EXPECT_TRUE(inst_.State().on);
  EXPECT_FALSE(inst_.State().fuse_tripped);

  ASSERT_TRUE(inst_.SetProtection(10.0));
  ASSERT_TRUE(inst_.State().protection_tripped);
  // Raising the level above 12 V removes the cause but not the trip, which stays until the output
  // is switched on.
  ASSERT_TRUE(inst_.SetProtection(20.0));
  EXPECT_TRUE(inst_.State().protection_tripped);
  inst_.SetOutput(true);
  EXPECT_TRUE(inst_.State().on);
  EXPECT_FALSE(inst_.State().protection_tripped);
  EXPECT_DOUBLE_EQ(inst_.Measure().volts, 12.0);
}

TEST_F(HmpModelTest, OutputsAreIndependent) {
  ASSERT_TRUE(inst_.Select(2));
  ASSERT_TRUE(inst_.SetVoltage(5.0));
  inst_.SetOutput(true);
  ASSERT_TRUE(inst_.Select(1));
  EXPECT_FALSE(inst_.State().on);
  EXPECT_DOUBLE_EQ(inst_.StateOf(2)->voltage, 5.0);
  EXPECT_DOUBLE_EQ(inst_.StateOf(1)->voltage, 0.0);
  EXPECT_EQ(inst_.StateOf(5), nullptr);
}

TEST_F(HmpModelTest, OutOfRangeSettingsChangeNothing) {
  // A value other than the starting one, so a refused setting that fell back to the start would
  // show.
  ASSERT_TRUE(inst_.SetVoltage(3.0));
  // NaN compares false with everything, so a check that only asks whether a value is too low or
  // too high would let it in.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {-0.001, 32.06, nan, inf}) EXPECT_FALSE(inst_.SetVoltage(v)) << v;
  for (double a : {-1.0, 10.01, nan}) EXPECT_FALSE(inst_.SetCurrent(a)) << a;
  for (double p : {-1.0, 33.01, inf}) EXPECT_FALSE(inst_.SetProtection(p)) << p;
  for (double d : {-1.0, 250.5, nan}) EXPECT_FALSE(inst_.SetFuseDelay(d)) << d;
  EXPECT_FALSE(inst_.SetLoad(1, -1.0));
  EXPECT_FALSE(inst_.SetLoad(1, nan));
  EXPECT_FALSE(inst_.SetLoad(5, 10.0));
  EXPECT_FALSE(inst_.SetLoad(0, 10.0));
  const OutputState& s = inst_.State();
  EXPECT_DOUBLE_EQ(s.voltage, 3.0);
  // From here on the values are those a new instrument starts with, as none of the settings above
  // was accepted.
  EXPECT_DOUBLE_EQ(s.current, 0.1);
  EXPECT_DOUBLE_EQ(s.protection, 32.5);
  EXPECT_EQ(s.fuse_delay_ms, 0);
  EXPECT_TRUE(std::isinf(s.load_ohms));

  // Fractions round to the nearest millisecond; cutting them off would give 49.
  EXPECT_TRUE(inst_.SetFuseDelay(49.6));
  EXPECT_EQ(inst_.State().fuse_delay_ms, 50);
}

// Outputs are numbered from 1. The refused selections of 4 and 0 leave output 3 selected.
TEST(HmpModelSelectTest, OnlyOutputsTheModelHas) {
  Instrument inst(*FindModel("HMP4030"), [] { return int64_t{0}; });
  EXPECT_TRUE(inst.Select(3));
  EXPECT_FALSE(inst.Select(4));
  EXPECT_FALSE(inst.Select(0));
  EXPECT_EQ(inst.selected(), 3);
}

}  // namespace
}  // namespace hmpsim
