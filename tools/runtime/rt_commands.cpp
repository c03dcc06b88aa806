#include "runtime/rt_commands.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "config/channel_config.h"
#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/value_store.h"
#include "runtime/rt_events.h"

namespace {

// The casts to unsigned char keep bytes above 0x7F within the range std::isspace accepts.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) w.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

RtCommand invalid(const std::string& why) {
  RtCommand c;
  c.type = RtCommandType::kInvalid;
  c.error = why;
  return c;
}

// The rest of the line after its first n words, inner blanks kept.
std::string rest_after(std::string_view line, size_t n) {
  // Skips blanks and then a word, n times: for "fault DL error 5 no  data" and n = 4 the rest is
  // "no  data", both blanks kept. A line with no more than n words gives an empty string.
  size_t i = 0;
  for (size_t word = 0; word < n; ++word) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  }
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::string rest(line.substr(i));
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
  return rest;
}

// The words decide the form, but the reply text is cut from the line so that its spacing survives.
// Keywords match in either case; prefix and text keep theirs.
RtCommand parse_fault(std::string_view line, const std::vector<std::string>& w) {
  RtCommand c;
  if (w.size() == 2 && lower(w[1]) == "clear") {
    c.type = RtCommandType::kClearFaults;
    return c;
  }
  if (w.size() < 3) return invalid("fault takes a request prefix and what to do; try help");
  RtPipeFault& f = c.fault;
  f.prefix = w[1];
  const std::string action = lower(w[2]);
  // Accepts w[3] only as a whole decimal number from 0 to max: "12ms" fails because end stops
  // before the m. The caller must first make sure that there is a fourth word.
  auto number = [&](long max, long* out) {
    long v = 0;
    const std::string& t = w[3];
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v < 0 || v > max) return false;
    *out = v;
    return true;
  };
  long v = 0;
  if (action == "error") {
    if (w.size() < 4 || !number(0x7FFFFFFF, &v)) return invalid("fault ... error takes a code");
    f.action = RtFaultAction::kError;
    f.code = static_cast<int32_t>(v);
    f.text = rest_after(line, 4);
  } else if (action == "delay") {
    if (w.size() != 4 || !number(600000, &v))
      return invalid("fault ... delay takes 0 to 600000 milliseconds");
    f.action = RtFaultAction::kDelay;
    f.delay_ms = static_cast<uint32_t>(v);
  } else if (w.size() == 3 && (action == "close" || action == "empty" || action == "oversize")) {
    f.action = action == "close"   ? RtFaultAction::kClose
               : action == "empty" ? RtFaultAction::kEmpty
                                   : RtFaultAction::kOversize;
  } else {
    return invalid("fault takes error CODE [TEXT], delay MS, close, empty or oversize");
  }
  c.type = RtCommandType::kFault;
  return c;
}

}  // namespace

const char* rt_CommandHelp() {
  return "commands: scan | reconfigure | init (initialise values) | reset (reset counters)\n"
         "          set CODE CHANNEL VALUE (a number, or on/off) | stop | help\n"
         "          fault PREFIX error CODE [TEXT] | delay MS | close | empty | oversize\n"
         "          fault clear";
}

RtCommand rt_ParseCommand(std::string_view line) {
  const std::vector<std::string> w = words_of(line);
  RtCommand c;
  if (w.empty()) return c;
  const std::string verb = lower(w[0]);
  const size_t args = w.size() - 1;
  struct Simple {
    const char* name;
    RtCommandType type;
  };
  static constexpr Simple kSimple[] = {
      {"scan", RtCommandType::kScan},
      {"reconfigure", RtCommandType::kReconfigure},
      {"init", RtCommandType::kInitialiseValues},
      {"reset", RtCommandType::kResetCounters},
      {"stop", RtCommandType::kStop},
      {"help", RtCommandType::kHelp},
  };
  for (const Simple& s : kSimple) {
    if (verb != s.name) continue;
    if (args != 0) return invalid(verb + " takes no argument");
    c.type = s.type;
    return c;
  }
  if (verb == "fault") return parse_fault(line, w);
  if (verb != "set") return invalid("unknown command '" + w[0] + "'; try help");
  if (args != 3) return invalid("set takes a table code, a channel and a value");
  if (w[1].size() != 2 || !std::isalpha(static_cast<unsigned char>(w[1][0])) ||
      !std::isalpha(static_cast<unsigned char>(w[1][1])))
    return invalid("a table code is two letters, such as AO");
  int channel = 0;
  const auto [end, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), channel);
  if (ec != std::errc() || end != w[2].data() + w[2].size() || channel < 1 || channel > 65535)
    return invalid("a channel is a number from 1");
  c.type = RtCommandType::kSet;
  c.code = w[1];
  for (char& ch : c.code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.channel = channel;
  c.value = w[3];
  return c;
}

