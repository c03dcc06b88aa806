// The handlers of vtx-runtime's pipe commands and what they share. A
// handler answers one request from the model (and the shared memory it
// stands for) with the reply's bytes. Each group of commands lives in its
// own source file; the table in rt_pipe_dispatch.cpp maps each two-letter
// command to its handler, one line per command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/pipe/rt_pipe_answers.h"

using RtPipeHandler = std::string (*)(RtPipeModel& model, const RtPipeRequest& request);

struct RtPipeCommand {
  const char* command;  // two letters
  RtPipeHandler handler;
};

// The handler of a command, or NULL for one no client sends.
RtPipeHandler rt_FindPipeHandler(const std::string& command);

// Processors (rt_pipe_processors.cpp): QP IP TP CP DP EP.
std::string rt_PipeProcessors(RtPipeModel& model, const RtPipeRequest& request);
// Devices (rt_pipe_devices.cpp): QE IE TE CE DE EE SE.
std::string rt_PipeDevices(RtPipeModel& model, const RtPipeRequest& request);
// Values (rt_pipe_values.cpp): RV FV SV CV TC.
std::string rt_PipeValues(RtPipeModel& model, const RtPipeRequest& request);
// Loggers (rt_pipe_loggers.cpp).
std::string rt_PipeCountLoggers(RtPipeModel& model, const RtPipeRequest& request);   // QL
std::string rt_PipeLoggerName(RtPipeModel& model, const RtPipeRequest& request);     // NL
std::string rt_PipeLoggerTable(RtPipeModel& model, const RtPipeRequest& request);    // TL
std::string rt_PipeSwitchLogger(RtPipeModel& model, const RtPipeRequest& request);   // DL EL
std::string rt_PipeCommandLogger(RtPipeModel& model, const RtPipeRequest& request);  // CL
std::string rt_PipeLoggerRequest(RtPipeModel& model, const RtPipeRequest& request);  // RL YL ML XL

namespace rtpipe {

inline constexpr int32_t kNotFound = 2;      // ERROR_FILE_NOT_FOUND: no such object
inline constexpr int32_t kBadArgument = 87;  // ERROR_INVALID_PARAMETER
inline constexpr int32_t kNotModelled = 50;  // ERROR_NOT_SUPPORTED

// "-1,<code>" (87 for a code of 0).
std::string Failure(int32_t code);

// A whole decimal number in [min, max].
bool NumberOf(const std::string& text, long min, long max, long* out);

// Equal ignoring ASCII case.
bool Same(const std::string& a, const std::string& b);

// The positions a selector picks from n records: "*,<n>" the first n, "<k>"
// the k-th, anything else the first whose name `matches`; false when the
// selector is malformed.
template <typename Match>
bool Select(const std::string& selector, size_t n, Match matches, std::vector<size_t>* out) {
  out->clear();
  long v = 0;
  if (selector.rfind("*,", 0) == 0) {
    if (!NumberOf(selector.substr(2), -1000000, 1000000, &v)) return false;
    for (size_t i = 0; i < n && static_cast<long>(i) < v; ++i) out->push_back(i);
    return true;
  }
  if (!selector.empty() && selector[0] >= '0' && selector[0] <= '9') {
    if (!NumberOf(selector, 0, 1000000, &v)) return false;
    if (v >= 1 && static_cast<size_t>(v) <= n) out->push_back(static_cast<size_t>(v - 1));
    return true;
  }
  for (size_t i = 0; i < n; ++i)
    if (matches(i)) {
      out->push_back(i);
      break;
    }
  return true;
}

// "<count>,<record>;<record>..."; the records come from `record(i)`.
template <typename Record>
std::string ListReply(const std::vector<size_t>& picked, Record record) {
  std::string reply = std::to_string(picked.size());
  if (picked.empty()) return reply;
  reply += ",";
  for (size_t i = 0; i < picked.size(); ++i) reply += (i ? ";" : "") + record(picked[i]);
  return reply;
}

// The first item whose name equals `name` ignoring case, or NULL.
template <typename Item>
Item* FindNamed(std::vector<Item>& items, const std::string& name) {
  for (Item& item : items)
    if (Same(item.name, name)) return &item;
  return nullptr;
}

// The selector of a listing: the request's arguments joined back ("*,3").
std::string SelectorOf(const RtPipeRequest& request);

// "<code>:<count>", or "" for no table.
std::string RangeText(const std::string& code, int count);

}  // namespace rtpipe
