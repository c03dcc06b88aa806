#include <string_view>

#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "runtime/pipe/rt_pipe_handlers.h"

namespace {

RtPipeProcessor* find_processor(RtPipeModel& m, const std::string& name) {
  for (RtPipeProcessor& p : m.processors)
    if (rtpipe::Same(p.name, name)) return &p;
  return nullptr;
}

void set_processor_running(const std::string& name, bool running) {
  if (ProcessorRecord* rec = db_FindProcessor(name.c_str())) {
    void* seg = shm_FindView(kDbProcessorSegment);
    if (seg != nullptr && shm_Lock(seg) == 0) {
      rec->running = running ? 1 : 0;
      shm_Unlock(seg);
    }
  }
}

}  // namespace

std::string rt_PipeProcessors(RtPipeModel& m, const RtPipeRequest& r) {
  const std::string& c = r.command;
  if (c == "QP") return std::to_string(m.processors.size());
  if (c == "IP" || c == "TP") {
    std::vector<size_t> picked;
    const auto matches = [&](size_t i) {
      return rtpipe::Same(m.processors[i].name, rtpipe::SelectorOf(r)) ||
             rtpipe::Same(m.processors[i].print_name, rtpipe::SelectorOf(r));
    };
    if (!rtpipe::Select(rtpipe::SelectorOf(r), m.processors.size(), matches, &picked))
      return rtpipe::Failure(rtpipe::kBadArgument);
    return rtpipe::ListReply(picked, [&](size_t i) {
      const RtPipeProcessor& p = m.processors[i];
      if (c == "TP")
        return std::to_string(i + 1) + "," + (p.running ? "1" : "0") + "," + p.print_name;
      return p.name + "," + p.print_name + "," + rtpipe::RangeText(p.code, p.count) + "," +
             (p.running ? "1" : "0") + "," + p.type;
    });
  }
  if (r.args.empty()) return rtpipe::Failure(rtpipe::kBadArgument);
  RtPipeProcessor* p = find_processor(m, r.args[0]);
  if (p == nullptr) return rtpipe::Failure(rtpipe::kNotFound);
  if (c == "CP") {
    long code = 0;
    const bool letter = r.args.size() == 2 && r.args[1].size() == 1 &&
                        std::string_view("CIRT").find(r.args[1][0]) != std::string_view::npos;
    if (!letter && !(r.args.size() == 2 && rtpipe::NumberOf(r.args[1], 256, 0x7FFFFFFF, &code)))
      return rtpipe::Failure(rtpipe::kBadArgument);
    return "0";
  }
  p->running = c == "EP";
  set_processor_running(p->name, p->running);
  return "0";
}
