#include "zorpa_sc/scpi_protocol.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_socket.h"
#include "zorpa_ex/hw_quantities.h"
#include "zorpa_sc/instrument_link.h"

const ScpiCommandTable scpi_commands = {
    "SYST:MIX\n",
    "*IDN?\n",
    "*CLS\n",
    "SYST:ERR?\n",
    "INST OUT",
};

const DriverHooks scan_driver_hooks = {
    {
        {10000, scpi_NoAction, scpi_ReadAnalogInputs},
        {10000, scpi_NoAction, scpi_ReadDigitalInputs},
        {10000, scpi_ForceAnalogWrites, scpi_WriteAnalogOutputs},
        {10000, scpi_ForceDigitalWrites, scpi_WriteDigitalOutputs},
        {0, scpi_NotSupported, scpi_NoAction},
    },
    scpi_StartSockets,
    scpi_OpenDevice,
    scpi_AfterInitialise,
    scpi_CloseDevice,
    scpi_NoAction,
    "CAN'T READ CONFIGURATION -%04d",
    {0, nullptr},
};

namespace {

constexpr int32_t kErrorInvalidData = 13;
constexpr int32_t kErrorNotSupported = 50;
// Entries of the error queue read after one setting, at most: a queue that
// never empties is not read for ever.
constexpr int kErrorReadsMax = 8;

// Set by a configuration hook: the next output scan of the kind writes all.
int g_force_analog = 0;
int g_force_digital = 0;

// Outputs of the instrument the link was last opened to.
int g_outputs = scpi_MaxOutput();

// What a channel record says about the instrument: its hardware area's
// Type and output, whether it is enabled and whether its output exists.
struct Assignment {
  bool enabled;
  bool served;  // enabled, and the instrument has its output
  uint8_t type;
  int output;
};

Assignment AssignmentOf(const ChannelConfig& channel, size_t hw_offset) {
  uint32_t flags = 0;
  std::memcpy(&flags, channel.bytes + kChanFlagsOffset, sizeof flags);
  const uint8_t type = channel.bytes[hw_offset];
  const int output = static_cast<int8_t>(channel.bytes[hw_offset + 1]);
  const bool enabled = (flags & analog_flag::kEnable) != 0;
  return {enabled, enabled && output >= 1 && output <= g_outputs, type, output};
}

bool Send(const std::string& line) {
  return link_Transact(line.data(), static_cast<int>(line.size()), nullptr, 0) == 0;
}

// The output selected last within one handler call, none at its start,
// and the link's generation it was selected in: once the link may have
// lost what the instrument was told, the output is selected again.
class OutputSelection {
 public:
  bool Select(int output) {
    if (output == selected_ && generation_ == link_Generation()) return true;
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, output);
    (void)ec;
    selected_ = 0;
    if (!Send(std::string(scpi_commands.select_output) + std::string(digits, end) + "\n"))
      return false;
    selected_ = output;
    generation_ = link_Generation();
    return true;
  }

 private:
  int selected_ = 0;
  uint32_t generation_ = 0;
};

bool Transact(const char* query, char* reply) {
  return link_Transact(query, static_cast<int>(std::strlen(query)), reply, kScpiReplySize) == 0;
}

// Sends a query of `output`, once more when the first attempt fails; each
// attempt goes with the output selected, so a retry that follows a loss
// (a new connection, a synchronisation) selects it again first.
bool Query(OutputSelection& selection, int output, const char* query, char* reply) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!selection.Select(output)) return false;
    if (Transact(query, reply)) return true;
  }
  return false;
}

// Numbers are read in the C locale whatever the process's is.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// scanf's %f: leading white space, a sign, digits, exponent, also inf and
// nan; out of range is infinite (too large) or 0 (too small).
bool ParseFloat(const char* reply, float* out) {
  const locale_t c = CLocale();
  if (c == static_cast<locale_t>(nullptr)) return false;
  char* end = nullptr;
  const float value = strtof_l(reply, &end, c);
  if (end == reply) return false;
  *out = value;
  return true;
}

