#include "database/debug_output.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "database/process_util.h"
#include "database/product_name.h"
#include "database/registry_access.h"
#include "database/value_store.h"
#include "platform/os_ascii.h"
#include "platform/os_console.h"
#include "platform/os_debugger.h"
#include "platform/os_event.h"
#include "platform/os_file.h"
#include "platform/os_logfile.h"

namespace {

constexpr size_t kNameMax = 131;
// Values are read into a buffer of this size and always end within it.
constexpr size_t kValueBuffer = 261;
constexpr size_t kReferenceMax = 7;
constexpr long kReferenceNumberMax = 10000;

constexpr const char* kCounterNames[kDebugCounterCount] = {
    "Count", "TimeoutCount", "CommErrorCount", "CRCErrorCount", "GoodPacketCount"};

DebugLog* g_debug = nullptr;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool begins_with_on(std::string_view text) {
  return os_StartsNoCase(text, "ON");
}

void close_handle(int* fd) {
  if (*fd >= 0) os_CloseHandle(*fd);
  *fd = -1;
}

}  // namespace

DebugLog::DebugLog(const char* name) {
  if (name != nullptr) name_.assign(name, strnlen(name, kNameMax));
  line_.reserve(kDebugLineMax + 1);  // the line never grows beyond it
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr) return;
  const std::string key_path = std::string("SOFTWARE\\Quenvald\\") + prod_GetProductName();
  uint32_t disposition = 0;
  HKEY key = nullptr;
  if (reg_CreateKeyEx(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, "", REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, sa, &key, &disposition) != 0)
    return;
  key_ = key;
  change_event_ = os_CreateEvent(true, false);
  LoadSettings();
}

DebugLog::~DebugLog() {
  close_handle(&file_);
  if (console_ >= 0) {
    close_handle(&console_);
    os_FreeConsole();
  }
  if (key_ != nullptr) os_RegCloseKey(key_);
  close_handle(&change_event_);
}

bool DebugLog::ReadValue(const std::string& value_name, std::string* text) const {
  char buf[kValueBuffer];
  uint32_t size = sizeof buf;
  uint32_t type = REG_NONE;
  if (os_RegQueryValueEx(key_, value_name.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(buf),
                         &size) != 0)
    return false;
  // Stored data carries no terminator of its own; the last byte is kept for one.
  text->assign(buf, strnlen(buf, std::min<size_t>(size, kValueBuffer - 1)));
  return true;
}

void DebugLog::LoadSettings() {
  if (key_ == nullptr) return;
  // Reset and re-arm before reading, so a change made while the values are
  // read signals again instead of being lost.
  if (change_event_ >= 0) {
    os_ResetEvent(change_event_);
    os_RegNotifyChangeKeyValue(
        key_, 1,
        REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY,
        change_event_, 1);
  }
  std::string text;
  const int32_t on = ReadValue(name_ + "_Debug", &text) && begins_with_on(text) ? 1 : 0;
  if (on == switched_on_) return;
  switched_on_ = on;
  if (on != 0) {
    outputs_ = kDebugDebugger;
    line_.clear();
    if (ReadValue(name_ + "_DebugType", &text)) {
      if (text.find("CON") != std::string::npos) outputs_ |= kDebugConsole;
      if (text.find("FILE") != std::string::npos) outputs_ |= kDebugFile;
    }
  } else {
    outputs_ = 0;
  }
  ApplyFile();
  ApplyConsole();
  LoadReferences();
}

void DebugLog::ApplyFile() {
  if ((outputs_ & kDebugFile) == 0) {
    close_handle(&file_);
    return;
  }
  std::string path;
  if (ReadValue(name_ + "_DebugFile", &path) && file_ < 0) file_ = os_CreateLogFile(path.c_str());
}

void DebugLog::ApplyConsole() {
  if ((outputs_ & kDebugConsole) == 0) {
    close_handle(&console_);  // the process keeps its console
    return;
  }
  os_AllocConsole();
  if (console_ < 0) console_ = os_OpenConsoleOutput();
}

void DebugLog::LoadReferences() {
  for (int i = 0; i < kDebugCounterCount; ++i) rx_[i] = tx_[i] = TagReference{};
  if (switched_on_ == 0) return;
  std::string text;
  for (int i = 0; i < kDebugCounterCount; ++i) {
    if (ReadValue(name_ + "_DebugRx" + kCounterNames[i], &text))
      ParseTagReference(text.c_str(), rx_[i].prefix, &rx_[i].number);
    if (ReadValue(name_ + "_DebugTx" + kCounterNames[i], &text))
      ParseTagReference(text.c_str(), tx_[i].prefix, &tx_[i].number);
  }
}

void DebugLog::Write(const char* text) {
  // Every line of the link comes here; the kernel is asked only when a
  // change notification set some event since ours was last found clear.
  if (change_event_ >= 0) {
    const uint64_t sets = os_RegNotifySignalCount();
    if (sets != clear_at_) {
      if (os_WaitForEvent(change_event_, 0) == kOsWaitObject0)
        LoadSettings();
      else
        clear_at_ = sets;
    }
  }
  if (outputs_ == 0 || text == nullptr) return;
  const size_t length = strlen(text);
  if ((outputs_ & kDebugConsole) != 0 && console_ >= 0)
    os_WriteHandle(console_, text, static_cast<uint32_t>(length));
  // A text is written whole or not at all: a full disk leaves no fragment
  // for the next text to be written onto.
  if ((outputs_ & kDebugFile) != 0 && file_ >= 0) os_WriteWhole(file_, text, length);
  if ((outputs_ & kDebugDebugger) != 0) WriteDebugger(text, length);
}

