#include <cerrno>
#include <charconv>
#include <cstring>

#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "runtime/pipe/rt_pipe_handlers.h"
#include "runtime/rt_commands.h"
#include "runtime_client/rts_values.h"

namespace {

constexpr size_t kValuesOffset = 8;
// TC's words from reply byte 2 fill the client's 32768 bytes at most.
constexpr size_t kMaxStatusWords = (kRtsValueReplySize - 2) / 4;
constexpr int32_t kReplyTooLong = 111;  // ERROR_BUFFER_OVERFLOW

// The table and channel of a tag: the first two characters when they name a
// table, else the first one.
bool split_tag(const std::string& tag, std::string* code, long* channel) {
  for (const size_t len : {size_t{2}, size_t{1}}) {
    if (tag.size() <= len) continue;
    const std::string c = tag.substr(0, len);
    if (db_GetDataSegment(c.c_str()) == nullptr) continue;
    if (!rtpipe::NumberOf(tag.substr(len), 1, 65535, channel)) return false;
    *code = c;
    return true;
  }
  return false;
}

std::string write_value(const std::string& tag, const std::string& value,
                        const std::string& computer, const std::string& user) {
  std::string code;
  long channel = 0;
  if (!split_tag(tag, &code, &channel)) return rtpipe::Failure(rtpipe::kNotFound);
  std::string message;
  int32_t error = 0;
  if (rt_WriteOutput(code, static_cast<int>(channel), value, &message, computer.c_str(),
                     user.c_str(), &error) != 0)
    return rtpipe::Failure(error);
  return "0";
}

std::string read_values(const RtPipeRequest& r) {
  if (r.args.size() < 2) return rtpipe::Failure(rtpipe::kBadArgument);
  void* data = db_GetDataSegment(r.args[0].c_str());
  DbValueTableView view{};
  if (data == nullptr || db_CheckValueTable(data, &view) != 0)
    return rtpipe::Failure(rtpipe::kNotFound);
  std::vector<uint32_t> channels;
  for (size_t i = 1; i < r.args.size(); ++i) {
    long ch = 0;
    if (!rtpipe::NumberOf(r.args[i], 1, static_cast<long>(view.channel_count), &ch))
      return rtpipe::Failure(rtpipe::kBadArgument);
    channels.push_back(static_cast<uint32_t>(ch));
  }
  std::string reply = std::to_string(channels.size());
  reply.resize(kValuesOffset, '\0');
  if (shm_Lock(data) != 0) return rtpipe::Failure(errno);
  for (const uint32_t ch : channels) {
    const uint32_t status = view.status[ch - 1];
    const float value = view.values[ch - 1];
    reply.append(reinterpret_cast<const char*>(&status), sizeof status);
    if ((status & kStatusHasValue) != 0 && (status & kStatusBad) == 0)
      reply.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  shm_Unlock(data);
  return reply;
}

// The status word and value of the channel a tag names: 0, or the code of
// the failure (2 no such table or channel).
int32_t read_tag(const std::string& tag, uint32_t* status, float* value) {
  std::string code;
  long channel = 0;
  if (!split_tag(tag, &code, &channel)) return rtpipe::kNotFound;
  void* data = db_GetDataSegment(code.c_str());
  DbValueTableView view{};
  if (data == nullptr || db_CheckValueTable(data, &view) != 0 ||
      static_cast<uint32_t>(channel) > view.channel_count)
    return rtpipe::kNotFound;
  if (shm_Lock(data) != 0) return errno;
  std::memcpy(status, view.status + channel - 1, sizeof *status);
  std::memcpy(value, view.values + channel - 1, sizeof *value);
  shm_Unlock(data);
  return 0;
}

// CV,<tag>,...: "<n>" and for each tag "," and its value as text: the
// shortest number that reads back as the value, the state 0 or 1 of a
// channel without a value, nothing for a bad channel.
// TC,<tag>,...: "0", a NUL and each tag's status word, 32-bit
// little-endian, from byte 2 on.
std::string read_tags(const RtPipeRequest& r) {
  const bool words = r.command == "TC";
  if (r.args.empty() || (words && r.args.size() > kMaxStatusWords))
    return rtpipe::Failure(rtpipe::kBadArgument);
  std::string reply = words ? std::string("0", 2) : std::to_string(r.args.size());
  for (const std::string& tag : r.args) {
    uint32_t status = 0;
    float value = 0.0f;
    if (const int32_t code = read_tag(tag, &status, &value); code != 0)
      return rtpipe::Failure(code);
    if (words) {
      reply.append(reinterpret_cast<const char*>(&status), sizeof status);
      continue;
    }
    reply += ",";
    if ((status & kStatusBad) != 0) continue;
    if ((status & kStatusHasValue) == 0) {
      reply += (status & kStatusState) != 0 ? "1" : "0";
      continue;
    }
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    reply.append(buf, ec == std::errc() ? end : buf);
  }
  if (reply.size() >= kRtsValueReplySize) return rtpipe::Failure(kReplyTooLong);
  return reply;
}

std::string text_of(const std::u16string& units) {
  std::string text;
  for (const char16_t u : units) text.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  return text;
}

}  // namespace

std::string rt_PipeValues(RtPipeModel&, const RtPipeRequest& r) {
  const std::string& c = r.command;
  if (c == "RV") return read_values(r);
  if (c == "CV" || c == "TC") return read_tags(r);
  if (c == "FV") {
    if (r.args.size() != 4) return rtpipe::Failure(rtpipe::kBadArgument);
    return write_value(r.args[0], r.args[1], r.args[2], r.args[3]);
  }
  if (r.args.size() != 3) return rtpipe::Failure(rtpipe::kBadArgument);
  return write_value(r.args[0], text_of(r.text), r.args[1], r.args[2]);
}
