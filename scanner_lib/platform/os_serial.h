// Serial ports: COMn names opened as Linux terminal devices, with the
// device-control-block and time-out model of Windows communication ports.
//
// A port name `COMn` (or `\\.\COMn`) is the device named by the value of
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM whose data is the port name (ignoring
// case); the value's name is the device path (/dev/ttyUSB0, a pseudo-terminal).
// With no such value, COMn is /dev/ttyS<n-1>. The port is opened exclusively
// (TIOCEXCL and flock): a second opener, in this process or another, gets 5.
//
// Every function returns 0, or -1 with the Windows code in errno and as the
// thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An open port; null is the invalid handle.
typedef struct OsSerialPort* OsSerialHandle;

// The device control block: the Windows record, 28 bytes. Only the fields
// below are interpreted; the others are kept in the record and ignored.
struct OsDcb {
  uint32_t length;     // DCBlength
  uint32_t baud_rate;  // bits per second; 0 is refused (on Linux it hangs up)
  uint32_t flags;      // the Windows bit-field word, kOsDcb* below
  uint16_t reserved;
  uint16_t xon_limit;
  uint16_t xoff_limit;
  uint8_t byte_size;  // data bits, 5 to 8
  uint8_t parity;     // kOsParity*
  uint8_t stop_bits;  // kOsStopBits*
  char xon_char;
  char xoff_char;
  char error_char;
  char eof_char;
  char evt_char;
  uint16_t reserved1;
};
static_assert(sizeof(OsDcb) == 28);
static_assert(offsetof(OsDcb, baud_rate) == 4);
static_assert(offsetof(OsDcb, flags) == 8);
static_assert(offsetof(OsDcb, byte_size) == 18);
static_assert(offsetof(OsDcb, parity) == 19);
static_assert(offsetof(OsDcb, stop_bits) == 20);
static_assert(offsetof(OsDcb, reserved1) == 26);

// Bits of OsDcb::flags.
inline constexpr uint32_t kOsDcbBinary = 0x0001;
inline constexpr uint32_t kOsDcbParityCheck = 0x0002;
inline constexpr uint32_t kOsDcbOutxCtsFlow = 0x0004;
inline constexpr uint32_t kOsDcbOutxDsrFlow = 0x0008;
inline constexpr uint32_t kOsDcbDtrControlMask = 0x0030;  // 0 off, on, handshake
inline constexpr uint32_t kOsDcbDtrControlEnable = 0x0010;
inline constexpr uint32_t kOsDcbDtrControlHandshake = 0x0020;
inline constexpr uint32_t kOsDcbDsrSensitivity = 0x0040;
inline constexpr uint32_t kOsDcbTxContinueOnXoff = 0x0080;
inline constexpr uint32_t kOsDcbOutX = 0x0100;
inline constexpr uint32_t kOsDcbInX = 0x0200;
inline constexpr uint32_t kOsDcbErrorChar = 0x0400;
inline constexpr uint32_t kOsDcbNull = 0x0800;
inline constexpr uint32_t kOsDcbRtsControlMask = 0x3000;  // 0 off, on, handshake, toggle
inline constexpr uint32_t kOsDcbRtsControlEnable = 0x1000;
inline constexpr uint32_t kOsDcbRtsControlHandshake = 0x2000;
inline constexpr uint32_t kOsDcbAbortOnError = 0x4000;

inline constexpr uint8_t kOsParityNone = 0;
inline constexpr uint8_t kOsParityOdd = 1;
inline constexpr uint8_t kOsParityEven = 2;
inline constexpr uint8_t kOsParityMark = 3;
inline constexpr uint8_t kOsParitySpace = 4;

inline constexpr uint8_t kOsStopBitsOne = 0;
inline constexpr uint8_t kOsStopBitsOneAndHalf = 1;  // only with 5 data bits
inline constexpr uint8_t kOsStopBitsTwo = 2;

// Time-outs in milliseconds, as the Windows record. Reads: a read ends when
// all bytes asked for have arrived; or when read_total_multiplier * bytes
// asked for + read_total_constant have passed (both 0: no total limit); or,
// once a byte has arrived, when read_interval passes without another one
// (0: no interval limit). read_interval kOsMaxDword with both total values 0
// returns at once with what is there; with multiplier kOsMaxDword and a
// constant between 0 and kOsMaxDword, a read returns as soon as anything is
// there and waits at most the constant for it. Writes: the write ends after
// write_total_multiplier * bytes + write_total_constant (both 0: no limit).
// A new port has no time-outs at all.
struct OsCommTimeouts {
  uint32_t read_interval;
  uint32_t read_total_multiplier;
  uint32_t read_total_constant;
  uint32_t write_total_multiplier;
  uint32_t write_total_constant;
};
static_assert(sizeof(OsCommTimeouts) == 20);

inline constexpr uint32_t kOsMaxDword = 0xFFFFFFFFu;

// os_SerialPurge flags. The abort flags are accepted and do nothing: no I/O
// is ever pending on a port between calls.
inline constexpr uint32_t kOsPurgeTxAbort = 0x1;
inline constexpr uint32_t kOsPurgeRxAbort = 0x2;
inline constexpr uint32_t kOsPurgeTxClear = 0x4;
inline constexpr uint32_t kOsPurgeRxClear = 0x8;

// The device path that `port` names, as os_SerialOpen finds it: 2 when the
// name is neither in the registry nor of the form COMn, 123 when the
// registry names a device path that is not absolute, or the registry's error.
// Returns a Windows code and leaves errno alone.
int32_t os_SerialDevicePath(const char* port, std::string* path);

// Opens the port for reading and writing, exclusively, keeping its current
// settings. 2 when the device does not exist, 5 when it is busy.
int os_SerialOpen(const char* port, OsSerialHandle* out);

// Releases exclusivity and closes. A null handle gives 6.
int os_SerialClose(OsSerialHandle h);

// The port's current settings. Flags reflect the terminal: binary always on,
// parity checking, CTS and XON/XOFF flow control, DTR and RTS lines.
int os_SerialGetState(OsSerialHandle h, OsDcb* dcb);

// Applies a control block in raw mode (no echo, no line-ending translation,
// no signal characters). Any non-zero baud rate is taken; the rest gives 87:
// parity checking, flow control of any kind, DTR or RTS handshaking, DSR
// sensitivity, error-character replacement, NUL stripping and abort on error
// are not offered, and are refused rather than ignored; binary mode and
// continue-after-XOFF change nothing here and are accepted. A pseudo-terminal
// has no modem lines, so DTR and RTS are only remembered, and its kernel
// driver keeps 8 data bits without parity whatever is asked.
int os_SerialSetState(OsSerialHandle h, const OsDcb* dcb);

int os_SerialGetTimeouts(OsSerialHandle h, OsCommTimeouts* t);
int os_SerialSetTimeouts(OsSerialHandle h, const OsCommTimeouts* t);

// Discards what waits to be sent and/or what has been received.
int os_SerialPurge(OsSerialHandle h, uint32_t flags);

// Bytes received and not yet read.
int os_SerialBytesWaiting(OsSerialHandle h, uint32_t* count);

// Writes under the write time-out. A write the time-out cuts short succeeds
// with the count written in *written, and leaves 1460 in errno and the last
// error so that a caller that wanted every byte has its code.
int os_SerialWrite(OsSerialHandle h, const void* buf, uint32_t len, uint32_t* written);

// Reads under the read time-outs. A read that times out succeeds with what
// arrived, possibly nothing. A device that has gone away gives 1117.
int os_SerialRead(OsSerialHandle h, void* buf, uint32_t len, uint32_t* read);
