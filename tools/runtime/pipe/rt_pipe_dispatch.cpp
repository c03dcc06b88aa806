#include <cstring>

#include "runtime/pipe/rt_pipe_handlers.h"

namespace {

// Every command the client sends; another is answered "-1,50".
constexpr RtPipeCommand kCommands[] = {
    {"QP", rt_PipeProcessors},   {"IP", rt_PipeProcessors},   {"TP", rt_PipeProcessors},
    {"CP", rt_PipeProcessors},   {"DP", rt_PipeProcessors},   {"EP", rt_PipeProcessors},
    {"QE", rt_PipeDevices},      {"IE", rt_PipeDevices},      {"TE", rt_PipeDevices},
    {"CE", rt_PipeDevices},      {"DE", rt_PipeDevices},      {"EE", rt_PipeDevices},
    {"SE", rt_PipeDevices},      {"RV", rt_PipeValues},       {"FV", rt_PipeValues},
    {"SV", rt_PipeValues},       {"CV", rt_PipeValues},       {"TC", rt_PipeValues},
    {"QL", rt_PipeCountLoggers}, {"NL", rt_PipeLoggerName},   {"TL", rt_PipeLoggerTable},
    {"DL", rt_PipeSwitchLogger}, {"EL", rt_PipeSwitchLogger}, {"CL", rt_PipeCommandLogger},
    {"RL", rt_PipeLoggerRequest}, {"YL", rt_PipeLoggerRequest}, {"ML", rt_PipeLoggerRequest},
    {"XL", rt_PipeLoggerRequest},
};

}  // namespace

RtPipeHandler rt_FindPipeHandler(const std::string& command) {
  for (const RtPipeCommand& c : kCommands)
    if (command == c.command) return c.handler;
  return nullptr;
}

std::string rt_AnswerPipeRequest(RtPipeModel& model, const RtPipeRequest& request) {
  const RtPipeHandler handler = rt_FindPipeHandler(request.command);
  if (handler == nullptr) return rtpipe::Failure(rtpipe::kNotModelled);
  return handler(model, request);
}
