/*
 * Judges what a running scanner published against what the simulated supply held. Sampler's thread
 * copies the value tables while a test changes set-points and switches through WriteSetPoint and
 * WriteSwitch; those writes and the sampling go through Locked, so neither sees the other's
 * half-done work. Once Stop has returned the samples, WrongValues looks up the supply states
 * around each sample's time and reports good values that none of them bears out.
 * QueriesWithoutSelection works on the log text alone and needs no samples.
 */
#include "published_truth.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string_view>
#include <system_error>

#include "database/shm_segment.h"
#include "zorpa_sc/scanner_fixture.h"

namespace truthtest {

namespace {

using scantest::kAI;
using scantest::kAO;
using scantest::kDI;
using scantest::kDO;

// The index is the kind used throughout: it subscripts the arrays of Snapshot and picks the vector
// in Records. The order matters, as WrongValues takes kinds from 2 up as outputs and odd kinds as
// digital.
constexpr const char* kCodes[4] = {kAI, kDI, kAO, kDO};
constexpr const char* kKindNames[4] = {"AI", "DI", "AO", "DO"};

const std::vector<ChannelConfig>& Records(const Layout& layout, int kind) {
  switch (kind) {
    case 0: return layout.ai;
    case 1: return layout.di;
    case 2: return layout.ao;
    default: return layout.dout;
  }
}

// Enabled and assigned: what the scanner serves.
bool Served(const ChannelConfig& c, int* type, int* output) {
  uint32_t flags = 0;
  std::memcpy(&flags, c.bytes + kChanFlagsOffset, sizeof flags);
  const size_t hw = (c.bytes[24] & 1) != 0 ? kChanDigitalHwOffset : kChanAnalogHwOffset;
  *type = c.bytes[hw];
  *output = static_cast<int8_t>(c.bytes[hw + 1]);
  // The analog mask is applied to digital records too, so the enable flag must be the same bit in
  // both. An output below 1 means the channel is not assigned.
  return (flags & analog_flag::kEnable) != 0 && *output >= 1;
}

// Under the table's lock.
template <typename F>
void Locked(const char* code, F f) {
  void* segment = db_GetDataSegment(code);
  DbValueTableView view{};
  // Without a valid table f is not called and the caller is not told: a write is dropped, and a
  // sample keeps empty vectors for that kind, which WrongValues passes over.
  if (segment == nullptr || db_CheckValueTable(segment, &view) != 0) return;
  shm_Lock(segment);
  f(view);
  shm_Unlock(segment);
}

// A set-point as the supply holds it once the scanner has sent it: the
// value with six decimals.
double AsSent(float value) {
  // Comparing the widened float directly would fail: 2.661f as a double is not quite 2.661.
  // Written as "2.661000" and parsed again, it gives the same double as the decimal text does.
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(value),
                                       std::chars_format::fixed, 6);
  double sent = 0;
  if (ec == std::errc()) std::from_chars(text, end, sent);
  return sent;
}

float ReplyValue(const std::string& text) {
  float v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)end;
  // Text that does not parse becomes a value no plausible reading equals, so it cannot vouch for a
  // published 0.
  return ec == std::errc() ? v : -1e30f;
}

// Whether output `o` of `s` holds what channel (kind, type) was published
// with: a value, or for digital kinds the state bit of the word.
bool Holds(const simtest::SimState& s, int kind, int type, int output, uint32_t word, float value) {
  // A channel on an output the state does not have counts as not held, and so is reported.
  if (output < 1 || static_cast<size_t>(output) > s.outputs.size()) return false;
  const simtest::SimOutput& o = s.outputs[static_cast<size_t>(output - 1)];
  const bool state = (word & kStatusState) != 0;
  switch (kind) {
    case 0:
      switch (type) {
        case kHwVoltage: return ReplyValue(o.measured_volts) == value;
        case kHwCurrent: return ReplyValue(o.measured_amps) == value;
        case kHwVoltageProtection: return static_cast<float>(o.protection) == value;
        default: return static_cast<float>(o.fuse_delay_ms) == value;
      }
    case 2:
      switch (type) {
        case kHwVoltage: return o.volts == AsSent(value);
        case kHwCurrent: return o.amps == AsSent(value);
        case kHwVoltageProtection: return o.protection == AsSent(value);
        default: return o.fuse_delay_ms == std::lround(AsSent(value));
      }
    default:
      switch (type) {
        case kHwOutputStatus: return o.on == state;
        case kHwFuseActivation: return o.fuse == state;
        default: return o.fuse_tripped == state;
      }
  }
}

// The states in force at some moment of [from, to]: the last one at or
// before `from` and those after it up to `to`.
std::vector<const simtest::SimState*> InForce(const std::vector<simtest::SimState>& states,
                                              int64_t from, int64_t to) {
  // Needs the states in ascending time. With states at 100, 200 and 300 and the span 250 to 300,
  // the search lands on 300 and steps back to 200, which was still in force at 250; both are
  // returned. A span that ends before the first state gives nothing.
  auto at = std::upper_bound(states.begin(), states.end(), from,
                             [](int64_t ms, const simtest::SimState& s) { return ms < s.ms; });
  if (at != states.begin()) --at;
  std::vector<const simtest::SimState*> out;
  for (; at != states.end() && at->ms <= to; ++at) out.push_back(&*at);
  return out;
}

}  // namespace