void DebugLog::WriteDebugger(const char* text, size_t length) {
  if (line_.empty()) {
    line_ = name_;
    line_ += " : ";
  }
  // A text that does not fit gives its end: the line end is kept.
  const size_t room = kDebugLineMax > line_.size() ? kDebugLineMax - line_.size() : 0;
  const size_t take = std::min(room, length);
  line_.append(text + length - take, take);
  if (length == 0 || text[length - 1] != '\n') return;
  if (line_.size() > 2 && line_.back() != '\n') line_.replace(line_.size() - 2, 2, "\r\n");
  os_OutputDebugString(line_.c_str());
  line_.clear();
}

void DebugLog::Print(const char* text) { Write(text); }

TagReference DebugLog::RxReference(int index) const {
  return index >= 0 && index < kDebugCounterCount ? rx_[index] : TagReference{};
}

TagReference DebugLog::TxReference(int index) const {
  return index >= 0 && index < kDebugCounterCount ? tx_[index] : TagReference{};
}

bool DebugLog::IsActive() const { return outputs_ != 0; }

int DebugLog::ParseTagReference(const char* text, char* prefix, int16_t* number) {
  if (prefix == nullptr || number == nullptr) return 0;
  std::memset(prefix, 0, sizeof(TagReference::prefix));
  *number = 0;
  if (text == nullptr) return 0;
  const size_t length = strnlen(text, kReferenceMax + 1);
  if (length > kReferenceMax || !is_letter(text[0])) return 0;
  size_t letters = 0;
  while (letters < length && is_letter(text[letters])) ++letters;
  if (letters > 2) return 0;
  size_t digits = letters;
  while (digits < length && is_digit(text[digits])) ++digits;
  if (digits == letters || digits != length) return 0;
  // At most 6 digits: the value is checked before it is narrowed, so a
  // number such as 65537 cannot wrap into the valid range.
  long value = 0;
  for (size_t i = letters; i < digits; ++i) value = value * 10 + (text[i] - '0');
  if (value < 1 || value > kReferenceNumberMax) return 0;
  for (size_t i = 0; i < letters; ++i) prefix[i] = os_AsciiUpper(text[i]);
  *number = static_cast<int16_t>(value);
  return 1;
}

namespace {

// The channel's value is the runtime's: a NaN, a negative or a too large
// value is taken at the nearest count instead of an undefined conversion.
uint32_t count_of(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

void add_to_counter(const TagReference& ref, uint32_t amount) {
  if (ref.number == 0) return;
  char code[sizeof ref.prefix + 1] = {};
  std::memcpy(code, ref.prefix, strnlen(ref.prefix, sizeof ref.prefix));
  uint32_t raw = 0;
  if (val_GetRawValues(code, ref.number, ref.number, &raw) != 0) return;
  const uint32_t sum = count_of(std::bit_cast<float>(raw)) + amount;
  const float value = static_cast<float>(sum);
  val_PutAnalogValues(code, ref.number, ref.number, &value);
}

}  // namespace

void DebugLog::AddRx(int index, uint32_t amount) {
  if (index >= 0 && index < kDebugCounterCount) add_to_counter(rx_[index], amount);
}

void DebugLog::AddTx(int index, uint32_t amount) {
  if (index >= 0 && index < kDebugCounterCount) add_to_counter(tx_[index], amount);
}

void debug_Create(const char* name) {
  debug_Destroy();
  try {
    g_debug = new DebugLog(name);
  } catch (const std::bad_alloc&) {
    g_debug = nullptr;
  }
}

void debug_Destroy() {
  delete g_debug;
  g_debug = nullptr;
}

void debug_Write(const char* text) {
  if (g_debug != nullptr) g_debug->Write(text);
}

void debug_WriteHex(const void* bytes, int count) {
  if (g_debug == nullptr || bytes == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < count; ++i) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "0x%02x ", p[i]);
    g_debug->Write(piece);
  }
}

#define VTX_DEBUG_COUNTER(name)                    \
  void debug_##name(uint32_t amount) {             \
    if (g_debug != nullptr) g_debug->name(amount); \
  }
VTX_DEBUG_COUNTER(AddRxCount)
VTX_DEBUG_COUNTER(AddRxTimeoutCount)
VTX_DEBUG_COUNTER(AddRxCommErrorCount)
VTX_DEBUG_COUNTER(AddRxCRCErrorCount)
VTX_DEBUG_COUNTER(AddRxGoodPacketCount)
VTX_DEBUG_COUNTER(AddTxCount)
VTX_DEBUG_COUNTER(AddTxTimeoutCount)
VTX_DEBUG_COUNTER(AddTxCommErrorCount)
VTX_DEBUG_COUNTER(AddTxCRCErrorCount)
VTX_DEBUG_COUNTER(AddTxGoodPacketCount)
#undef VTX_DEBUG_COUNTER
