// The text of a values file: one registry-export line per value.
#include <charconv>
#include <unordered_set>

#include "platform/os_ascii.h"
#include "platform/os_registry_internal.h"

namespace osreg {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return os_AsciiLower(c) - 'a' + 10;
}

void skip_blanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

bool starts_with_folded(std::string_view s, size_t i, std::string_view prefix) {
  return s.size() - i >= prefix.size() && os_EqualNoCase(s.substr(i, prefix.size()), prefix);
}

// A quoted text at s[i]; only \\ and \" are escapes.
bool read_quoted(std::string_view s, size_t& i, std::string* out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    // On success i stands just past the closing quote, where parse_line goes on.
    if (c == '"') return true;
    if (c == '\\') {
      // Any other escape fails the whole line, which ParseValues then keeps verbatim.
      if (i >= s.size() || (s[i] != '\\' && s[i] != '"')) return false;
      out->push_back(s[i++]);
    } else {
      out->push_back(c);
    }
  }
  return false;
}

// "01,ab,ff" up to the end of the line; may be empty.
bool read_hex_list(std::string_view s, size_t i, std::string* out) {
  skip_blanks(s, i);
  // Nothing after the colon is a valid value of zero bytes.
  if (i == s.size()) return true;
  for (;;) {
    skip_blanks(s, i);
    if (i >= s.size() || !is_hex(s[i])) return false;
    int v = hex_value(s[i++]);
    // A byte may have one or two digits: "a" gives 0x0a. In "abc" the third digit is found where a
    // comma must stand, and the line is refused.
    if (i < s.size() && is_hex(s[i])) v = v * 16 + hex_value(s[i++]);
    out->push_back(static_cast<char>(v));
    skip_blanks(s, i);
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    // After a comma the loop demands another byte, so "01," is refused.
    ++i;
  }
}

// Up to 8 hex digits ending at `end` (exclusive) or at s.size().
bool read_hex_number(std::string_view digits, uint32_t* out) {
  // Eight hex digits fill exactly 32 bits, so the conversion below cannot overflow.
  if (digits.empty() || digits.size() > 8) return false;
  for (const char c : digits)
    if (!is_hex(c)) return false;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), *out, 16);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

// On false, *v may already hold a name or part of the data; the caller has to reset it.
bool parse_line(std::string_view s, Value* v) {
  size_t i = 0;
  skip_blanks(s, i);
  // "@" leaves the name empty, and so does a quoted empty name: both mean the default value and
  // count as duplicates of each other.
  if (i < s.size() && s[i] == '@') {
    ++i;
  } else if (!read_quoted(s, i, &v->name)) {
    return false;
  }
  // The calls take names as C strings: a name with NUL could never be asked for.
  if (v->name.find('\0') != std::string::npos) return false;
  skip_blanks(s, i);
  if (i >= s.size() || s[i] != '=') return false;
  ++i;
  skip_blanks(s, i);
  if (i < s.size() && s[i] == '"') {
    if (!read_quoted(s, i, &v->data)) return false;
    skip_blanks(s, i);
    if (i != s.size()) return false;
    v->type = REG_SZ;
    // The file shows the text without its terminator; the stored data includes it, as
    // is_plain_text expects when the value is written back.
    v->data.push_back('\0');
    return true;
  }
  if (starts_with_folded(s, i, "dword:")) {
    i += 6;
    size_t end = s.size();
    while (end > i && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    uint32_t n = 0;
    if (!read_hex_number(s.substr(i, end - i), &n)) return false;
    v->type = REG_DWORD;
    // Lowest byte first, whatever the host's byte order: dword:00000102 becomes 02 01 00 00.
    for (int b = 0; b < 4; ++b) v->data.push_back(static_cast<char>((n >> (8 * b)) & 0xFF));
    return true;
  }
  if (starts_with_folded(s, i, "hex:")) {
    v->type = REG_BINARY;
    return read_hex_list(s, i + 4, &v->data);
  }
  if (starts_with_folded(s, i, "hex(")) {
    i += 4;
    const size_t close = s.find(')', i);
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    // The type is in hex too: "hex(b):" is type 11, REG_QWORD.
    if (!read_hex_number(s.substr(i, close - i), &v->type)) return false;
    return read_hex_list(s, close + 2, &v->data);
  }
  return false;
}

void append_escaped(std::string* out, std::string_view text) {
  for (const char c : text) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
}

// Printable text followed by exactly one NUL: the only data the quoted form
// gives back byte for byte.
bool is_plain_text(std::string_view data) {
  if (data.empty() || data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the control-character test.
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The width is a minimum: 0xb gives "0b" at width 2 and "b" at width 1, and longer numbers are not
// cut.
void append_hex(std::string* out, uint32_t n, int width) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof(buf), n, 16);
  for (int pad = width - static_cast<int>(r.ptr - buf); pad > 0; --pad) out->push_back('0');
  out->append(buf, r.ptr);
}

bool ends_with_continuation(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return end >= 2 && line[end - 1] == '\\' && line[end - 2] == ',';
}

}  // namespace