Layout ThreeOutputs() {
  using scantest::Channel;
  Layout l;
  // A record's place in its vector is its channel number, so set-point and switch channels 0 to 2
  // belong to outputs 1 to 3.
  for (int8_t out = 1; out <= 3; ++out) {
    l.ai.push_back(Channel(kChanTypeAI, kHwVoltage, out, analog_flag::kEnable));
    l.ao.push_back(Channel(kChanTypeAO, kHwVoltage, out, analog_flag::kEnable));
    l.dout.push_back(Channel(kChanTypeDO, kHwOutputStatus, out, digital_flag::kEnable));
  }
  l.ai.push_back(Channel(kChanTypeAI, kHwCurrent, 1, analog_flag::kEnable));
  l.di.push_back(Channel(kChanTypeDI, kHwOutputStatus, 3, digital_flag::kEnable));
  l.di.push_back(Channel(kChanTypeDI, kHwOutputStatus, 2,
                         digital_flag::kEnable | digital_flag::kAlarmEnable |
                             digital_flag::kAlarmState));
  l.di.push_back(Channel(kChanTypeDI, kHwOutputStatus, 1,
                         digital_flag::kEnable | digital_flag::kAlarmEnable));
  return l;
}

Sampler::Sampler() {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      Snapshot s;
      for (int kind = 0; kind < 4; ++kind) {
        Locked(kCodes[kind], [&](const DbValueTableView& v) {
          s.status[kind].assign(v.status, v.status + v.channel_count);
          s.values[kind].assign(v.values, v.values + v.channel_count);
          // Taken while the lock is held, so that the time belongs to the values just copied.
          s.ms[kind] = simtest::NowMs();
        });
      }
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        samples_.push_back(std::move(s));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
}

// A std::thread destroyed while joinable ends the program, so a test that leaves early still has
// to join here.
Sampler::~Sampler() { Stop(); }

std::vector<Snapshot> Sampler::Stop() {
  stop_.store(true);
  // The check lets the destructor call Stop again after a test has done so.
  if (thread_.joinable()) thread_.join();
  const std::lock_guard<std::mutex> hold(mutex_);
  return samples_;
}

void WriteSetPoint(uint32_t channel, float value) {
  Locked(kAO, [&](const DbValueTableView& v) {
    if (channel >= v.channel_count) return;
    v.values[channel] = value;
    v.status[channel] |= kStatusBad;
  });
}

void WriteSwitch(uint32_t channel, bool on) {
  Locked(kDO, [&](const DbValueTableView& v) {
    if (channel >= v.channel_count) return;
    // The old state bit is cleared before the new one is set; the other bits of the word stay as
    // they were.
    v.status[channel] = (v.status[channel] & ~kStatusState) | (on ? kStatusState : 0) | kStatusBad;
  });
}

std::vector<std::string> WrongValues(const Layout& layout, const std::vector<Snapshot>& samples,
                                     const std::vector<simtest::SimState>& states, int window_ms,
                                     int64_t since_ms, size_t limit) {
  std::vector<std::string> wrong;
  for (const Snapshot& s : samples) {
    for (int kind = 0; kind < 4; ++kind) {
      const std::vector<ChannelConfig>& records = Records(layout, kind);
      for (size_t i = 0; i < records.size() && i < s.status[kind].size(); ++i) {
        int type = 0, output = 0;
        const uint32_t word = s.status[kind][i];
        if (!Served(records[i], &type, &output) || (word & kStatusBad) != 0) continue;
        const float value = s.values[kind][i];
        // Outputs: as the supply held them then (give or take the clock's
        // millisecond); readings: at some time of the window.
        const bool output_kind = kind >= 2;
        const int64_t at = s.ms[kind];
        // With a look at 10000, a window of 4000 and since_ms 7500, a reading is judged from 7500
        // to 10001, an output from 9999 to 10001. One matching state is enough.
        const int64_t from = output_kind ? at - 1 : std::max(at - window_ms, since_ms);
        bool held = false;
        for (const simtest::SimState* state : InForce(states, from, at + 1))
          held = held || Holds(*state, kind, type, output, word, value);
        if (held) continue;
        std::ostringstream what;
        what << "at " << at << " ms " << kKindNames[kind] << " channel " << i << " (output "
             << output << ", type " << type << ") good with "
             << ((kind & 1) != 0 ? std::to_string(word & kStatusState) : std::to_string(value));
        wrong.push_back(what.str());
        if (wrong.size() >= limit) return wrong;
      }
    }
  }
  return wrong;
}

std::vector<std::string> QueriesWithoutSelection(const std::string& log, size_t limit) {
  std::vector<std::string> found;
  std::istringstream in(log);
  std::string line;
  // Starts false, so a query ahead of the first selection is reported as well.
  bool selected = false;
  while (std::getline(in, line) && found.size() < limit) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    // What follows the first space is the event; the text before it is ignored.
    const std::string_view event = std::string_view(line).substr(sp + 1);
    if (event.rfind("CONN open", 0) == 0 || event == "RX *IDN?" ||
        event.rfind("FAULT dropout", 0) == 0) {
      selected = false;
      continue;
    }
    if (event.rfind("RX ", 0) != 0) continue;
    const std::string_view text = event.substr(3);
    if (text.rfind("INST ", 0) == 0) {
      selected = true;
      continue;
    }
    // Lines starting with SYST: or * need no selected output. Anything else does, settings
    // included: "RX VOLT 40.000000" straight after "CONN open" is reported, and so is each such
    // line until the next INST.
    const bool own = text.rfind("SYST:", 0) == 0 || text.rfind("*", 0) == 0;
    if (!own && !selected) found.push_back(line);
  }
  return found;
}

}  // namespace truthtest