// The reply's leading integer, read as scanf's %d reads it.
bool ParseInt(const char* reply, int* out) {
  std::string_view text(reply);
  const size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  // from_chars takes a minus sign but no plus sign.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  (void)ptr;
  return !text.empty() && ec == std::errc();
}

// The set-point line "<keyword> <value with six decimals>\n"; false for a
// quantity that cannot be set (no keyword).
bool SetPointLine(const char* keyword, float value, std::string* line) {
  if (keyword == nullptr) return false;
  char number[64];
  const auto [end, ec] = std::to_chars(number, number + sizeof number, static_cast<double>(value),
                                       std::chars_format::fixed, 6);
  if (ec != std::errc()) return false;
  *line = std::string(keyword) + " " + std::string(number, end) + "\n";
  return true;
}

bool BadArguments(uint16_t count, const ChannelConfig* channels, const uint32_t* status,
                  bool need_values, const float* values) {
  return count != 0 &&
         (channels == nullptr || status == nullptr || (need_values && values == nullptr));
}

// The kind's remembered word and value of channel i; bad when the cycle
// keeps none for it, so that the channel is written.
uint32_t RememberedStatus(int kind, uint16_t i) {
  const KindBinding& b = scan_bindings[kind];
  if (b.remembered_status == nullptr || i >= b.count) return kStatusBad;
  return b.remembered_status[i];
}

uint32_t Bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool SameAsRemembered(uint16_t i, float value) {
  const KindBinding& b = scan_bindings[kKindAO];
  if (b.remembered_values == nullptr || i >= b.count) return false;
  return Bits(value) == Bits(b.remembered_values[i]);
}

// The setting the instrument refused last on each channel of an output
// kind: the value's bits (AO) or the state (DO). Grows to the kind's count
// at its first scan, so later scans allocate nothing.
struct Refusal {
  bool refused = false;
  uint32_t what = 0;
  uint16_t code = 0;  // the instrument's error number
};

class Refusals {
 public:
  // At the start of a handler call.
  void Begin(uint16_t count) {
    if (list_.size() < count) list_.resize(count);
    code_ = 0;
  }
  // The refusal of `what` on channel i still stands: its code is the
  // table's again.
  bool Holds(uint16_t i, uint32_t what) {
    if (!list_[i].refused || list_[i].what != what) return false;
    code_ = list_[i].code;
    return true;
  }
  void Set(uint16_t i, uint32_t what, int number) {
    const auto code = static_cast<uint16_t>(number > 0xFFFF ? 0xFFFF : number);
    list_[i] = {true, what, code};
    code_ = code;
  }
  void Clear(uint16_t i) { list_[i].refused = false; }
  // At the end of a handler call: the code of the last refusal standing.
  uint16_t code() const { return code_; }

 private:
  std::vector<Refusal> list_;
  uint16_t code_ = 0;
};

Refusals g_refused_analog;
Refusals g_refused_digital;

// A command error: the instrument did not understand a line.
bool IsCommandError(int code) { return code <= -100 && code >= -199; }

// How a setting ended.
enum class Setting {
  kTaken,
  kRefused,
  // Not known to be taken (the link failed or lost step before the error
  // queue was read): errno is set.
  kUnconfirmed,
  // A line was not understood since the last confirmation: the setting,
  // or the selection before it, may have gone to another output. errno is
  // the instrument's error number.
  kMisunderstood,
};

