// The power-supply driver's own configuration records and the entry points
// of its description plug-in ZORPA_ex.so.
//
// The records are stored in configuration files, the runtime's device
// directory and the configuration tool's records, so their layouts are
// fixed (little-endian). The plug-in describes them as structure types
// through which the common configuration code converts them to and from
// text and XML; a description it hands out is valid only while the plug-in
// stays loaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpa_ex/hw_quantities.h"

struct structs_type;
struct ExBlob;

// ConnectionType.
inline constexpr uint8_t kConnectionSerial = 0;    // "RS-232/USB"
inline constexpr uint8_t kConnectionEthernet = 1;  // "Ethernet"

// What the dialogs store for a list left without a selection (-1 in a
// byte), in the connection type and in a channel's quantity; as text
// "INVALID", the word for a value without an identifier.
inline constexpr uint8_t kNothingSelected = 255;

inline constexpr size_t kIpAddressSize = 16;  // at most 15 characters and a terminator
inline constexpr size_t kComPortSize = 6;
// The port name as a text: up to six characters and the terminator, which a
// 6-character name keeps in the reserved byte after its field.
inline constexpr size_t kComPortText = kComPortSize + 1;

// How the instrument link reaches the instrument: bytes 4 to 39 of the
// DeviceConfigArea.
struct ConnectionSettings {
  uint8_t connection;  // ConnectionType
  char ip_address[kIpAddressSize];
  uint8_t reserved17[3];
  uint32_t tcp_port;  // the link uses its low 16 bits
  // A 6-character name written by the device dialog has its terminator in
  // the two reserved bytes that follow.
  char com_port[kComPortSize];
  uint8_t reserved30[2];
  uint32_t baud_rate;
};
static_assert(sizeof(ConnectionSettings) == 36);
static_assert(offsetof(ConnectionSettings, connection) == 0);
static_assert(offsetof(ConnectionSettings, ip_address) == 1);
static_assert(offsetof(ConnectionSettings, tcp_port) == 20);
static_assert(offsetof(ConnectionSettings, com_port) == 24);
static_assert(offsetof(ConnectionSettings, baud_rate) == 32);

// The driver's device configuration: byte 1 on of the device's "config"
// file, byte 60 of the runtime's DeviceRecord, byte 220 of the
// configuration tool's device record.
struct DeviceConfigArea {
  int32_t scan_rate;  // scan period in milliseconds
  ConnectionSettings settings;
  uint8_t reserved40[664];
};
static_assert(sizeof(DeviceConfigArea) == 704);
static_assert(offsetof(DeviceConfigArea, scan_rate) == 0);
static_assert(offsetof(DeviceConfigArea, settings) == 4);
static_assert(offsetof(DeviceConfigArea, settings.connection) == 4);
static_assert(offsetof(DeviceConfigArea, settings.ip_address) == 5);
static_assert(offsetof(DeviceConfigArea, settings.tcp_port) == 24);
static_assert(offsetof(DeviceConfigArea, settings.com_port) == 28);
static_assert(offsetof(DeviceConfigArea, settings.baud_rate) == 36);
static_assert(offsetof(DeviceConfigArea, reserved40) == 40);

// The first two bytes of a channel record's hardware area (byte 188 of an
// analogue record, byte 192 of a digital one).
struct ChannelHwRecord {
  uint8_t type;    // AnalogHwType or DigitalHwType (hw_quantities.h)
  int8_t channel;  // instrument output 1 to 4; 0 not assigned
};
static_assert(sizeof(ChannelHwRecord) == 2);
static_assert(offsetof(ChannelHwRecord, type) == 0);
static_assert(offsetof(ChannelHwRecord, channel) == 1);

// Where the runtime's DeviceRecord holds the DeviceConfigArea.
inline constexpr size_t kDeviceRecordConfigOffset = 60;

#ifdef ZORPA_EX_BUILD
#define ZORPA_EX_API __attribute__((visibility("default")))
#else
#define ZORPA_EX_API
#endif

extern "C" {

// The description of a channel record's hardware area: the digital one
// when the record's channel type (byte 24) is DI or DO, else the analogue
// one. Kind and index are not used. Never null.
ZORPA_EX_API const structs_type* Ex_Get_Channel_Hw_Type(int kind, int index, const void* record);

// Fills `out` (`size` bytes) with the device's port text, taken from a
// runtime DeviceRecord: the IP address for an Ethernet connection (any
// Connection value but 0), else the serial port name. The text is cut to
// fit and terminated, and the rest of the buffer is NUL-filled.
ZORPA_EX_API void Ex_Get_Config_Port(const void* device_record, int size, char* out);

// The description of the DeviceConfigArea; the arguments are not used.
ZORPA_EX_API const structs_type* Ex_Get_Config_Type(const void* config, int size);

// The driver has no extra configuration: does nothing.
ZORPA_EX_API void Ex_Undecorate_Config_Extra(const void* config, int size, ExBlob* extra);

}  // extern "C"

typedef const structs_type* ExGetChannelHwTypeFn(int kind, int index, const void* record);
typedef void ExGetConfigPortFn(const void* device_record, int size, char* out);
typedef const structs_type* ExGetConfigTypeFn(const void* config, int size);
typedef void ExUndecorateConfigExtraFn(const void* config, int size, ExBlob* extra);