// Takes one byte a call: ESC [ 5 ~ gives kNone three times and kPageUp on the fourth. *ch is
// written only for kText.
RtKey RtKeyDecoder::Feed(char c, char* ch) {
  const auto u = static_cast<unsigned char>(c);
  if (!escape_.empty()) {
    escape_ += c;
    // ESC [ or ESC O, parameters and intermediates, then one final byte.
    if (escape_.size() == 2) {
      if (c == '[' || c == 'O') return RtKey::kNone;
      escape_.clear();  // Alt and a key
      return RtKey::kNone;
    }
    // Bytes from 0x20 to 0x3F continue the sequence and another byte ends it. The limit of 16
    // bytes ends an overlong one, so that later keys count again.
    if (u >= 0x20 && u <= 0x3F && escape_.size() < 16) return RtKey::kNone;
    const std::string sequence = escape_;
    escape_.clear();
    if (sequence == "\x1b[5~") return RtKey::kPageUp;
    if (sequence == "\x1b[6~") return RtKey::kPageDown;
    return RtKey::kNone;
  }
  if (u == 0x1B) {
    escape_ = c;
    return RtKey::kNone;
  }
  if (c == '\n' || c == '\r') return RtKey::kEnter;
  if (u == 0x7F || u == 0x08) return RtKey::kErase;
  if (c == '\t') return RtKey::kNextPage;
  // Bytes from 0x80 up pass as text, so a UTF-8 character arrives as several kText results.
  if (u < 0x20) return RtKey::kNone;
  *ch = c;
  return RtKey::kText;
}

// Each check prepares the next: the table must be valid before its channel count is used, and the
// configuration long enough before the type is read. The type then decides how the value is read,
// since "1" is a number for an analogue output and "on" for a digital one.
int rt_WriteOutput(const std::string& code, int channel, const std::string& value,
                   std::string* message, const char* computer, const char* user,
                   int32_t* error) {
  int32_t ignored = 0;
  // Lets the code below store an error without testing for null. On success the caller's *error
  // stays as it was.
  int32_t& code_out = error != nullptr ? *error : ignored;
  auto refuse = [&](int32_t why, std::string text) {
    code_out = why;
    *message = std::move(text);
    return -1;
  };
  void* data = db_GetDataSegment(code.c_str());
  DbValueTableView view{};
  if (data == nullptr || db_CheckValueTable(data, &view) != 0) return refuse(2, "no table " + code);
  if (channel < 1 || static_cast<uint32_t>(channel) > view.channel_count)
    return refuse(87, code + " has channels 1 to " + std::to_string(view.channel_count));
  void* conf = db_GetConfSegment(code.c_str());
  const int64_t conf_len = conf != nullptr ? shm_GetDataLength(conf) : -1;
  // A record has 216 bytes, so channel 3 needs at least 648. A missing segment counts as length -1
  // and fails here too.
  if (conf_len < 216ll * channel)
    return refuse(87, code + " has no configuration for channel " + std::to_string(channel));
  uint8_t type = 0;
  // The type is byte 24 of the record: for channel 3 it lies 2 * 216 + 24 = 456 bytes into the
  // data.
  std::memcpy(&type,
              static_cast<const uint8_t*>(conf) + kDatabaseDataOffset +
                  216ull * static_cast<unsigned>(channel - 1) + 24,
              1);
  char own_computer[16];
  char own_user[33];
  alarm_GetOwnIdentity(own_computer, own_user);
  const char* as_computer = computer != nullptr ? computer : own_computer;
  const char* as_user = user != nullptr ? user : own_user;
  const std::string target = code + "." + std::to_string(channel);
  if (type == kChanTypeAO) {
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // from_chars also accepts "inf" and "nan"; isfinite keeps them out of the output table.
    if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(v))
      return refuse(87, target + " takes a number, not '" + value + "'");
    if (val_WriteAnalogAs(code.c_str(), channel, channel, &v, as_computer, as_user) != 0)
      return refuse(errno, "cannot write " + target + ": error " + rt_CodeText(errno));
    *message = "wrote " + rt_FormatValue(v) + " to " + target;
    return 0;
  }
  if (type == kChanTypeDO) {
    const std::string v = [&] {
      std::string s = value;
      for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    }();
    uint32_t word = 0;
    if (v == "on" || v == "1")
      word = 1;
    else if (v != "off" && v != "0")
      return refuse(87, target + " takes on or off, not '" + value + "'");
    if (val_WriteDigitalAs(code.c_str(), channel, channel, &word, as_computer, as_user) != 0)
      return refuse(errno, "cannot write " + target + ": error " + rt_CodeText(errno));
    *message = std::string("switched ") + target + (word ? " on" : " off");
    return 0;
  }
  return refuse(5, target + " is not an output");
}
