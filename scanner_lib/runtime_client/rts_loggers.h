// The runtime's loggers, commanded, counted and listed through the runtime
// server, with the runtime's LOGCAP.TXT standing in for the count when the
// server does not answer; and the reconfigure guard, which disables the
// active loggers around a command that reconfigures a processor or a
// device, after asking the user, when the server machine's registry value
// "ReconfigureLoggers" under SOFTWARE\Quenvald\Vantorix says ON.
//
// Names, texts and the user name go into requests only when they hold no
// ',', ';' or control character (else 87); a request longer than its
// command's buffer is refused with 111. Neither sends anything.
#pragma once

#include <cstddef>
#include <cstdint>

// One logger as the TL command lists it.
struct LoggerTableRecord {
  char name[130];
  uint8_t active;  // not 0: the guard disables and re-enables it
  uint8_t number2;
  uint8_t number3;
  char text[255];
  int32_t number4;
};
static_assert(sizeof(LoggerTableRecord) == 392);
static_assert(offsetof(LoggerTableRecord, active) == 130);
static_assert(offsetof(LoggerTableRecord, number2) == 131);
static_assert(offsetof(LoggerTableRecord, number3) == 132);
static_assert(offsetof(LoggerTableRecord, text) == 133);
static_assert(offsetof(LoggerTableRecord, number4) == 388);

// One logger as the access filter takes it: filled from LOGCAP.TXT (the
// type name) and by its callers; what follows the print name is copied
// with the record and not read.
struct LoggerListRecord {
  char type_name[10];  // up to 8 characters, lower case
  uint16_t number;
  char print_name[130];
};
static_assert(sizeof(LoggerListRecord) == 142);
static_assert(offsetof(LoggerListRecord, number) == 10);
static_assert(offsetof(LoggerListRecord, print_name) == 12);

inline constexpr int kRtsReconfigureListMax = 2000;
inline constexpr const char* kRtsReconfigureCaption = "Reconfigure Loggers";
inline constexpr const char* kRtsReconfigureQuestion =
    "Do you wish to disable and re-enable loggers";

// CL: code 'F' or 'S' (either case), or a number of 256 or more. Another
// letter: -1 with errno 0, nothing sent.
int rts_CommandLogger(const char* server, int code, const char* name);
// DL and EL, with this process's user name.
int rts_DisableLogger(const char* server, const char* name);
int rts_EnableLogger(const char* server, const char* name);
int rts_SendRL(const char* server, const char* name);
int rts_SendYL(const char* server, const char* first, const char* second);
int rts_SendML(const char* server, const char* first, const char* second);
int rts_SendXL(const char* server, const char* first, const char* second);
// NL: the logger of that number; on result 1 its name (24 characters at
// most) in name (25 bytes), else name is emptied.
int rts_GetLoggerName(const char* server, int number, char* name);
// TL: stores at most the records the selector asks for. The records
// stored, 0, or -1.
int rts_GetLoggerTable(const char* server, const char* selector, LoggerTableRecord* records);
// QL, else the record count of LOGCAP.TXT; -1.
int rts_CountLoggers(const char* server);

// A LOGCAP.TXT record's first field into record's type name (lower case):
// 1, or -2 with the capture-file reader's error text composed ("no logger
// name specified", "logger type name too long", "invalid logger type name"
// for a name that could leave the loggers' directory).
int rts_ParseLoggerRecord(LoggerListRecord* record, char** fields, const int* offsets, int nfields);
// "LOGGERS\<type name>_<number>" in a process-wide buffer valid until the
// next call; NULL with errno 123 for a type name that is not one plain
// path component.
const char* rts_FormatLoggerPath(const char* type_name, int number);

// 1 when the server machine's switch is on, else 0.
int rts_IsReconfigureLoggersOn(const char* server);
// With the switch on: lists the loggers and, when any is active, asks the
// user; on Yes disables the active ones and keeps them for the re-enable.
// 0 (done, nothing to do or declined), or -1 (a failed count or list, or a
// failed disable, after which the ones already disabled are enabled again).
int rts_DisableLoggersForReconfigure(const char* server);
// Enables the loggers the guard disabled, whatever the switch says now.
// Every one is tried; those that fail stay listed. 0, or -1.
int rts_ReenableLoggers(const char* server);

// Tests: the loggers the guard holds for the re-enable.
int rts_TestReconfigureCount();
