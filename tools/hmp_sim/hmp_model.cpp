/*
 * Simulates a supply without any timer: its state moves on only when a method is called. The
 * setters call Advance to bring every output up to the present, change one output and settle it
 * again at that same instant; the readers advance first and then read. ReadOutput derives volts
 * and amps from the settings and the load, and Settle uses them to decide whether the protection
 * or the fuse switches the output off.
 */
#include "hmp_sim/hmp_model.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/os_ascii.h"

namespace hmpsim {

namespace {

constexpr ModelSpec kModels[] = {
    {"HMP4030", 3},
    {"HMP4040", 4},
};

bool InRange(double v, double max) { return std::isfinite(v) && v >= 0.0 && v <= max; }

}  // namespace

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::span<const ModelSpec> Models() { return kModels; }

const ModelSpec* FindModel(std::string_view name) {
  for (const ModelSpec& m : kModels) {
    // The second form drops the first three letters, so "4040" finds HMP4040; a name in the table
    // needs at least three characters, or substr throws.
    if (os_EqualNoCase(name, m.name) || os_EqualNoCase(name, m.name.substr(3))) return &m;
  }
  return nullptr;
}

Reading ReadOutput(const OutputState& out) {
  if (!out.on) return {0.0, 0.0, false};
  // Handled before the multiplication below, because a limit of 0 A times infinity is not a
  // number.
  if (std::isinf(out.load_ohms)) return {out.voltage, 0.0, false};
  // The load would draw more than the limit: the supply holds the current
  // and the voltage sinks to what the load makes of it.
  if (out.voltage > out.current * out.load_ohms) {
    // With 12 V set, a 1 A limit and 5 ohms, 12 > 5, so the output gives 5 V at 1 A.
    return {out.current * out.load_ohms, out.current, true};
  }
  // With 24 ohms instead it gives 12 V at 0.5 A. A load of 0 ohms gets here only at 0 V, and the
  // test avoids 0/0.
  return {out.voltage, out.load_ohms > 0.0 ? out.voltage / out.load_ohms : 0.0, false};
}

Instrument::Instrument(const ModelSpec& model, Clock clock)
    : model_(model), clock_(std::move(clock)), outputs_(static_cast<size_t>(model.outputs)) {}

bool Instrument::Select(int output) {
  if (output < 1 || output > model_.outputs) return false;
  selected_ = output;
  return true;
}

int64_t Instrument::Advance() {
  const int64_t now = clock_();
  for (OutputState& out : outputs_) Settle(out, now);
  return now;
}

void Instrument::Settle(OutputState& out, int64_t now) {
  if (!out.on) {
    out.limiting_since.reset();
    return;
  }
  const Reading r = ReadOutput(out);
  // Compares the delivered voltage, not the set-point: a high set-point does not trip while
  // current limiting holds the output below the level.
  if (r.volts > out.protection) {
    out.on = false;
    out.protection_tripped = true;
    out.limiting_since.reset();
    return;
  }
  if (!(r.current_limited && out.fuse)) {
    out.limiting_since.reset();
    return;
  }
  if (!out.limiting_since) out.limiting_since = now;
  // A delay of 0 trips in the same call that first sees the limiting; with 100 ms and a start at
  // 1000, the first call at 1100 or later trips.
  if (now - *out.limiting_since >= out.fuse_delay_ms) {
    out.on = false;
    out.fuse_tripped = true;
    out.limiting_since.reset();
  }
}

bool Instrument::SetVoltage(double volts) {
  if (!InRange(volts, kLimits.max_voltage)) return false;
  // Must come before the change: a fuse already due has to trip under the old settings, since the
  // new ones might end the limiting and clear limiting_since.
  const int64_t now = Advance();
  Sel().voltage = volts;
  Settle(Sel(), now);
  return true;
}

bool Instrument::SetCurrent(double amps) {
  if (!InRange(amps, kLimits.max_current)) return false;
  const int64_t now = Advance();
  Sel().current = amps;
  Settle(Sel(), now);
  return true;
}

bool Instrument::SetProtection(double volts) {
  if (!InRange(volts, kLimits.max_protection)) return false;
  const int64_t now = Advance();
  Sel().protection = volts;
  Settle(Sel(), now);
  return true;
}

bool Instrument::SetFuseDelay(double ms) {
  if (!InRange(ms, kLimits.max_fuse_delay_ms)) return false;
  const int64_t now = Advance();
  // The range check above keeps the rounded value within int; 99.6 becomes 100.
  Sel().fuse_delay_ms = static_cast<int>(std::lround(ms));
  Settle(Sel(), now);
  return true;
}

void Instrument::SetOutput(bool on) {
  const int64_t now = Advance();
  OutputState& out = Sel();
  if (on) {
    // Switching on is how the front panel resets a tripped fuse or
    // protection; the trip comes back at once if its cause is still there.
    out.fuse_tripped = false;
    out.protection_tripped = false;
  }
  out.on = on;
  Settle(out, now);
}

void Instrument::SetFuse(bool on) {
  const int64_t now = Advance();
  Sel().fuse = on;
  Settle(Sel(), now);
}

bool Instrument::SetLoad(int output, double ohms) {
  if (output < 1 || output > model_.outputs) return false;
  if (std::isnan(ohms) || ohms < 0.0) return false;
  const int64_t now = Advance();
  OutputState& out = outputs_[static_cast<size_t>(output - 1)];
  out.load_ohms = ohms;
  Settle(out, now);
  return true;
}

Reading Instrument::Measure() {
  Advance();
  return ReadOutput(Sel());
}

const OutputState& Instrument::State() {
  Advance();
  return Sel();
}

const OutputState* Instrument::StateOf(int output) {
  if (output < 1 || output > model_.outputs) return nullptr;
  Advance();
  return &outputs_[static_cast<size_t>(output - 1)];
}

void Instrument::QueueError(std::string_view error) {
  if (errors_.size() < kErrorQueueSize) {
    // The 17th error replaces the 16th with the overflow entry, and further ones are lost until
    // NextError makes room.
    errors_.emplace_back(error);
  } else if (errors_.back() != kQueueOverflow) {
    errors_.back() = kQueueOverflow;
  }
}

std::string Instrument::NextError() {
  if (errors_.empty()) return std::string(kNoError);
  std::string e = std::move(errors_.front());
  errors_.pop_front();
  return e;
}

}  // namespace hmpsim
