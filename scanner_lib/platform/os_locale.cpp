#include "platform/os_locale.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/os_settings.h"

namespace {

std::atomic<OsLocaleSource> g_source{nullptr};

// The user's locale for numbers and characters, as the environment sets it;
// the C locale when the environment names one that is not installed.
class UserLocale {
 public:
  UserLocale() {
    loc_ = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (loc_ == static_cast<locale_t>(nullptr))
      loc_ = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  }
  ~UserLocale() {
    if (loc_ != static_cast<locale_t>(nullptr)) freelocale(loc_);
  }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

  std::string Info(nl_item item) const {
    if (loc_ == static_cast<locale_t>(nullptr)) return item == RADIXCHAR ? "." : "";
    const char* s = nl_langinfo_l(item, loc_);
    return s != nullptr ? s : "";
  }

 private:
  locale_t loc_;
};

// A code point from a valid UTF-8 sequence at text[i]: its length, or 0.
size_t utf8_at(const std::string& text, size_t i, uint32_t* cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  uint32_t v = c & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = v << 6 | (cc & 0x3Fu);
  }
  *cp = v;
  return len;
}

// A separator in Windows-1252. A locale's text in UTF-8 is decoded (other
// character sets give single bytes, kept as they are): Latin-1 characters
// keep their code, the spaces Unicode adds for grouping become the no-break
// space, the apostrophe some locales group with its 1252 form.
std::string to_1252(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = utf8_at(text, i, &cp);
    if (len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    i += len;
    if (cp >= 0xA0 && cp <= 0xFF)
      out.push_back(static_cast<char>(cp));
    else if (cp == 0x202F || cp == 0x2009 || cp == 0x2007)
      out.push_back(static_cast<char>(0xA0));
    else if (cp == 0x2019)
      out.push_back(static_cast<char>(0x92));
    else
      out.push_back('?');
  }
  return out;
}

// A setting that must be one of the digits allowed, else its default.
std::string digit_setting(const std::string& value, char max, const char* fallback) {
  if (value.size() == 1 && value[0] >= '0' && value[0] <= max) return value;
  return fallback;
}

bool user_text(uint32_t item, std::string* out) {
  switch (item) {
    case kOsLocaleIDigits:
      *out = digit_setting(os_SettingLocaleDigits(), '9', "2");
      return true;
    case kOsLocaleILZero:
      *out = digit_setting(os_SettingLocaleLeadingZero(), '1', "1");
      return true;
    case kOsLocaleSDecimal:
    case kOsLocaleSThousand:
    case kOsLocaleSGrouping: break;
    default: return false;
  }
  const UserLocale loc;
  if (item == kOsLocaleSDecimal) {
    *out = to_1252(loc.Info(RADIXCHAR));
    if (out->empty()) *out = ".";
  } else if (item == kOsLocaleSThousand) {
    *out = to_1252(loc.Info(THOUSEP));
  } else {
    // The first group's size; none when there is no separator to put.
    const std::string groups = loc.Info(GROUPING);
    const int first = groups.empty() ? 0 : static_cast<unsigned char>(groups[0]);
    const bool none = first <= 0 || first == CHAR_MAX || loc.Info(THOUSEP).empty();
    *out = none ? "0" : std::to_string(first);
  }
  return true;
}

}  // namespace

int os_GetLocaleInfo(uint32_t item, char* buf, int size) {
  std::string text;
  const OsLocaleSource source = g_source.load();
  if (source != nullptr) {
    const char* t = source(item);
    if (t == nullptr) {
      os_SetError(kOsErrorInvalidFlags);
      return 0;
    }
    text = t;
  } else if (!user_text(item, &text)) {
    os_SetError(kOsErrorInvalidFlags);
    return 0;
  }
  const int needed = static_cast<int>(text.size()) + 1;
  if (size == 0) return needed;
  if (buf == nullptr || size < needed) {
    os_SetError(oserr::kInsufficientBuffer);
    return 0;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return needed;
}

OsLocaleSource os_TestSetLocaleSource(OsLocaleSource source) { return g_source.exchange(source); }
