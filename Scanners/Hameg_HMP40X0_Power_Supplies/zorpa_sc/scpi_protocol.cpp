#include "zorpa_sc/scpi_protocol.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_error.h"
#include "platform/os_socket.h"
#include "zorpa_sc/instrument_link.h"

const ScpiCommandTable scpi_commands = {
    "SYST:MIX\n",
    "INST OUT",
    {"MEAS:VOLT?\n", "MEAS:CURR?\n", "VOLT:PROT?\n", "FUSE:DEL?\n"},
    {"OUTP:STAT?\n", "FUSE:STAT?\n", "FUSE:TRIP?\n"},
    {"VOLT", "CURR", "VOLT:PROT", "FUSE:DEL"},
    {"OUTP:STAT ", "FUSE:STAT "},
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

// Set by a configuration hook: the next output scan of the kind writes all.
int g_force_analog = 0;
int g_force_digital = 0;

// What a channel record says about the instrument: its hardware area's
// Type and output, and whether it is served at all.
struct Assignment {
  bool assigned;
  uint8_t type;
  int output;
};

Assignment AssignmentOf(const ChannelConfig& channel, size_t hw_offset) {
  uint32_t flags = 0;
  std::memcpy(&flags, channel.bytes + kChanFlagsOffset, sizeof flags);
  const uint8_t type = channel.bytes[hw_offset];
  const int output = static_cast<int8_t>(channel.bytes[hw_offset + 1]);
  const bool enabled = (flags & analog_flag::kEnable) != 0;
  return {enabled && output >= 1 && output <= scpi_MaxOutput(), type, output};
}

int Fail(int32_t code) {
  os_SetError(code);
  return -1;
}

bool Send(const std::string& line) {
  return link_Transact(line.data(), static_cast<int>(line.size()), nullptr, 0) == 0;
}

// The output selected last within one handler call; none at its start.
class OutputSelection {
 public:
  bool Select(int output) {
    if (output == selected_) return true;
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, output);
    (void)ec;
    if (!Send(std::string(scpi_commands.select_output) + std::string(digits, end) + "\n"))
      return false;
    selected_ = output;
    return true;
  }

 private:
  int selected_ = 0;
};

// Sends a query, once more when the first attempt fails.
bool Query(const char* query, char* reply) {
  const int length = static_cast<int>(std::strlen(query));
  if (link_Transact(query, length, reply, kScpiReplySize) == 0) return true;
  return link_Transact(query, length, reply, kScpiReplySize) == 0;
}

