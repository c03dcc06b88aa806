#include "runtime/rt_commands.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "config/channel_config.h"
#include "database/alarm_events.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/value_store.h"
#include "runtime/rt_events.h"

namespace {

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

}  // namespace

const char* rt_CommandHelp() {
  return "commands: scan | reconfigure | init (initialise values) | reset (reset counters)\n"
         "          set CODE CHANNEL VALUE (a number, or on/off) | stop | help";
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
  if (verb != "set") return invalid("unknown command '" + w[0] + "'; try help");
  if (args != 3) return invalid("set takes a table code, a channel and a value");
  if (w[1].size() != 2 || !std::isalnum(static_cast<unsigned char>(w[1][0])) ||
      !std::isalnum(static_cast<unsigned char>(w[1][1])))
    return invalid("a table code is two letters or digits");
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
  if (u < 0x20) return RtKey::kNone;
  *ch = c;
  return RtKey::kText;
}

int rt_WriteOutput(const std::string& code, int channel, const std::string& value,
                   std::string* message) {
  void* data = db_GetDataSegment(code.c_str());
  DbValueTableView view{};
  if (data == nullptr || db_CheckValueTable(data, &view) != 0) {
    *message = "no table " + code;
    return -1;
  }
  if (channel < 1 || static_cast<uint32_t>(channel) > view.channel_count) {
    *message = code + " has channels 1 to " + std::to_string(view.channel_count);
    return -1;
  }
  void* conf = db_GetConfSegment(code.c_str());
  const int64_t conf_len = conf != nullptr ? shm_GetDataLength(conf) : -1;
  if (conf_len < 216ll * channel) {
    *message = code + " has no configuration for channel " + std::to_string(channel);
    return -1;
  }
  uint8_t type = 0;
  std::memcpy(&type,
              static_cast<const uint8_t*>(conf) + kDatabaseDataOffset +
                  216ull * static_cast<unsigned>(channel - 1) + 24,
              1);
  char computer[16];
  char user[33];
  alarm_GetOwnIdentity(computer, user);
  const std::string target = code + "." + std::to_string(channel);
  if (type == kChanTypeAO) {
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size()) {
      *message = target + " takes a number, not '" + value + "'";
      return -1;
    }
    if (val_WriteAnalogAs(code.c_str(), channel, channel, &v, computer, user) != 0) {
      *message = "cannot write " + target + ": error " + rt_CodeText(errno);
      return -1;
    }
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
    else if (v != "off" && v != "0") {
      *message = target + " takes on or off, not '" + value + "'";
      return -1;
    }
    if (val_WriteDigitalAs(code.c_str(), channel, channel, &word, computer, user) != 0) {
      *message = "cannot write " + target + ": error " + rt_CodeText(errno);
      return -1;
    }
    *message = std::string("switched ") + target + (word ? " on" : " off");
    return 0;
  }
  *message = target + " is not an output";
  return -1;
}
