// The scanner process ZORPA_sc: started by the runtime server as
// `ZORPA_sc <device number>`, it finds its device in qv_device, enters the
// device's configuration directory, sets up its memory, initialises the
// instrument and then serves the wake-up codes of the runtime server until
// the stop code (or SIGTERM or SIGINT, which become the stop code) ends it.
//
// The scanner never polls: it scans only when asked with code 300, and
// between requests the main thread sleeps without a time-out.
#pragma once

#include <cstdint>
#include <string>

#include "database/time_util.h"

struct DeviceRecord;

// The wake-up handler: records what the code asks for (31 stop, 300 scan,
// 302 reconfigure, 303 reset counters, 304 initialise values; other codes
// nothing). Runs on the wake-up reader thread while the gate is open. 0.
int scan_OnMessage(int32_t code);

// Whether process pid runs as a scanner of `device`: started with one
// argument, and with both the name it was started as and its program file
// (where this process may see it) leading to that device record, as a
// scanner finds its own. A pid the system has given to another program
// since, or one that has ended, is not.
bool scan_IsScannerOf(uint32_t pid, const DeviceRecord* device);

// The driver prefix from the program's path: its file name (after the last
// '/' or '\') cut at its last '_'. false when the file name has no '_'.
bool scan_DriverPrefix(const char* program, std::string* prefix);

// The device number from its argument: the leading decimal integer (after
// white space, with an optional sign), modulo 65536.
uint16_t scan_ParseDeviceNumber(const char* text);

// 1 when the device's directory name can be entered as one path
// component of the configuration root: not empty, not "." or "..", no
// separator or drive colon.
int scan_IsPlainDirectoryName(const char* name);

// The saved-values timer at `now`: 0 while it is not due (now within one
// period before it, or on it); else 1, with the timer moved on by whole
// periods until it lies after now, or set to now + one period when it was
// more than one period ahead or more than two behind.
int scan_SaveTimerDue(const Timestamp* now, Timestamp* timer, int32_t save_rate_ms);

// The process's priority as high as it is allowed: the lowest real-time
// priority where permitted, else the best nice value. Never fails: a
// lesser priority is accepted, as Windows grants a lesser class silently.
void scan_SetRealtimePriority();

// The main loop: one request per pass, reconfigure before initialise
// values before reset counters before the timed saving of changed outputs
// (when it is due) before scans; otherwise a wait for the next code. A failed request is reported
// and the device initialised again. Returns when running becomes 0.
void scan_MainLoop();

// The whole process. Does not return.
[[noreturn]] void scan_Main(int argc, char** argv);
