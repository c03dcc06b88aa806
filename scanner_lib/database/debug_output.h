// A device's debug output: lets an engineer watch a running scanner's
// traffic without restarting it. Registry values named after the device,
// in HKEY_LOCAL_MACHINE\SOFTWARE\Quenvald\<product>, switch it and choose
// its outputs:
//   <name>_Debug      on when the text begins with "ON" in any case;
//   <name>_DebugType  "CON" adds the console, "FILE" the log file (upper
//                     case, anywhere in the text); the debugger output is
//                     always on while switched on;
//   <name>_DebugFile  the log file, emptied each time it is opened;
//   <name>_DebugRx<counter>, <name>_DebugTx<counter>  counter references.
// A change of the key is noticed at the next write; the values other than
// <name>_Debug take effect when <name>_Debug changes between on and off.
//
// Console and file receive the texts exactly as written; the debugger
// output receives whole lines "<name> : <texts>", one per text that ends in
// a line feed, at most 4999 characters each.
//
// Every failure is silent: an output that cannot be opened receives
// nothing. Not locked: one thread at a time.
//
// The scanner creates one at start-up; the instrument link echoes its
// traffic into it and the runtime-server client its trace lines. A process
// that creates none (the configuration dialogs) writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_registry.h"

// A value table's channel: 1 or 2 letters (the table's code, upper case)
// and a channel number from 1 to 10000. Number 0: no reference.
struct TagReference {
  char prefix[5];
  int16_t number;
};

// Outputs.
inline constexpr uint8_t kDebugConsole = 0x1;
inline constexpr uint8_t kDebugFile = 0x2;
inline constexpr uint8_t kDebugDebugger = 0x4;

// Counter index of the references: 0 Count, 1 TimeoutCount,
// 2 CommErrorCount, 3 CRCErrorCount, 4 GoodPacketCount.
inline constexpr int kDebugCounterCount = 5;

// Longest line handed to the debugger output.
inline constexpr size_t kDebugLineMax = 4999;

class DebugLog {
 public:
  // Opens (or creates) the settings key and loads the settings. `name` is
  // kept to its first 131 characters.
  explicit DebugLog(const char* name);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Re-arms the change notification, then applies the registry values.
  void LoadSettings();
  // Writes the text to the enabled outputs, first applying a change of the
  // settings key.
  void Write(const char* text);
  void Print(const char* text);
  // True when any output is enabled.
  bool IsActive() const;

  // Adds `amount` to the counter channel that reference `index` (0 to 4)
  // names: its value is read as a float, taken as an unsigned 32-bit count,
  // and written back as an analogue output value with the value store's
  // evaluation. Nothing without a reference or when the value cannot be
  // read.
  void AddRx(int index, uint32_t amount);
  void AddTx(int index, uint32_t amount);
  void AddRxCount(uint32_t amount) { AddRx(0, amount); }
  void AddRxTimeoutCount(uint32_t amount) { AddRx(1, amount); }
  void AddRxCommErrorCount(uint32_t amount) { AddRx(2, amount); }
  void AddRxCRCErrorCount(uint32_t amount) { AddRx(3, amount); }
  void AddRxGoodPacketCount(uint32_t amount) { AddRx(4, amount); }
  void AddTxCount(uint32_t amount) { AddTx(0, amount); }
  void AddTxTimeoutCount(uint32_t amount) { AddTx(1, amount); }
  void AddTxCommErrorCount(uint32_t amount) { AddTx(2, amount); }
  void AddTxCRCErrorCount(uint32_t amount) { AddTx(3, amount); }
  void AddTxGoodPacketCount(uint32_t amount) { AddTx(4, amount); }

  // 1 when `text` is a valid reference (slots filled), else 0 with the
  // prefix emptied and the number 0. `prefix` has room for 5 bytes.
  static int ParseTagReference(const char* text, char* prefix, int16_t* number);

  // The state the settings gave.
  uint8_t Outputs() const { return outputs_; }
  bool SwitchedOn() const { return switched_on_ != 0; }
  // Counter references by index; an index outside 0 to 4 gives none.
  TagReference RxReference(int index) const;
  TagReference TxReference(int index) const;
  // The event the registry signals on a change of the settings key; -1
  // when there is none.
  int ChangeEvent() const { return change_event_; }

 private:
  bool ReadValue(const std::string& value_name, std::string* text) const;
  void ApplyFile();
  void ApplyConsole();
  void LoadReferences();
  void WriteDebugger(const char* text, size_t length);

  int file_ = -1;
  int console_ = -1;
  uint8_t outputs_ = 0;
  TagReference rx_[kDebugCounterCount] = {};
  TagReference tx_[kDebugCounterCount] = {};
  int32_t switched_on_ = 0;
  HKEY key_ = nullptr;
  std::string name_;
  std::string line_;
  int change_event_ = -1;
  // The count of notification signals when the change event was last found
  // clear (os_RegNotifySignalCount).
  uint64_t clear_at_ = UINT64_MAX;
};

// Replaces the process's debug output by a new one named `name`; none when
// it cannot be allocated.
void debug_Create(const char* name);
// Deletes it; afterwards there is none.
void debug_Destroy();
// DebugLog::Write on the process's debug output; nothing when there is none.
void debug_Write(const char* text);
// Writes each byte as "0x%02x " (one write per byte).
void debug_WriteHex(const void* bytes, int count);

// The counting operation of the same name on the process's debug output,
// if any.
void debug_AddRxCount(uint32_t amount);
void debug_AddRxTimeoutCount(uint32_t amount);
void debug_AddRxCommErrorCount(uint32_t amount);
void debug_AddRxCRCErrorCount(uint32_t amount);
void debug_AddRxGoodPacketCount(uint32_t amount);
void debug_AddTxCount(uint32_t amount);
void debug_AddTxTimeoutCount(uint32_t amount);
void debug_AddTxCommErrorCount(uint32_t amount);
void debug_AddTxCRCErrorCount(uint32_t amount);
void debug_AddTxGoodPacketCount(uint32_t amount);