// After a setting sent in `generation`: the instrument's error queue, read
// until it is empty. The entry read first answers the setting, so a read
// that fails is never repeated (the entry is gone); and a read counts only
// when it goes in the setting's generation, in step on the line the setting
// went on with nothing lost since. (A reply taken whole that lost the step
// after it, with more bytes behind it, still answered its read.) The first
// refusal's number (without its sign) in *refused.
Setting ReadRefusal(uint32_t generation, int* refused) {
  *refused = 0;
  int misunderstood = 0;
  for (int n = 0; n < kErrorReadsMax; ++n) {
    if (link_Generation() != generation) {
      // Lost since the setting (or since an entry read before): what comes
      // now need not answer it.
      os_SetError(kErrorInvalidData);
      return Setting::kUnconfirmed;
    }
    char reply[kScpiReplySize];
    if (!Transact(scpi_commands.next_error, reply)) return Setting::kUnconfirmed;
    int code = 0;
    if (!ParseInt(reply, &code)) {
      link_LoseStep();
      os_SetError(kErrorInvalidData);
      return Setting::kUnconfirmed;
    }
    if (code == 0) break;
    if (IsCommandError(code)) {
      if (misunderstood == 0) misunderstood = -code;
    } else if (*refused == 0) {
      *refused = code < 0 ? -code : code;
    }
  }
  if (misunderstood != 0) {
    link_LoseStep();
    os_SetError(misunderstood);
    return Setting::kMisunderstood;
  }
  return *refused != 0 ? Setting::kRefused : Setting::kTaken;
}

// Selects the output of channel i and sends its setting; the channel's
// word and its kind's refusal list follow the answer. The channel stays bad
// until the setting is confirmed.
Setting SendSetting(OutputSelection& selection, int output, const std::string& line,
                    Refusals& refusals, uint16_t i, uint32_t what, uint32_t& status) {
  status |= kStatusBad;
  if (!selection.Select(output)) return Setting::kUnconfirmed;
  const uint32_t generation = link_Generation();
  if (!Send(line)) return Setting::kUnconfirmed;
  int refused = 0;
  const Setting result = ReadRefusal(generation, &refused);
  if (result == Setting::kTaken) {
    refusals.Clear(i);
    status &= ~kStatusBad;
  } else if (result == Setting::kRefused) {
    refusals.Set(i, what, refused);
  }
  return result;
}

// After a setting that did not end as taken or refused: -1 for the scan
// handler. A line not understood leaves every value of the kind in doubt:
// the instrument may have set another output, so none is shown good.
int SettingFailed(Setting result, uint16_t count, const ChannelConfig* channels, uint32_t* status,
                  size_t hw_offset) {
  if (result == Setting::kMisunderstood) {
    for (uint16_t k = 0; k < count; ++k)
      if (AssignmentOf(channels[k], hw_offset).enabled) status[k] |= kStatusBad;
  }
  return -1;
}

}  // namespace

int scpi_OutputsOf(const char* identification) {
  if (identification == nullptr) return scpi_MaxOutput();
  std::string_view text(identification);
  const size_t first = text.find(',');
  if (first == std::string_view::npos) return scpi_MaxOutput();
  text.remove_prefix(first + 1);
  text = text.substr(0, text.find(','));
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return scpi_MaxOutput();
  text.remove_prefix(begin);
  text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  for (const ScpiModel& m : kScpiModels) {
    const std::string_view name(m.name);
    if (os_EqualNoCase(text, name)) return m.outputs;
  }
  return scpi_MaxOutput();
}

int scpi_Outputs() { return g_outputs; }

bool scpi_IsIdentification(const char* line) {
  if (line == nullptr) return false;
  int commas = 0;
  for (const char* p = line; *p != '\0'; ++p) commas += *p == ',' ? 1 : 0;
  return commas >= 3;
}

int scpi_ParseFloatReply(const char* reply, float* value) {
  if (reply == nullptr || value == nullptr) return os_Fail(oserr::kInvalidParameter);
  return ParseFloat(reply, value) ? 0 : os_Fail(kErrorInvalidData);
}

int scpi_ParseIntReply(const char* reply, int* value) {
  if (reply == nullptr || value == nullptr) return os_Fail(oserr::kInvalidParameter);
  return ParseInt(reply, value) ? 0 : os_Fail(kErrorInvalidData);
}

