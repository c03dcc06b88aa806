/*
 * Keeps one process-wide status code and the texts that explain it: message, source and operation.
 * A failing step stores code and message through xmlst_Fail, and a negative code then makes
 * xmlst_Blocked true until the status is set anew or cleared. xml_GetErrorText joins the three
 * texts on demand. There is no lock around this state.
 */
#include "config/xml_status.h"

#include <algorithm>
#include <charconv>

#include "config/xml_document.h"

namespace {

constexpr size_t kPartMax = 255;

int32_t g_status = 0;
std::string g_message;
std::string g_source;
std::string g_operation;
std::string g_error_text;

std::string cut(std::string_view text, size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

}  // namespace

bool xmlst_Blocked() { return g_status < 0; }

void xmlst_Fail(int32_t code, std::string_view message) {
  g_message = cut(message, kPartMax);
  g_status = code;
}

const std::string& xmlst_Message() { return g_message; }

std::string xmlst_Hex(int32_t code, int width) {
  char digits[16];
  const auto res = std::to_chars(digits, digits + sizeof digits, static_cast<uint32_t>(code), 16);
  const std::string_view hex(digits, static_cast<size_t>(res.ptr - digits));
  std::string out = "0x";
  if (width > 0 && hex.size() < static_cast<size_t>(width))
    out.append(static_cast<size_t>(width) - hex.size(), ' ');
  out.append(hex);
  return out;
}

// The low 16 bits go into a Win32 HRESULT, so 5 becomes 0x80070005.
int32_t xmlst_FromWindowsError(int32_t code) {
  if (code <= 0) return kXmlFail;
  if (code == 8) return kXmlOutOfMemory;  // not enough memory
  return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}

int32_t xml_GetStatus() { return g_status; }

// Only the code is reset; the three texts keep their last contents.
int32_t xml_ClearStatus() {
  g_status = 0;
  return 0;
}

void xml_SetStatus(int32_t code, const char* text) {
  g_status = code;
  if (text != nullptr) g_message = cut(text, kPartMax);
}

void xml_SetErrorSource(const char* text) { g_source = cut(text != nullptr ? text : "", kPartMax); }

void xml_SetErrorOperation(const char* text) {
  g_operation = cut(text != nullptr ? text : "", kPartMax);
}

// The pointer refers to g_error_text, so the next call overwrites what it shows.
const char* xml_GetErrorText() {
  g_error_text = cut(g_source + g_operation + " - " + g_message, kXmlErrorTextMax);
  return g_error_text.c_str();
}
