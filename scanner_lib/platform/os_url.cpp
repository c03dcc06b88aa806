#include "platform/os_url.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/os_ascii.h"
#include "platform/os_error.h"

namespace {

struct SchemeInfo {
  std::string_view name;
  int32_t number;
  uint16_t port;
  bool needs_host;
};

// The port here applies when the URL names none. Only file may lack a host.
constexpr SchemeInfo kSchemes[] = {
    {"http", kOsUrlSchemeHttp, 80, true},
    {"https", kOsUrlSchemeHttps, 443, true},
    {"ftp", kOsUrlSchemeFtp, 21, true},
    {"file", kOsUrlSchemeFile, 0, false},
};

bool is_alpha(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_hex(char ch) {
  return is_digit(ch) || (os_AsciiLower(ch) >= 'a' && os_AsciiLower(ch) <= 'f');
}

// A scheme is a letter, then letters, digits, '+', '-' or '.'. One letter
// before ':' is a drive ("C:\dir"), never a scheme.
bool valid_scheme(std::string_view s) {
  if (s.size() < 2 || !is_alpha(s[0])) return false;
  for (char ch : s) {
    if (!is_alpha(ch) && !is_digit(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

bool valid_host(std::string_view h) {
  for (char ch : h) {
    // Without the cast, bytes above 0x7F could be negative and fail the test for control
    // characters; as it stands they are accepted. An empty host passes too, and split decides
    // whether that is allowed.
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7F || ch == '[' || ch == ']' || ch == '\\') return false;
  }
  return true;
}

// Checks the characters and the presence of a colon, not the grouping. '.' is allowed for forms
// such as ::ffff:1.2.3.4.
bool valid_ipv6(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return false;
  for (char ch : h) {
    if (!is_hex(ch) && ch != ':' && ch != '.') return false;
  }
  return true;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the value at or below 99999, so the conversion cannot overflow and
  // the range test below catches 65536 and up.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char ch : text) {
    if (!is_digit(ch)) return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Starts out as an unknown scheme with port 0, which is what a scheme absent from kSchemes keeps.
struct Parts {
  std::string_view scheme, user, password, host, path, extra;
  int32_t number = kOsUrlSchemeUnknown;
  uint16_t port = 0;
};

// 0 or the Windows code of the fault.
int32_t split(std::string_view u, Parts& p) {
  const size_t colon = u.find(':');
  if (colon == std::string_view::npos || !valid_scheme(u.substr(0, colon))) {
    return kOsErrorInternetUnrecognizedScheme;
  }
  if (u.find('\0') != std::string_view::npos) return kOsErrorInternetInvalidUrl;
  p.scheme = u.substr(0, colon);
  bool needs_host = false;
  for (const SchemeInfo& s : kSchemes) {
    if (os_EqualNoCase(p.scheme, s.name)) {
      p.number = s.number;
      p.port = s.port;
      needs_host = s.needs_host;
    }
  }
  std::string_view rest = u.substr(colon + 1);
  std::string_view tail = rest;
  if (rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    // The authority ends where the path, query or fragment begins; an '@'
    // beyond it belongs to them, never to the user information.
    const size_t end = after.find_first_of("/?#");
    std::string_view region = after.substr(0, end);
    tail = end == std::string_view::npos ? std::string_view{} : after.substr(end);
    // The last '@' ends the user information, so a password may hold '@'.
    const size_t at = region.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view info = region.substr(0, at);
      const size_t sep = info.find(':');
      p.user = info.substr(0, sep);
      if (sep != std::string_view::npos) p.password = info.substr(sep + 1);
      region = region.substr(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    if (region.starts_with('[')) {
      const size_t close = region.find(']');
      if (close == std::string_view::npos) return kOsErrorInternetInvalidUrl;
      p.host = region.substr(1, close - 1);
      if (!valid_ipv6(p.host)) return kOsErrorInternetInvalidUrl;
      const std::string_view after_host = region.substr(close + 1);
      if (!after_host.empty()) {
        if (after_host[0] != ':') return kOsErrorInternetInvalidUrl;
        has_port = true;
        port_text = after_host.substr(1);
      }
    } else {
      const size_t pc = region.find(':');
      p.host = region.substr(0, pc);
      if (pc != std::string_view::npos) {
        has_port = true;
        port_text = region.substr(pc + 1);
      }
      if (!valid_host(p.host)) return kOsErrorInternetInvalidUrl;
    }
    if (has_port && !port_text.empty()) {
      const std::optional<uint16_t> port = parse_port(port_text);
      if (!port) return kOsErrorInternetInvalidUrl;
      p.port = *port;
    }
    if (needs_host && p.host.empty()) return kOsErrorInternetInvalidUrl;
  } else if (needs_host) {
    return kOsErrorInternetInvalidUrl;
  }
  const size_t e = tail.find_first_of("?#");
  p.path = tail.substr(0, e);
  if (e != std::string_view::npos) p.extra = tail.substr(e);
  return 0;
}

// False when the caller's buffer is too small (its length then holds the
// size needed).
bool fits(char* buf, uint32_t* length, std::string_view part) {
  // A length of 0 means the part is not wanted, and a null buffer asks for a view; neither can be
  // too small. The strict comparison leaves room for the NUL: 4 characters need a length of 5.
  if (*length == 0 || buf == nullptr || part.size() < *length) return true;
  *length = static_cast<uint32_t>(part.size() + 1);
  return false;
}

void deliver(char*& buf, uint32_t& length, std::string_view part) {
  if (length == 0) return;
  if (buf == nullptr) {
    // The caller asked for a view into its own URL.
    buf = part.empty() ? nullptr : const_cast<char*>(part.data());
    length = static_cast<uint32_t>(part.size());
    return;
  }
  // An empty part may have a null data pointer, which memcpy must not be given.
  if (!part.empty()) std::memcpy(buf, part.data(), part.size());
  buf[part.size()] = '\0';
  // On success the length leaves out the NUL, whereas the size reported by fits includes it.
  length = static_cast<uint32_t>(part.size());
}

}  // namespace

int os_CrackUrl(const char* url, uint32_t length, uint32_t flags, OsUrlComponents* c) {
  if (url == nullptr || c == nullptr || c->struct_size != sizeof(OsUrlComponents) || flags != 0) {
    os_SetError(oserr::kInvalidParameter);
    return 0;
  }
  // A length of 0 means the URL is NUL-terminated.
  const std::string_view u(url, length != 0 ? length : std::strlen(url));
  Parts p;
  if (const int32_t fault = split(u, p); fault != 0) {
    os_SetError(fault);
    return 0;
  }
  // The references reach into the caller's structure, so fits and deliver update its fields
  // directly.
  struct Slot {
    char*& buf;
    uint32_t& length;
    std::string_view part;
  };
  Slot slots[] = {
      {c->scheme, c->scheme_length, p.scheme},     {c->host_name, c->host_name_length, p.host},
      {c->user_name, c->user_name_length, p.user}, {c->password, c->password_length, p.password},
      {c->url_path, c->url_path_length, p.path},   {c->extra_info, c->extra_info_length, p.extra},
  };
  // Nothing is written unless every wanted part fits.
  bool all_fit = true;
  // fits stands before && so that it runs for every slot; one failed call then reports the sizes
  // of all the short buffers.
  for (Slot& s : slots) all_fit = fits(s.buf, &s.length, s.part) && all_fit;
  if (!all_fit) {
    os_SetError(oserr::kInsufficientBuffer);
    return 0;
  }
  for (Slot& s : slots) deliver(s.buf, s.length, s.part);
  c->scheme_number = p.number;
  c->port = p.port;
  return 1;
}