namespace {

// The loop both input kinds share: select each served channel's output,
// ask its quantity, and let `store` parse the reply into the channel. An
// enabled channel that cannot be read is bad.
template <typename Store>
int ReadInputs(uint16_t count, const ChannelConfig* channels, uint32_t* status, size_t hw_offset,
               std::span<const HwQuantity> quantities, Store store) {
  OutputSelection selection;
  for (uint16_t i = 0; i < count; ++i) {
    const Assignment a = AssignmentOf(channels[i], hw_offset);
    if (!a.enabled) continue;
    if (!a.served) {
      status[i] |= kStatusBad;
      continue;
    }
    if (!selection.Select(a.output)) return -1;
    const HwQuantity* quantity = hw_QuantityOf(quantities, a.type);
    if (quantity == nullptr) {
      status[i] |= kStatusBad;
      continue;
    }
    char reply[kScpiReplySize];
    if (!Query(selection, a.output, quantity->query, reply)) return -1;
    if (!store(i, reply)) {
      // Not this query's form: it may have been another's reply.
      link_LoseStep();
      return os_Fail(kErrorInvalidData);
    }
  }
  return 0;
}

}  // namespace

int scpi_ReadAnalogInputs(const DeviceConfigArea*, uint16_t count, const ChannelConfig* channels,
                          uint32_t* status, float* values) {
  if (BadArguments(count, channels, status, true, values)) return os_Fail(oserr::kInvalidParameter);
  return ReadInputs(count, channels, status, kChanAnalogHwOffset, kAnalogQuantities,
                    [&](uint16_t i, const char* reply) {
                      float value = 0;
                      if (!ParseFloat(reply, &value)) return false;
                      values[i] = value;
                      status[i] &= ~kStatusBad;
                      return true;
                    });
}

int scpi_ReadDigitalInputs(const DeviceConfigArea*, uint16_t count, const ChannelConfig* channels,
                           uint32_t* status, float*) {
  if (BadArguments(count, channels, status, false, nullptr)) return os_Fail(oserr::kInvalidParameter);
  return ReadInputs(count, channels, status, kChanDigitalHwOffset, kDigitalQuantities,
                    [&](uint16_t i, const char* reply) {
                      int state = 0;
                      if (!ParseInt(reply, &state)) return false;
                      status[i] = (status[i] & ~(kStatusState | kStatusBad)) |
                                  (static_cast<uint32_t>(state) & 1u);
                      return true;
                    });
}

int scpi_WriteAnalogOutputs(const DeviceConfigArea*, uint16_t count, const ChannelConfig* channels,
                            uint32_t* status, float* values) {
  if (BadArguments(count, channels, status, true, values)) return os_Fail(oserr::kInvalidParameter);
  g_refused_analog.Begin(count);
  OutputSelection selection;
  for (uint16_t i = 0; i < count; ++i) {
    const Assignment a = AssignmentOf(channels[i], kChanAnalogHwOffset);
    if (!a.enabled) continue;
    if (!a.served) {
      g_refused_analog.Clear(i);
      status[i] |= kStatusBad;
      continue;
    }
    const uint32_t bits = Bits(values[i]);
    if (g_force_analog == 0 && (RememberedStatus(kKindAO, i) & kStatusBad) == 0 &&
        SameAsRemembered(i, values[i])) {
      status[i] &= ~kStatusBad;
      continue;
    }
    // A value the instrument refused is not offered again until it changes.
    if (g_force_analog == 0 && g_refused_analog.Holds(i, bits)) {
      status[i] |= kStatusBad;
      continue;
    }
    // An unknown quantity, one that cannot be set, or an infinite or
    // undefined set-point cannot be given to the instrument.
    const HwQuantity* quantity = hw_QuantityOf(kAnalogQuantities, a.type);
    std::string line;
    if (quantity == nullptr || quantity->keyword == nullptr || !std::isfinite(values[i]) ||
        !SetPointLine(quantity->keyword, values[i], &line)) {
      status[i] |= kStatusBad;
      continue;
    }
    const Setting result =
        SendSetting(selection, a.output, line, g_refused_analog, i, bits, status[i]);
    if (result == Setting::kUnconfirmed || result == Setting::kMisunderstood)
      return SettingFailed(result, count, channels, status, kChanAnalogHwOffset);
  }
  g_force_analog = 0;
  scan_bindings[kKindAO].handler_error = g_refused_analog.code();
  return 0;
}

