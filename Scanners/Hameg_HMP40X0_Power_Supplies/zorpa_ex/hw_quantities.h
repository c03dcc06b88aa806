// What a channel of an output carries: one table per channel view, one row
// per quantity, keyed by the Type byte of the channel's ChannelHwRecord
// (AnalogHwType for AI and AO, DigitalHwType for DI and DO). A row holds
// every fact of its quantity the driver's parts use: the identifier its
// Type is written as in XML and schemas (ZORPA_ex), the item of the channel
// dialog's type list (ZORPA_cf), the query an input reads it with and the
// keyword of the line an output sets it with (the SCPI protocol). A
// quantity without a keyword cannot be set: its output channels never send
// a setting. hmp-sim answers every row.
//
// Constant data in a header, so that each plug-in and hmp-sim reads the
// same rows without linking another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// AnalogHwType.
inline constexpr uint8_t kHwVoltage = 0;
inline constexpr uint8_t kHwCurrent = 1;
inline constexpr uint8_t kHwVoltageProtection = 2;
inline constexpr uint8_t kHwFuseDelay = 3;

// DigitalHwType.
inline constexpr uint8_t kHwOutputStatus = 0;
inline constexpr uint8_t kHwFuseActivation = 1;
inline constexpr uint8_t kHwFuseTripStatus = 2;

struct HwQuantity {
  uint8_t type;         // the Type byte
  const char* id;       // in XML, matched exactly
  const char* label;    // in the channel dialog's type list
  const char* query;    // the whole line, with its line feed
  const char* keyword;  // of "<keyword> <value>\n" or "<keyword> ON|OFF\n"; null: not settable
};

inline constexpr HwQuantity kAnalogQuantities[] = {
    {kHwVoltage, "Voltage", "Voltage", "MEAS:VOLT?\n", "VOLT"},
    {kHwCurrent, "Current", "Current", "MEAS:CURR?\n", "CURR"},
    {kHwVoltageProtection, "Voltage Protection", "Voltage Protection", "VOLT:PROT?\n", "VOLT:PROT"},
    {kHwFuseDelay, "Fuse Delay", "Fuse Delay", "FUSE:DEL?\n", "FUSE:DEL"},
};

// The dialog's item for Output Status is spelt as that dialog has always
// shown it; stored files write the word.
inline constexpr HwQuantity kDigitalQuantities[] = {
    {kHwOutputStatus, "Output Status", "Output Staus", "OUTP:STAT?\n", "OUTP:STAT"},
    {kHwFuseActivation, "Fuse Activation", "Fuse Activation", "FUSE:STAT?\n", "FUSE:STAT"},
    {kHwFuseTripStatus, "Fuse Trip Status", "Fuse Trip Status", "FUSE:TRIP?\n", nullptr},
};

// Row t is Type t, so that a Type finds its row by position; and every row
// names its quantity and reads it.
constexpr bool hw_RowsComplete(std::span<const HwQuantity> rows) {
  for (size_t t = 0; t < rows.size(); ++t) {
    const HwQuantity& q = rows[t];
    if (q.type != t || q.id == nullptr || q.label == nullptr || q.query == nullptr) return false;
  }
  return true;
}
static_assert(hw_RowsComplete(kAnalogQuantities));
static_assert(hw_RowsComplete(kDigitalQuantities));

// The row of a Type byte; null for a Type the table has no quantity for.
constexpr const HwQuantity* hw_QuantityOf(std::span<const HwQuantity> rows, uint8_t type) {
  return type < rows.size() ? &rows[type] : nullptr;
}
