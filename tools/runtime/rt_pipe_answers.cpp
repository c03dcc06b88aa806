#include "runtime/rt_pipe_answers.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/wake_mailslot.h"
#include "runtime/rt_commands.h"

namespace {

constexpr int32_t kNotFound = 2;
constexpr int32_t kBadArgument = 87;
constexpr int32_t kNotModelled = 50;
constexpr int32_t kNotReady = 21;  // ERROR_NOT_READY: no scanner to command
constexpr uint32_t kStatusBadOrOff = 0x20;
constexpr uint32_t kStatusCarriesValue = 0x80;
constexpr size_t kValuesOffset = 8;
constexpr int kDeviceKinds = 6;

std::string failure(int32_t code) { return "-1," + std::to_string(code != 0 ? code : kBadArgument); }

bool number_of(const std::string& text, long min, long max, long* out) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    return false;
  *out = v;
  return true;
}

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The positions a selector picks from n records: "*,<n>" the first n, "<k>"
// the k-th, anything else those whose names `matches`; false when the
// selector is malformed.
template <typename Match>
bool select(const std::string& selector, size_t n, Match matches, std::vector<size_t>* out) {
  out->clear();
  long v = 0;
  if (selector.rfind("*,", 0) == 0) {
    if (!number_of(selector.substr(2), -1000000, 1000000, &v)) return false;
    for (size_t i = 0; i < n && static_cast<long>(i) < v; ++i) out->push_back(i);
    return true;
  }
  if (!selector.empty() && selector[0] >= '0' && selector[0] <= '9') {
    if (!number_of(selector, 0, 1000000, &v)) return false;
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
std::string list_reply(const std::vector<size_t>& picked, Record record) {
  std::string reply = std::to_string(picked.size());
  if (picked.empty()) return reply;
  reply += ",";
  for (size_t i = 0; i < picked.size(); ++i) reply += (i ? ";" : "") + record(picked[i]);
  return reply;
}

// The selector of a listing: the request's arguments joined back ("*,3").
std::string selector_of(const RtPipeRequest& r) {
  std::string s;
  for (size_t i = 0; i < r.args.size(); ++i) s += (i ? "," : "") + r.args[i];
  return s;
}

std::string range_text(const std::string& code, int count) {
  return code.empty() ? "" : code + ":" + std::to_string(count);
}

RtPipeProcessor* find_processor(RtPipeModel& m, const std::string& name) {
  for (RtPipeProcessor& p : m.processors)
    if (same(p.name, name)) return &p;
  return nullptr;
}

RtPipeDevice* find_device(RtPipeModel& m, const std::string& name) {
  for (RtPipeDevice& d : m.devices)
    if (same(d.directory, name) || same(d.print_name, name) || same(d.name, name)) return &d;
  return nullptr;
}

RtPipeLogger* find_logger(RtPipeModel& m, const std::string& name) {
  for (RtPipeLogger& l : m.loggers)
    if (same(l.name, name)) return &l;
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

std::string answer_processors(RtPipeModel& m, const RtPipeRequest& r) {
  const std::string& c = r.command;
  if (c == "QP") return std::to_string(m.processors.size());
  if (c == "IP" || c == "TP") {
    std::vector<size_t> picked;
    const auto matches = [&](size_t i) {
      return same(m.processors[i].name, selector_of(r)) ||
             same(m.processors[i].print_name, selector_of(r));
    };
    if (!select(selector_of(r), m.processors.size(), matches, &picked)) return failure(kBadArgument);
    return list_reply(picked, [&](size_t i) {
      const RtPipeProcessor& p = m.processors[i];
      if (c == "TP")
        return std::to_string(i + 1) + "," + (p.running ? "1" : "0") + "," + p.print_name;
      return p.name + "," + p.print_name + "," + range_text(p.code, p.count) + "," +
             (p.running ? "1" : "0") + "," + p.type;
    });
  }
  if (r.args.empty()) return failure(kBadArgument);
  RtPipeProcessor* p = find_processor(m, r.args[0]);
  if (p == nullptr) return failure(kNotFound);
  if (c == "CP") {
    long code = 0;
    const bool letter = r.args.size() == 2 && r.args[1].size() == 1 &&
                        std::string_view("CIRT").find(r.args[1][0]) != std::string_view::npos;
    if (!letter && !(r.args.size() == 2 && number_of(r.args[1], 256, 0x7FFFFFFF, &code)))
      return failure(kBadArgument);
    return "0";
  }
  p->running = c == "EP";
  set_processor_running(p->name, p->running);
  return "0";
}

std::string answer_devices(RtPipeModel& m, const RtPipeRequest& r) {
  const std::string& c = r.command;
  if (c == "QE") return std::to_string(m.devices.size());
  if (c == "IE" || c == "TE") {
    std::vector<size_t> picked;
    const auto matches = [&](size_t i) {
      return same(m.devices[i].name, selector_of(r)) ||
             same(m.devices[i].print_name, selector_of(r)) ||
             same(m.devices[i].directory, selector_of(r));
    };
    if (!select(selector_of(r), m.devices.size(), matches, &picked)) return failure(kBadArgument);
    return list_reply(picked, [&](size_t i) {
      const RtPipeDevice& d = m.devices[i];
      const DeviceRecord* rec = db_FindDevice(d.name.c_str(), d.number);
      if (c == "TE")
        return std::to_string(d.number) + "," + (rec != nullptr && rec->ready ? "1" : "0") + "," +
               std::to_string(rec != nullptr ? rec->scanner_pid : 0) + "," + d.print_name;
      std::string line = d.name + "," + std::to_string(d.number) + "," + d.print_name + "," +
                         d.directory;
      for (int k = 0; k < kDeviceKinds; ++k)
        line += "," + range_text(d.codes[static_cast<size_t>(k)], d.counts[static_cast<size_t>(k)]);
      return line;
    });
  }
  if (r.args.empty()) return failure(kBadArgument);
  RtPipeDevice* d = find_device(m, r.args[0]);
  if (d == nullptr) return failure(kNotFound);
  if (c == "CE") {
    long code = 0;
    if (r.args.size() != 2) return failure(kBadArgument);
    if (r.args[1] == "C")
      code = kWakeReconfigure;
    else if (r.args[1] == "I")
      code = kWakeInitialiseValues;
    else if (r.args[1] == "R")
      code = kWakeResetCounters;
    else if (!number_of(r.args[1], 256, 0x7FFFFFFF, &code))
      return failure(kBadArgument);
    const DeviceRecord* rec = db_FindDevice(d->name.c_str(), d->number);
    if (rec == nullptr || rec->scanner_pid == 0 || rec->ready == 0) return failure(kNotReady);
    if (wake_Send(rec->scanner_pid, static_cast<int32_t>(code)) != 0) return failure(errno);
    return "0";
  }
  d->scanning = c == "EE";
  return "0";
}

std::string answer_loggers(RtPipeModel& m, const RtPipeRequest& r) {
  const std::string& c = r.command;
  if (c == "QL") return std::to_string(m.loggers.size());
  if (c == "NL") {
    long n = 0;
    if (r.args.size() != 1 || !number_of(r.args[0], -1000000, 1000000, &n))
      return failure(kBadArgument);
    if (n < 1 || static_cast<size_t>(n) > m.loggers.size()) return "0";
    return "1," + m.loggers[static_cast<size_t>(n - 1)].name;
  }
  if (c == "TL") {
    std::vector<size_t> picked;
    const auto matches = [&](size_t i) { return same(m.loggers[i].name, selector_of(r)); };
    if (!select(selector_of(r), m.loggers.size(), matches, &picked)) return failure(kBadArgument);
    return list_reply(picked, [&](size_t i) {
      const RtPipeLogger& l = m.loggers[i];
      return l.name + "," + (l.active ? "1" : "0") + ",0,0," + std::to_string(l.number) + "," +
             l.type;
    });
  }
  if (r.args.size() != 2) return failure(kBadArgument);
  RtPipeLogger* l = find_logger(m, r.args[0]);
  if (l == nullptr) return failure(kNotFound);
  l->active = c == "EL";
  set_logger_enabled(l->name, l->active);
  return "0";
}

// The table and channel of a tag: the first two characters when they name a
// table, else the first one.
bool split_tag(const std::string& tag, std::string* code, long* channel) {
  for (const size_t len : {size_t{2}, size_t{1}}) {
    if (tag.size() <= len) continue;
    const std::string c = tag.substr(0, len);
    if (db_GetDataSegment(c.c_str()) == nullptr) continue;
    if (!number_of(tag.substr(len), 1, 65535, channel)) return false;
    *code = c;
    return true;
  }
  return false;
}

std::string write_value(const std::string& tag, const std::string& value,
                        const std::string& computer, const std::string& user) {
  std::string code;
  long channel = 0;
  if (!split_tag(tag, &code, &channel)) return failure(kNotFound);
  std::string message;
  int32_t error = 0;
  if (rt_WriteOutput(code, static_cast<int>(channel), value, &message, computer.c_str(),
                     user.c_str(), &error) != 0)
    return failure(error);
  return "0";
}

std::string read_values(const RtPipeRequest& r) {
  if (r.args.size() < 2) return failure(kBadArgument);
  void* data = db_GetDataSegment(r.args[0].c_str());
  DbValueTableView view{};
  if (data == nullptr || db_CheckValueTable(data, &view) != 0) return failure(kNotFound);
  std::vector<uint32_t> channels;
  for (size_t i = 1; i < r.args.size(); ++i) {
    long ch = 0;
    if (!number_of(r.args[i], 1, static_cast<long>(view.channel_count), &ch))
      return failure(kBadArgument);
    channels.push_back(static_cast<uint32_t>(ch));
  }
  std::string reply = std::to_string(channels.size());
  reply.resize(kValuesOffset, '\0');
  if (shm_Lock(data) != 0) return failure(errno);
  for (const uint32_t ch : channels) {
    const uint32_t status = view.status[ch - 1];
    const float value = view.values[ch - 1];
    reply.append(reinterpret_cast<const char*>(&status), sizeof status);
    if ((status & kStatusCarriesValue) != 0 && (status & kStatusBadOrOff) == 0)
      reply.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  shm_Unlock(data);
  return reply;
}

std::string text_of(const std::u16string& units) {
  std::string text;
  for (const char16_t u : units) text.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  return text;
}

std::string answer_values(const RtPipeRequest& r) {
  const std::string& c = r.command;
  if (c == "RV") return read_values(r);
  if (c == "FV") {
    if (r.args.size() != 4) return failure(kBadArgument);
    return write_value(r.args[0], r.args[1], r.args[2], r.args[3]);
  }
  if (r.args.size() != 3) return failure(kBadArgument);
  return write_value(r.args[0], text_of(r.text), r.args[1], r.args[2]);
}

// Writes a file whole: a temporary file beside it, then renamed over it.
bool write_whole(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file lies in the same directory, so the rename stays within one file system.
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings a write error to light before the rename could put a short file over a
    // good one.
    if (!out.flush()) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    *error = "cannot replace " + path + ": " + ec.message();
    // The message is built before this call, because remove overwrites ec.
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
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
    m.processors.push_back({p.name, p.print_name, p.code, 'D', channels_of(p.code), p.running != 0});
  for (const RtSiteLogger& l : site.loggers) m.loggers.push_back({l.name, l.type, l.number, l.active});
  return m;
}

std::string rt_AnswerPipeRequest(RtPipeModel& model, const RtPipeRequest& request) {
  const std::string& c = request.command;
  if (c == "QP" || c == "IP" || c == "TP" || c == "CP" || c == "DP" || c == "EP")
    return answer_processors(model, request);
  if (c == "QE" || c == "IE" || c == "TE" || c == "CE" || c == "DE" || c == "EE")
    return answer_devices(model, request);
  if (c == "QL" || c == "NL" || c == "TL" || c == "DL" || c == "EL")
    return answer_loggers(model, request);
  if (c == "RV" || c == "FV" || c == "SV") return answer_values(request);
  return failure(kNotModelled);
}

std::string rt_ShowPipeReply(const std::string& reply) {
  size_t shown = 0;
  while (shown < reply.size() && static_cast<unsigned char>(reply[shown]) >= 0x20 &&
         static_cast<unsigned char>(reply[shown]) < 0x7F)
    ++shown;
  std::string line = shown == 0 && reply.empty() ? "(empty)" : reply.substr(0, shown);
  if (shown < reply.size()) line += " and " + std::to_string(reply.size() - shown) + " bytes";
  return line;
}

int rt_WriteCaptureFiles(const std::string& root, const RtPipeModel& model, std::string* error) {
  std::string datproc = "* the runtime's data processors, written by vtx-runtime\n";
  for (const RtPipeProcessor& p : model.processors) {
    const std::string range =
        p.code.empty() ? "" : std::string(1, p.type) + "-" + range_text(p.code, p.count);
    datproc += p.name + "," + p.print_name + "," + range + "," + (p.running ? "run" : "") + "\n";
  }
  std::string devcap = "* the runtime's devices, written by vtx-runtime\n";
  for (const RtPipeDevice& d : model.devices) {
    devcap += d.name + "," + std::to_string(d.number) + "," + d.print_name;
    for (size_t k = 0; k < 6; ++k) devcap += "," + range_text(d.codes[k], d.counts[k]);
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
