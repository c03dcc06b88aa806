#include "runtime/pipe/rt_pipe_answers.h"

#include <cerrno>

#include "config/xml_file.h"
#include "runtime/pipe/rt_pipe_handlers.h"
#include "runtime/rt_events.h"

namespace {

// Characters of a reply shown in the log; the rest is counted.
constexpr size_t kShownReply = 160;

// A capture file replaced whole, as the configuration writers replace
// theirs: a file of its own made with the security attributes, renamed
// over the old one; nothing at a planted name is followed.
bool write_whole(const std::string& path, const std::string& text, std::string* error) {
  if (xmlfile_Replace(path, text) == 0) return true;
  *error = "cannot write " + path + ": error " + rt_CodeText(errno);
  return false;
}

}  // namespace

RtPipeModel rt_PipeModelOf(const RtSite& site, const vtxrt::RuntimeDbDescription& desc) {
  auto channels_of = [&](const std::string& code) {
    for (const vtxrt::RtTable& t : desc.tables)
      if (t.code == code) return static_cast<int>(t.channels);
    return 0;
  };
  RtPipeModel m;
  for (const vtxrt::RtDevice& d : desc.devices) {
    RtPipeDevice dev;
    dev.name = d.driver;
    dev.number = d.number;
    dev.print_name = d.print_name;
    dev.directory = d.directory;
    for (size_t k = 0; k < 5; ++k) dev.codes[k] = d.codes[k];
    dev.codes[5] = d.sixth_code;
    for (size_t k = 0; k < 6; ++k) dev.counts[k] = channels_of(dev.codes[k]);
    m.devices.push_back(dev);
  }
  for (const vtxrt::RtProcessor& p : desc.processors)
    m.processors.push_back(
        {p.name, p.print_name, p.code, 'D', channels_of(p.code), p.running != 0});
  for (const RtSiteLogger& l : site.loggers)
    m.loggers.push_back({l.name, l.type, l.number, l.active});
  return m;
}

std::string rt_ShowPipeReply(const std::string& reply) {
  if (reply.empty()) return "(empty)";
  size_t shown = 0;
  while (shown < reply.size() && shown < kShownReply &&
         static_cast<unsigned char>(reply[shown]) >= 0x20 &&
         static_cast<unsigned char>(reply[shown]) < 0x7F)
    ++shown;
  std::string line = reply.substr(0, shown);
  if (shown < reply.size()) line += " and " + std::to_string(reply.size() - shown) + " bytes";
  return line;
}

int rt_WriteCaptureFiles(const std::string& root, const RtPipeModel& model, std::string* error) {
  std::string datproc = "* the runtime's data processors, written by vtx-runtime\n";
  for (const RtPipeProcessor& p : model.processors) {
    const std::string range =
        p.code.empty() ? "" : std::string(1, p.type) + "-" + rtpipe::RangeText(p.code, p.count);
    datproc += p.name + "," + p.print_name + "," + range + "," + (p.running ? "run" : "") + "\n";
  }
  std::string devcap = "* the runtime's devices, written by vtx-runtime\n";
  for (const RtPipeDevice& d : model.devices) {
    devcap += d.name + "," + std::to_string(d.number) + "," + d.print_name;
    for (size_t k = 0; k < 6; ++k) devcap += "," + rtpipe::RangeText(d.codes[k], d.counts[k]);
    devcap += "\n";
  }
  std::string logcap = "* the runtime's loggers, written by vtx-runtime\n";
  for (const RtPipeLogger& l : model.loggers)
    logcap += l.type + "," + std::to_string(l.number) + "," + l.name + "\n";
  if (!write_whole(root + "/DATPROC.TXT", datproc, error)) return -1;
  if (!write_whole(root + "/DEVCAP.TXT", devcap, error)) return -1;
  if (!write_whole(root + "/LOGCAP.TXT", logcap, error)) return -1;
  return 0;
}