ValuesFile ParseValues(std::string_view text) {
  ValuesFile file;
  std::unordered_set<std::string> seen;  // folded names
  size_t pos = 0;
  while (pos < text.size()) {
    // A logical line may go on over several physical ones (",\" at the end).
    std::string logical;
    std::string raw;
    for (;;) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view phys = text.substr(pos, nl - pos);
      raw.append(phys);
      pos = nl < text.size() ? nl + 1 : nl;
      if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
      if (!ends_with_continuation(phys) || pos >= text.size()) {
        logical.append(phys);
        break;
      }
      phys.remove_suffix(phys.size() - phys.rfind('\\'));
      logical.append(phys);
      // The next line's indentation belongs to the layout, not the data;
      // the unread text keeps it after its line break.
      raw.push_back('\n');
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        raw.push_back(text[pos]);
        ++pos;
      }
    }
    if (logical.find_first_not_of(" \t") == std::string::npos) continue;
    Line line;
    if (parse_line(logical, &line.value)) {
      std::string key = line.value.name;
      for (char& c : key) c = os_AsciiLower(c);
      if (!seen.insert(std::move(key)).second) continue;
      line.valid = true;
    } else {
      line.raw = std::move(raw);
      line.value = Value{};
      ++file.bad_lines;
    }
    file.lines.push_back(std::move(line));
  }
  return file;
}

std::string FormatValueLine(const Value& v) {
  std::string out;
  if (v.name.empty()) {
    out = "@";
  } else {
    out.push_back('"');
    append_escaped(&out, v.name);
    out.push_back('"');
  }
  out.push_back('=');
  const std::string_view data(v.data);
  // Text without its final NUL, or with control characters such as a line break, takes the hex
  // form instead: a lone "a" becomes hex(1):61.
  if (v.type == REG_SZ && is_plain_text(data)) {
    out.push_back('"');
    append_escaped(&out, data.substr(0, data.size() - 1));
    out.push_back('"');
    return out;
  }
  // A REG_DWORD of any other length is written as hex(4): so that its exact bytes survive.
  if (v.type == REG_DWORD && data.size() == 4) {
    uint32_t n = 0;
    for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(data[b]);
    out += "dword:";
    append_hex(&out, n, 8);
    return out;
  }
  if (v.type == REG_BINARY) {
    out += "hex:";
  } else {
    out += "hex(";
    append_hex(&out, v.type, 1);
    out += "):";
  }
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_hex(&out, static_cast<unsigned char>(data[i]), 2);
  }
  return out;
}

// Keeps the order of the lines, unreadable ones included. Valid values are written anew, so a
// value once spread over several lines ends up on one.
std::string FormatValues(const ValuesFile& file) {
  std::string out;
  for (const Line& l : file.lines) {
    out += l.valid ? FormatValueLine(l.value) : l.raw;
    out.push_back('\n');
  }
  return out;
}

}  // namespace osreg
