// Alarm and event records for the runtime's alarm processor, event counts
// for the loggers and notices for the derived-value processor.
//
// While a process writes one value table it opens a batch on it: the
// senders of alarm and warning records take the table's code from the batch,
// and the counting calls add up, per logger, how many events its channels
// started and ended and how many changed significantly. Closing the batch
// wakes each concerned logger once and tells DERIVED the table's code.
//
// Records go to the mailslot `xalarms` (as 296-byte EventRecords), derived
// notices to `derived`. Both slots stay open across batches; one that could
// not be opened, or whose reader went away, is tried again at a later send,
// at most once a second.
//
// The batch, the counters and the slots are process-wide and unguarded: one
// thread at a time. Callers hold the value table's lock around a batch; the
// batch holds the lock of the table's event segment inside it, from its
// opening until it closes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/db_directory.h"

inline constexpr size_t kEventRecordSize = 296;
inline constexpr uint32_t kEventNoValue = 0x7FFFFFFF;  // the bit pattern of "no value"
inline constexpr uint16_t kEventChannelBad = 0x8000;

// Kinds of a record (bits 0-2 of Flags).
inline constexpr uint32_t kEventAlarmRaised = 0;
inline constexpr uint32_t kEventAlarmCleared = 1;
inline constexpr uint32_t kEventKind2 = 2;
inline constexpr uint32_t kEventKind3 = 3;
inline constexpr uint32_t kEventWarningRaised = 4;
inline constexpr uint32_t kEventWarningCleared = 5;
inline constexpr uint32_t kEventKind6 = 6;
inline constexpr uint32_t kEventKind7 = 7;

// Bits of Flags above the kind.
inline constexpr uint32_t kEventFlagNumeric = 0x8;
inline constexpr uint32_t kEventFlagHigh = 0x10;
inline constexpr uint32_t kEventFlagDriveCommon = 0x20;
inline constexpr uint32_t kEventPriorityShift = 7;

// What the alarm processor reads from `xalarms`. Little-endian; every byte
// not named is zero.
struct EventRecord {
  char code[2];      // table code, not terminated
  uint16_t channel;  // channel number; bit 15 = bad
  uint16_t delay;    // alarm delay (alarm raised only)
  uint16_t reserved6;
  uint32_t flags;
  uint32_t value_bits;  // float32, or kEventNoValue
  char computer[16];    // NUL-terminated, 15 characters at most
  char user[33];        // NUL-terminated, 32 characters at most
  char text[227];       // NUL-terminated, 226 characters at most
  uint32_t flag;        // bit 0: sent by alarm_SendFlaggedAlarm
};
static_assert(sizeof(EventRecord) == kEventRecordSize);
static_assert(offsetof(EventRecord, channel) == 2);
static_assert(offsetof(EventRecord, delay) == 4);
static_assert(offsetof(EventRecord, flags) == 8);
static_assert(offsetof(EventRecord, value_bits) == 12);
static_assert(offsetof(EventRecord, computer) == 16);
static_assert(offsetof(EventRecord, user) == 32);
static_assert(offsetof(EventRecord, text) == 65);
static_assert(offsetof(EventRecord, flag) == 292);

// Logger wake-up codes: base + (events started - events ended), with the
// significant-change base when the logger's channels changed significantly.
inline constexpr int32_t kLoggerNotifyBase = 200000;
inline constexpr uint32_t kLoggerNotifySigBase = 0x80030D40u;
// Counters kept per logger; loggers beyond them are not counted.
inline constexpr uint32_t kAlarmMaxLoggers = 2000;

