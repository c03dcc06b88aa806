#include "runtime/pipe/rt_pipe_handlers.h"

#include <strings.h>

#include <charconv>

namespace rtpipe {

std::string Failure(int32_t code) {
  return "-1," + std::to_string(code != 0 ? code : kBadArgument);
}

bool NumberOf(const std::string& text, long min, long max, long* out) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    return false;
  *out = v;
  return true;
}

bool Same(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string SelectorOf(const RtPipeRequest& request) {
  std::string s;
  for (size_t i = 0; i < request.args.size(); ++i) s += (i ? "," : "") + request.args[i];
  return s;
}

std::string RangeText(const std::string& code, int count) {
  return code.empty() ? "" : code + ":" + std::to_string(count);
}

}  // namespace rtpipe
