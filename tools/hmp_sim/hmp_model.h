// The simulated power supply: per-output settings, a resistive load on each
// output, and the electronic fuse and over-voltage protection that act on
// what the load draws. Time comes from a clock function so tests can step it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hmpsim {

// Milliseconds of a steady clock.
using Clock = std::function<int64_t()>;
int64_t SteadyMs();

// The models differ only in their number of outputs.
struct ModelSpec {
  std::string_view name;
  int outputs;
};
std::span<const ModelSpec> Models();
// "HMP4040" or "4040", any case; nullptr when unknown.
const ModelSpec* FindModel(std::string_view name);

// Setting ranges of one output, as the front panel allows them.
struct Limits {
  double max_voltage;
  double max_current;
  double max_protection;
  int max_fuse_delay_ms;
};
inline constexpr Limits kLimits{32.05, 10.0, 33.0, 250};

// Errors the instrument keeps for SYSTem:ERRor?; when it is full the
// latest entry becomes the overflow error, as SCPI has it.
inline constexpr size_t kErrorQueueSize = 16;
inline constexpr std::string_view kNoError = "0,\"No error\"";
inline constexpr std::string_view kQueueOverflow = "-350,\"Queue overflow\"";
// A line the instrument did not understand (or that came in damaged).
inline constexpr std::string_view kUndefinedHeader = "-113,\"Undefined header\"";

inline constexpr double kOpenCircuit = std::numeric_limits<double>::infinity();

struct OutputState {
  double voltage = 0.0;      // set-point, V
  double current = 0.1;      // limit, A
  double protection = 32.5;  // over-voltage protection level, V
  int fuse_delay_ms = 0;
  bool on = false;
  bool fuse = false;
  bool fuse_tripped = false;
  bool protection_tripped = false;
  double load_ohms = kOpenCircuit;
  // Start of the present stretch of current limiting with the fuse armed.
  std::optional<int64_t> limiting_since;
};

struct Reading {
  double volts;
  double amps;
  bool current_limited;
};

// What the output delivers into its load now, from its settings alone.
Reading ReadOutput(const OutputState& out);

class Instrument {
 public:
  Instrument(const ModelSpec& model, Clock clock);

  const ModelSpec& model() const { return model_; }
  int selected() const { return selected_; }
  bool mixed_mode() const { return mixed_; }

  // false when the model has no such output; the selection stays.
  bool Select(int output);
  void SetMixedMode() { mixed_ = true; }

  // Settings of the selected output; false when out of range, and then
  // nothing changes.
  bool SetVoltage(double volts);
  bool SetCurrent(double amps);
  bool SetProtection(double volts);
  bool SetFuseDelay(double ms);
  void SetOutput(bool on);
  void SetFuse(bool on);

  // Load of output n (1-based): ohms >= 0, or kOpenCircuit.
  bool SetLoad(int output, double ohms);

  // The selected output as it is now (trips that fell due are applied).
  Reading Measure();
  const OutputState& State();
  // Any output (1-based); nullptr when the model has none such.
  const OutputState* StateOf(int output);

  // error: "<code>,\"<text>\"". NextError takes the oldest, kNoError when
  // there is none.
  void QueueError(std::string_view error);
  std::string NextError();
  // *CLS: the queue is emptied.
  void ClearErrors() { errors_.clear(); }
  size_t queued_errors() const { return errors_.size(); }

 private:
  OutputState& Sel() { return outputs_[static_cast<size_t>(selected_ - 1)]; }
  // Brings every output up to now before anything is read or changed, so a
  // fuse trips at the moment its delay ran out, not at the next look.
  int64_t Advance();
  void Settle(OutputState& out, int64_t now);

  const ModelSpec& model_;
  Clock clock_;
  std::vector<OutputState> outputs_;
  int selected_ = 1;
  bool mixed_ = false;
  std::deque<std::string> errors_;
};

}  // namespace hmpsim