// Batch. Channels are 0-based indexes of the batch's table.
// Opens the batch on `table` (a value table of the runtime database). 0, or
// -1 when the event segment does not exist or its lock cannot be opened, the
// table is malformed, or a batch is already open (errno 0 for a bad segment,
// 87 for a nested batch).
int alarm_BeginBatch(const ValueTable* table);
// The same for a writer that has checked the table and found its event
// segment (shm_Resolve) once, and keeps that record while the batch is open.
struct ShmResolved;
int alarm_BeginBatchOn(const DbValueTableView* table, const ShmResolved* event);
// The same for a writer that has taken the event segment's lock itself: the
// batch opens on that lock and alarm_EndBatch releases it. -1 (the lock
// left to the caller) when a batch is open already or the segment is bad.
int alarm_AdoptBatch(const DbValueTableView* table, const ShmResolved* event);
// Wakes the loggers whose counts changed, unlocks, tells DERIVED and closes
// the batch. 0, or -1 when no batch is open.
int alarm_EndBatch();

// Count for DERIVED and for every logger that records the channel. 0, or -1
// when no batch is open or the channel is not in the table.
int alarm_CountEventStart(uint16_t channel);
int alarm_CountEventEnd(uint16_t channel);
int alarm_CountSigChange(uint16_t channel);  // loggers only
// 1, counting one change for DERIVED, when the channel feeds DERIVED; else 0.
int alarm_MarkDerived(uint16_t channel);

// Senders with the caller's identity. The status word is only read; a null
// value pointer sends "no value". Kinds 0 and 4 return -1 when no batch is
// open, the channel is not in the table or the record could not be written
// (errno set); records are dropped, returning 0, while ALARM does not run.
int alarm_SendAlarmRaised(uint16_t channel, const uint32_t* status, int drive_common,
                          uint8_t priority, uint16_t delay, const char* computer, const char* user,
                          const float* value);
int alarm_SendAlarmCleared(uint16_t channel, const uint32_t* status, const char* computer,
                           const char* user, const float* value);
int alarm_SendWarningRaised(uint16_t channel, const uint32_t* status, uint8_t priority,
                            const char* computer, const char* user, const float* value);
int alarm_SendWarningCleared(uint16_t channel, const uint32_t* status, const char* computer,
                             const char* user, const float* value);
// Records outside a batch; each closes the alarm slot after its record.
void alarm_SendKind2(const char* code, uint16_t channel, const char* computer, const char* user,
                     const char* text);
void alarm_SendKind3(const char* computer, const char* user);
int alarm_SendKind6(const char* code, uint16_t channel, const char* computer, const char* user);
int alarm_SendKind7(const char* code, uint16_t channel, const char* computer, const char* user);
// An alarm-raised record with Flag bit 0, the batch's code and the channel
// number as given. 0.
int alarm_SendFlaggedAlarm(uint16_t channel, const uint32_t* status, const char* computer,
                           const char* user, const float* value);

// The same with this process's computer and user names and no value.
int alarm_SendAlarmRaisedLocal(uint16_t channel, const uint32_t* status, int drive_common,
                               uint8_t priority, uint16_t delay);
int alarm_SendAlarmRaisedLocalNoDelay(uint16_t channel, const uint32_t* status, int drive_common,
                                      uint8_t priority);
int alarm_SendAlarmClearedLocal(uint16_t channel, const uint32_t* status);
int alarm_SendWarningRaisedLocal(uint16_t channel, const uint32_t* status, uint8_t priority);
int alarm_SendWarningClearedLocal(uint16_t channel, const uint32_t* status);
void alarm_SendKind2Local(const char* code, uint16_t channel);
void alarm_SendKind3Local();
int alarm_SendKind6Local(const char* code, uint16_t channel);
int alarm_SendKind7Local(const char* code, uint16_t channel);

// The slots: a write handle, or -1 for none.
int alarm_OpenAlarmSlot();
// Closes the alarm slot; the next record looks for ALARM at once.
void alarm_CloseAlarmSlot();
int alarm_OpenDerivedSlot();
// Closes an open derived slot: 1 when the close succeeded, else 0; 0 and
// nothing done when none is open.
int alarm_CloseDerivedSlot();

// This process's computer name (15 characters at most) and user name (32 at
// most), read from the system at each call; empty when unknown.
void alarm_GetOwnIdentity(char (&computer)[16], char (&user)[33]);

// Tests only: how long a slot that could not be opened is left alone before
// the next try (default 1000 ms).
void alarm_TestSetRetryInterval(uint32_t ms);