// The reply's leading number, read as scanf's %f or %d reads it (leading
// white space, a sign), in the C locale whatever the process's is.
std::string_view NumberText(const char* reply) {
  std::string_view text(reply);
  const size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  // from_chars takes a minus sign but no plus sign.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

bool ParseFloat(const char* reply, float* out) {
  const std::string_view text = NumberText(reply);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  (void)ptr;
  return !text.empty() && ec == std::errc();
}

bool ParseInt(const char* reply, int* out) {
  const std::string_view text = NumberText(reply);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  (void)ptr;
  return !text.empty() && ec == std::errc();
}

// The set-point line "<keyword> <value with six decimals>\n".
bool SetPointLine(const char* keyword, float value, std::string* line) {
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

bool SameAsRemembered(uint16_t i, float value) {
  const KindBinding& b = scan_bindings[kKindAO];
  if (b.remembered_values == nullptr || i >= b.count) return false;
  uint32_t now_bits = 0;
  uint32_t then_bits = 0;
  std::memcpy(&now_bits, &value, sizeof now_bits);
  std::memcpy(&then_bits, &b.remembered_values[i], sizeof then_bits);
  return now_bits == then_bits;
}

}  // namespace

int scpi_ParseFloatReply(const char* reply, float* value) {
  if (reply == nullptr || value == nullptr) return Fail(oserr::kInvalidParameter);
  return ParseFloat(reply, value) ? 0 : Fail(kErrorInvalidData);
}

int scpi_ParseIntReply(const char* reply, int* value) {
  if (reply == nullptr || value == nullptr) return Fail(oserr::kInvalidParameter);
  return ParseInt(reply, value) ? 0 : Fail(kErrorInvalidData);
}

namespace {

// The loop both input kinds share: select each assigned channel's output,
// ask its quantity, and let `store` parse the reply into the channel.
template <typename Queries, typename Store>
int ReadInputs(uint16_t count, const ChannelConfig* channels, size_t hw_offset,
               const Queries& queries, Store store) {
  OutputSelection selection;
  for (uint16_t i = 0; i < count; ++i) {
    const Assignment a = AssignmentOf(channels[i], hw_offset);
    if (!a.assigned) continue;
    if (!selection.Select(a.output)) return -1;
    if (a.type >= std::size(queries)) continue;
    char reply[kScpiReplySize];
    if (!Query(queries[a.type], reply)) return -1;
    if (!store(i, reply)) return Fail(kErrorInvalidData);
  }
  return 0;
}

}  // namespace

int scpi_ReadAnalogInputs(const DeviceConfigArea*, uint16_t count, const ChannelConfig* channels,
                          uint32_t* status, float* values) {
  if (BadArguments(count, channels, status, true, values)) return Fail(oserr::kInvalidParameter);
  return ReadInputs(count, channels, kChanAnalogHwOffset, scpi_commands.analog_queries,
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
  if (BadArguments(count, channels, status, false, nullptr)) return Fail(oserr::kInvalidParameter);
  return ReadInputs(count, channels, kChanDigitalHwOffset, scpi_commands.digital_queries,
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
  if (BadArguments(count, channels, status, true, values)) return Fail(oserr::kInvalidParameter);
  OutputSelection selection;
  for (uint16_t i = 0; i < count; ++i) {
    const Assignment a = AssignmentOf(channels[i], kChanAnalogHwOffset);
    if (!a.assigned) continue;
    if (g_force_analog == 0 && (RememberedStatus(kKindAO, i) & kStatusBad) == 0 &&
        SameAsRemembered(i, values[i])) {
      status[i] &= ~kStatusBad;
      continue;
    }
    if (a.type >= std::size(scpi_commands.analog_keywords)) continue;
    // The instrument cannot be given an infinite or undefined set-point.
    std::string line;
    if (!std::isfinite(values[i]) ||
        !SetPointLine(scpi_commands.analog_keywords[a.type], values[i], &line)) {
      status[i] |= kStatusBad;
      continue;
    }
    if (!selection.Select(a.output)) return -1;
    if (!Send(line)) return -1;
    status[i] &= ~kStatusBad;
  }
  g_force_analog = 0;
  return 0;
}

int scpi_WriteDigitalOutputs(const DeviceConfigArea*, uint16_t count, const ChannelConfig* channels,
                             uint32_t* status, float*) {
  if (BadArguments(count, channels, status, false, nullptr)) return Fail(oserr::kInvalidParameter);
  for (uint16_t i = 0; i < count; ++i) status[i] |= kStatusBad;
  OutputSelection selection;
  for (uint16_t i = 0; i < count; ++i) {
    const Assignment a = AssignmentOf(channels[i], kChanDigitalHwOffset);
    if (!a.assigned) continue;
    const uint32_t remembered = RememberedStatus(kKindDO, i);
    if (g_force_digital == 0 && (remembered & kStatusBad) == 0 &&
        (status[i] & kStatusState) == (remembered & kStatusState)) {
      status[i] &= ~kStatusBad;
      continue;
    }
    if (!selection.Select(a.output)) return -1;
    if (a.type < std::size(scpi_commands.digital_settings)) {
      const char* state = (status[i] & kStatusState) != 0 ? "ON" : "OFF";
      if (!Send(std::string(scpi_commands.digital_settings[a.type]) + state + "\n")) return -1;
    }
    status[i] &= ~kStatusBad;
  }
  g_force_digital = 0;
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
  return Fail(kErrorNotSupported);
}

int scpi_StartSockets(DeviceRecord*) {
  const int32_t code = os_WsaStartup(kOsWsaVersion22);
  if (code != 0) return Fail(code);
  return 0;
}

int scpi_OpenDevice(DeviceRecord* device) {
  if (device == nullptr) return Fail(oserr::kInvalidParameter);
  ConnectionSettings settings{};
  std::memcpy(&settings, device->config_area + offsetof(DeviceConfigArea, settings),
              sizeof settings);
  if (link_Open(&settings) != 0) return -1;
  char reply[10];
  const char* mix = scpi_commands.mixed_mode;
  const int rc = link_Transact(mix, static_cast<int>(std::strlen(mix)), reply, sizeof reply);
  if (rc != 0) {
    const OsErrorKeeper keep;
    link_Close();
  }
  return rc;
}

int scpi_AfterInitialise() { return 1; }

int scpi_CloseDevice() {
  const OsErrorKeeper keep;
  link_Close();
  os_WsaCleanup();
  return 0;
}
