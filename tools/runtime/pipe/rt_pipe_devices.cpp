#include <cerrno>

#include "database/db_directory.h"
#include "database/wake_mailslot.h"
#include "runtime/pipe/rt_pipe_handlers.h"
#include "runtime/rt_monitor.h"

namespace {

constexpr int32_t kNotReady = 21;  // ERROR_NOT_READY: no scanner to command
constexpr int kDeviceKinds = 6;
// The longest SE text a client may ask for (its buffer is the length + 3).
constexpr long kMaxSeLength = 32765;

RtPipeDevice* find_device(RtPipeModel& m, const std::string& name) {
  for (RtPipeDevice& d : m.devices)
    if (rtpipe::Same(d.directory, name) || rtpipe::Same(d.print_name, name) ||
        rtpipe::Same(d.name, name))
      return &d;
  return nullptr;
}

// SE,<device>,<length>: the device's system-error message, at most
// <length> characters: "1,<message>" while it shows one, "0," when not.
std::string system_error(const RtPipeDevice& d, const RtPipeRequest& r) {
  long length = 0;
  if (r.args.size() != 2 || !rtpipe::NumberOf(r.args[1], 0, kMaxSeLength, &length))
    return rtpipe::Failure(rtpipe::kBadArgument);
  std::vector<std::pair<std::string, std::string>> errors;
  if (rt_ReadSystemErrors(&errors) != 0) return rtpipe::Failure(rtpipe::kNotFound);
  for (const auto& [name, message] : errors)
    if (rtpipe::Same(name, d.print_name) && !message.empty())
      return "1," + message.substr(0, static_cast<size_t>(length));
  return "0,";
}

}  // namespace

std::string rt_PipeDevices(RtPipeModel& m, const RtPipeRequest& r) {
  const std::string& c = r.command;
  if (c == "QE") return std::to_string(m.devices.size());
  if (c == "IE" || c == "TE") {
    std::vector<size_t> picked;
    const auto matches = [&](size_t i) {
      return rtpipe::Same(m.devices[i].name, rtpipe::SelectorOf(r)) ||
             rtpipe::Same(m.devices[i].print_name, rtpipe::SelectorOf(r)) ||
             rtpipe::Same(m.devices[i].directory, rtpipe::SelectorOf(r));
    };
    if (!rtpipe::Select(rtpipe::SelectorOf(r), m.devices.size(), matches, &picked))
      return rtpipe::Failure(rtpipe::kBadArgument);
    return rtpipe::ListReply(picked, [&](size_t i) {
      const RtPipeDevice& d = m.devices[i];
      const DeviceRecord* rec = db_FindDevice(d.name.c_str(), d.number);
      if (c == "TE")
        return std::to_string(d.number) + "," + (rec != nullptr && rec->ready ? "1" : "0") + "," +
               std::to_string(rec != nullptr ? rec->scanner_pid : 0) + "," + d.print_name;
      std::string line =
          d.name + "," + std::to_string(d.number) + "," + d.print_name + "," + d.directory;
      for (int k = 0; k < kDeviceKinds; ++k)
        line += "," + rtpipe::RangeText(d.codes[static_cast<size_t>(k)],
                                        d.counts[static_cast<size_t>(k)]);
      return line;
    });
  }
  if (r.args.empty()) return rtpipe::Failure(rtpipe::kBadArgument);
  RtPipeDevice* d = find_device(m, r.args[0]);
  if (d == nullptr) return rtpipe::Failure(rtpipe::kNotFound);
  if (c == "SE") return system_error(*d, r);
  if (c == "CE") {
    long code = 0;
    if (r.args.size() != 2) return rtpipe::Failure(rtpipe::kBadArgument);
    if (r.args[1] == "C")
      code = kWakeReconfigure;
    else if (r.args[1] == "I")
      code = kWakeInitialiseValues;
    else if (r.args[1] == "R")
      code = kWakeResetCounters;
    else if (!rtpipe::NumberOf(r.args[1], 256, 0x7FFFFFFF, &code))
      return rtpipe::Failure(rtpipe::kBadArgument);
    const DeviceRecord* rec = db_FindDevice(d->name.c_str(), d->number);
    if (rec == nullptr || rec->scanner_pid == 0 || rec->ready == 0)
      return rtpipe::Failure(kNotReady);
    if (wake_Send(rec->scanner_pid, static_cast<int32_t>(code)) != 0) return rtpipe::Failure(errno);
    return "0";
  }
  d->scanning = c == "EE";
  return "0";
}
