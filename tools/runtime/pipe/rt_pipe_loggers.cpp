// The loggers of the site: counted, named and listed, switched off and on
// (the flag in qv_loggers follows), and commanded.
#include <string_view>

#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "runtime/pipe/rt_pipe_handlers.h"

namespace {

void set_logger_enabled(const std::string& name, bool enabled) {
  const int index = db_FindLogger(name.c_str());
  if (index <= 0) return;
  LoggerRecord* rec = db_GetLogger(static_cast<uint32_t>(index - 1));
  void* seg = shm_FindView(kDbLoggerSegment);
  if (rec != nullptr && seg != nullptr && shm_Lock(seg) == 0) {
    rec->enabled = enabled ? 1 : 0;
    shm_Unlock(seg);
  }
}

}  // namespace

std::string rt_PipeCountLoggers(RtPipeModel& m, const RtPipeRequest& r) {
  if (!r.args.empty()) return rtpipe::Failure(rtpipe::kBadArgument);
  return std::to_string(m.loggers.size());
}

std::string rt_PipeLoggerName(RtPipeModel& m, const RtPipeRequest& r) {
  long n = 0;
  if (r.args.size() != 1 || !rtpipe::NumberOf(r.args[0], -1000000, 1000000, &n))
    return rtpipe::Failure(rtpipe::kBadArgument);
  if (n < 1 || static_cast<size_t>(n) > m.loggers.size()) return "0";
  return "1," + m.loggers[static_cast<size_t>(n - 1)].name;
}

// A record: name, active flag, two numbers the runtime keeps at 0, the
// logger's number and its type.
std::string rt_PipeLoggerTable(RtPipeModel& m, const RtPipeRequest& r) {
  const std::string selector = rtpipe::SelectorOf(r);
  std::vector<size_t> picked;
  const auto matches = [&](size_t i) { return rtpipe::Same(m.loggers[i].name, selector); };
  if (!rtpipe::Select(selector, m.loggers.size(), matches, &picked))
    return rtpipe::Failure(rtpipe::kBadArgument);
  return rtpipe::ListReply(picked, [&](size_t i) {
    const RtPipeLogger& l = m.loggers[i];
    return l.name + "," + (l.active ? "1" : "0") + ",0,0," + std::to_string(l.number) + "," +
           l.type;
  });
}

// DL,<logger>,<user> and EL,<logger>,<user>.
std::string rt_PipeSwitchLogger(RtPipeModel& m, const RtPipeRequest& r) {
  if (r.args.size() != 2) return rtpipe::Failure(rtpipe::kBadArgument);
  RtPipeLogger* l = rtpipe::FindNamed(m.loggers, r.args[0]);
  if (l == nullptr) return rtpipe::Failure(rtpipe::kNotFound);
  l->active = r.command == "EL";
  set_logger_enabled(l->name, l->active);
  return "0";
}

// CL,<logger>,<F|S|n>: acknowledged for a known logger; the runtime gives
// the codes no meaning here.
std::string rt_PipeCommandLogger(RtPipeModel& m, const RtPipeRequest& r) {
  if (r.args.size() != 2) return rtpipe::Failure(rtpipe::kBadArgument);
  long code = 0;
  const bool letter = r.args[1] == "F" || r.args[1] == "S";
  if (!letter && !rtpipe::NumberOf(r.args[1], 256, 0x7FFFFFFF, &code))
    return rtpipe::Failure(rtpipe::kBadArgument);
  if (rtpipe::FindNamed(m.loggers, r.args[0]) == nullptr) return rtpipe::Failure(rtpipe::kNotFound);
  return "0";
}

// RL,<logger> and YL, ML, XL,<logger>,<text>: acknowledged for a known
// logger; the runtime gives them no meaning here.
std::string rt_PipeLoggerRequest(RtPipeModel& m, const RtPipeRequest& r) {
  const size_t args = r.command == "RL" ? 1 : 2;
  if (r.args.size() != args) return rtpipe::Failure(rtpipe::kBadArgument);
  if (rtpipe::FindNamed(m.loggers, r.args[0]) == nullptr) return rtpipe::Failure(rtpipe::kNotFound);
  return "0";
}