int scpi_WriteDigitalOutputs(const DeviceConfigArea*, uint16_t count, const ChannelConfig* channels,
                             uint32_t* status, float*) {
  if (BadArguments(count, channels, status, false, nullptr))
    return os_Fail(oserr::kInvalidParameter);
  g_refused_digital.Begin(count);
  for (uint16_t i = 0; i < count; ++i) status[i] |= kStatusBad;
  OutputSelection selection;
  for (uint16_t i = 0; i < count; ++i) {
    const Assignment a = AssignmentOf(channels[i], kChanDigitalHwOffset);
    if (!a.served) {
      if (a.enabled) g_refused_digital.Clear(i);
      continue;
    }
    const uint32_t state = status[i] & kStatusState;
    const uint32_t remembered = RememberedStatus(kKindDO, i);
    if (g_force_digital == 0 && (remembered & kStatusBad) == 0 &&
        state == (remembered & kStatusState)) {
      status[i] &= ~kStatusBad;
      continue;
    }
    if (g_force_digital == 0 && g_refused_digital.Holds(i, state)) continue;
    const HwQuantity* quantity = hw_QuantityOf(kDigitalQuantities, a.type);
    if (quantity != nullptr && quantity->keyword != nullptr) {
      const std::string line = std::string(quantity->keyword) + (state != 0 ? " ON\n" : " OFF\n");
      const Setting result =
          SendSetting(selection, a.output, line, g_refused_digital, i, state, status[i]);
      if (result == Setting::kUnconfirmed || result == Setting::kMisunderstood)
        return SettingFailed(result, count, channels, status, kChanDigitalHwOffset);
    } else {
      // Nothing can be set: the output is selected all the same.
      if (!selection.Select(a.output)) return -1;
      status[i] &= ~kStatusBad;
    }
  }
  g_force_digital = 0;
  scan_bindings[kKindDO].handler_error = g_refused_digital.code();
  return 0;
}

int scpi_NoAction(const DeviceConfigArea*, uint16_t, const ChannelConfig*, uint32_t*, float*) {
  return 0;
}

int scpi_NoAction(const DeviceConfigArea*, uint16_t, const ChannelConfig*) { return 0; }

int scpi_ForceAnalogWrites(const DeviceConfigArea*, uint16_t, const ChannelConfig*) {
  g_force_analog = 1;
  return 0;
}

int scpi_ForceDigitalWrites(const DeviceConfigArea*, uint16_t, const ChannelConfig*) {
  g_force_digital = 1;
  return 0;
}

int scpi_NotSupported(const DeviceConfigArea*, uint16_t, const ChannelConfig*) {
  return os_Fail(kErrorNotSupported);
}

int scpi_StartSockets(DeviceRecord*) {
  const int32_t code = os_WsaStartup(kOsWsaVersion22);
  if (code != 0) return os_Fail(code);
  return 0;
}

int scpi_OpenDevice(DeviceRecord* device) {
  if (device == nullptr) return os_Fail(oserr::kInvalidParameter);
  ConnectionSettings settings{};
  std::memcpy(&settings, device->config_area + offsetof(DeviceConfigArea, settings),
              sizeof settings);
  link_SetSyncQuery(scpi_commands.identify, scpi_IsIdentification);
  if (link_Open(&settings) != 0) return -1;
  char reply[kScpiReplySize];
  const char* mix = scpi_commands.mixed_mode;
  int rc = link_Transact(mix, static_cast<int>(std::strlen(mix)), reply, 10);
  // The identification names the model and, as the synchronisation query,
  // discards whatever an earlier exchange left on the line.
  if (rc == 0) rc = link_Synchronise(reply, sizeof reply);
  if (rc == 0) g_outputs = scpi_OutputsOf(reply);
  // An error left in the queue from before (a refusal whose reading was
  // lost, a line damaged while the link was down) would be taken for the
  // first setting's answer.
  if (rc == 0 && !Send(scpi_commands.clear_status)) rc = -1;
  if (rc != 0) {
    const OsErrorKeeper keep;
    link_Close();
    return rc;
  }
  return 0;
}

int scpi_AfterInitialise() { return 1; }

int scpi_CloseDevice() {
  const OsErrorKeeper keep;
  link_Close();
  os_WsaCleanup();
  return 0;
}
