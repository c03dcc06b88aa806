// The process's wake-up mailslot: other processes wake it with 4-byte codes
// on `\\.\mailslot\qv_<pid>.slt` (Windows 9x: `\\.\mailslot\process\<PID>`,
// upper-case hexadecimal). A reader thread hands each code to the handler; the
// main thread sleeps in wake_Wait until a handler has run, and closes the gate
// while it reads what the handler writes.
#pragma once

#include <cstdint>

// Wake-up codes.
inline constexpr int32_t kWakeStop = 31;
inline constexpr int32_t kWakeSlotSignal = 32;
inline constexpr int32_t kWakeScan = 300;
inline constexpr int32_t kWakeReconfigure = 302;
inline constexpr int32_t kWakeResetCounters = 303;
inline constexpr int32_t kWakeInitialiseValues = 304;
inline constexpr int32_t kWakeValuesWritten = 305;

// Receives each code, under the wake lock and only while the gate is open.
// It must only record what the code asks for and return; the result is not
// used.
using WakeHandler = int (*)(int32_t code);

// Installs the handler. At the first call creates the mailslot (maximum
// message 4 bytes), the gate (open), the wake event and the reader thread, and
// returns NULL with errno 0; when already installed swaps the handler only
// (the gate stays as it is) and returns the previous one with errno 0. On
// failure NULL with errno set, and nothing is left installed.
WakeHandler wake_Install(WakeHandler handler);

// Stops and joins the reader, then closes the mailslot and events. Does
// nothing when not installed, or when called from a handler.
void wake_Uninstall();

// Runs the handler for one code once the gate is open. Dropped when not
// installed. Called by the thread that holds the gate closed, the code waits
// for the gate to open instead (it is delivered by the call that opens it).
void wake_Dispatch(int32_t code);

// The reader thread's body: takes 4-byte messages off the mailslot and
// dispatches them until uninstalled. Returns 1.
int wake_ReaderThread(int mailslot);

// 1 closes the gate, 0 opens it; closing waits for a running handler. 0, or
// -1 when not installed.
int wake_SetGate(int close);
// Closes the gate without the wake lock: a running handler is not waited for.
void wake_CloseGate();

// Opens the gate and waits until a handler has run since the caller last
// looked (the gate was last closed or the last wait ended), another handle of
// the wait set is signalled, or ms milliseconds pass (0: no time limit).
// Returns 0. Not installed and with an empty wait set it sleeps for ms (and
// returns at once for 0, which would never end).
int wake_Wait(uint32_t ms);
// wake_Wait(n * 10); 0 waits without time limit.
int wake_WaitTicks(uint32_t ticks);

// Ends the main thread's wait (the one running, or else the next) as a
// handler's run would, without running one: for a thread of this process
// that recorded a request itself and must not depend on the mailslot, as a
// stop signal must not. Does nothing when not installed.
void wake_Interrupt();

// The wait set holds the wake event and up to 9 more descriptors.
// 0, or -1 when full.
int wake_AddHandle(int handle);
// Removes the first occurrence. 0, or -1 when absent.
int wake_RemoveHandle(int handle);

// Window messages do not exist here; the switch is kept for callers.
void wake_EnableMessagePump();

int32_t wake_GetLastCode();
void wake_ClearLastCode();

// Sends a code to a process: to the own process it is dispatched on the
// calling thread (see wake_Dispatch); to another it is one 4-byte message on
// its mailslot. 0, or -1 with errno (2 when the process has no mailslot).
int wake_Send(uint32_t pid, int32_t code);

// Opens `\\.\mailslot\<name>` of this computer for writing: the write handle
// (close it with os_CloseHandle, write with os_WriteMailslot), or -1 with
// errno.
int wake_OpenSlot(const char* name);
