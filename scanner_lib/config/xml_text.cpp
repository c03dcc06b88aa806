/*
 * Converts between Windows-1252 and UTF-8 by way of code points, with one table serving both
 * directions: indexed by byte on the way out, searched by value on the way back. The functions
 * keep no state, and bad input gives '?' instead of an error.
 */
#include "config/xml_text.h"

#include <array>
#include <cstdint>

namespace {

// Windows-1252 bytes 0x80 to 0x9F.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Three bytes are enough, since no code point from a narrow byte exceeds 0x2122. Byte 0x80 is
// 0x20AC and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char narrow_of(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == c) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::string xmltext_Utf8FromNarrow(std::string_view narrow) {
  std::string out;
  // The extra quarter is only a guess at the growth; the string still grows when more is needed.
  out.reserve(narrow.size() + narrow.size() / 4);
  for (const char ch : narrow) {
    const auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : char32_t{b});
  }
  return out;
}

std::string xmltext_NarrowFromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    size_t len;
    char32_t c;
    if (b < 0x80) {
      len = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      // Four-byte characters have no narrow form, but they are decoded whole so that each gives
      // one '?' and not four.
      len = 4;
      c = b & 0x07;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < utf8.size(); ++k) {
      const auto cont = static_cast<unsigned char>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) break;
      c = (c << 6) | (cont & 0x3F);
    }
    if (k < len) {
      out.push_back('?');
      // Skips only the bytes that fitted, so the byte that broke the sequence is read afresh: E2
      // 82 41 gives "?A".
      i += k;
      continue;
    }
    out.push_back(narrow_of(c));
    i += len;
  }
  return out;
}

bool xmltext_IsXmlText(std::string_view narrow) {
  for (const char ch : narrow) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
  }
  return true;
}
