#include "runtime/pipe/rt_pipe_request.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr int kSvTextFields = 4;  // SV, tag, computer, user: then the text

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_command_letter(char c) { return c >= 'A' && c <= 'Z'; }

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

int fail(std::string* error, const char* why) {
  *error = why;
  return -1;
}

// SV: the ASCII part up to the comma after the user name, then UTF-16
// units and a 16-bit NUL.
int parse_sv(std::string_view bytes, RtPipeRequest* out, std::string* error) {
  size_t at = 0;
  for (int commas = 0; commas < kSvTextFields; ++commas) {
    const size_t comma = bytes.find(',', at);
    if (comma == std::string_view::npos) return fail(error, "SV without its value text");
    at = comma + 1;
  }
  const std::string_view head = bytes.substr(0, at - 1);
  for (const char c : head)
    if (c == '\0' || is_control(static_cast<unsigned char>(c)))
      return fail(error, "a control character in the request");
  const std::string_view units = bytes.substr(at);
  if (units.size() < 2 || units.size() % 2 != 0 || units[units.size() - 1] != '\0' ||
      units[units.size() - 2] != '\0')
    return fail(error, "SV's value text does not end in a 16-bit NUL");
  std::u16string text;
  for (size_t i = 0; i + 2 < units.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(units[i]) |
                                            static_cast<unsigned char>(units[i + 1]) << 8);
    if (unit == 0) return fail(error, "a NUL inside SV's value text");
    text.push_back(unit);
  }
  std::vector<std::string> parts = split(head.substr(3));
  out->args = std::move(parts);
  out->text = std::move(text);
  return 0;
}

}  // namespace

int rt_ParsePipeRequest(const void* bytes, size_t length, RtPipeRequest* out, std::string* error) {
  *out = RtPipeRequest{};
  if (bytes == nullptr || length < 3) return fail(error, "a request too short for its command");
  const std::string_view b(static_cast<const char*>(bytes), length);
  if (!is_command_letter(b[0]) || !is_command_letter(b[1]))
    return fail(error, "a request that does not begin with two command letters");
  out->command = std::string(b.substr(0, 2));
  if (out->command == "SV" && b[2] == ',') return parse_sv(b, out, error);
  if (b.back() != '\0') return fail(error, "a request without its terminating NUL");
  const std::string_view text = b.substr(0, length - 1);
  for (const char c : text) {
    if (c == '\0') return fail(error, "a NUL inside the request");
    if (is_control(static_cast<unsigned char>(c)))
      return fail(error, "a control character in the request");
  }
  if (text.size() == 2) return 0;
  if (text[2] != ',') return fail(error, "no ',' after the command letters");
  out->args = split(text.substr(3));
  return 0;
}

std::string rt_ShowPipeRequest(const RtPipeRequest& request) {
  std::string line = request.command;
  for (const std::string& a : request.args) line += "," + a;
  if (request.command == "SV") {
    line += ",";
    for (const char16_t u : request.text)
      line += u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '?';
  }
  for (char& c : line)
    if (static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return line;
}
