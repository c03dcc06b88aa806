// Process facts and child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The process id as the system reports it. Tests may pretend another id
// (Linux ids exceed the 16 bits some layouts assume).
uint32_t os_GetCurrentProcessId();
void os_TestSetProcessId(uint32_t pid);  // 0 restores the real id

// The calling thread's id (the kernel's thread id).
uint32_t os_GetCurrentThreadId();

// Suspends the calling thread for ms milliseconds.
void os_Sleep(uint32_t ms);

// The operating-system version record: platform id 2 (NT family), major
// version 6. A test-only setter forces platform id 1 so the Windows 9x paths
// can be built and tested.
struct OsVersionInfo {
  uint32_t major_version;
  uint32_t minor_version;
  uint32_t build_number;
  uint32_t platform_id;
};
void os_GetVersionInfo(OsVersionInfo* out);
void os_TestSetPlatformId(uint32_t platform_id);  // 0 restores the real one

// Computer name (gethostname up to the first '.') and user name (the
// effective user). *size is the buffer size in; on success the length
// without terminator out and 1 is returned. When too small, *size gets the
// needed size including the terminator, 0 is returned and errno is 111
// (computer name) or 122 (user name).
int os_GetComputerName(char* buf, uint32_t* size);
int os_GetUserName(char* buf, uint32_t* size);

// What a running process was started as: the path of its program file
// (empty when this process may not see it) and its argument vector. 0, or
// -1 with errno 2 when no process of that id runs (one that has ended but
// was not yet waited for has no arguments, and counts as ended).
int os_GetProcessCommandLine(uint32_t pid, std::string* program, std::vector<std::string>* args);

// A creation flag of os_SpawnProcess, as CreateProcess names it: the child
// leads a process group of its own, so a terminal's Ctrl-C reaches only the
// parent, which stops the child its own way.
inline constexpr uint32_t kOsCreateNewProcessGroup = 0x00000200;

// Starts `path` (absolute, never searched, never through a shell) with the
// null-terminated argument vector argv (argv[0] included), with default
// signal handling and nothing blocked, as a new Windows process starts.
// `flags` is 0 or kOsCreateNewProcessGroup. 0 and the child's id in *pid,
// or -1 with errno.
int os_SpawnProcess(const char* path, char* const argv[], pid_t* pid, uint32_t flags = 0);

// Waits for a child to end; its exit status (0..255, or 256 + signal number
// when it was killed) in *exit_code. timeout kOsInfinite waits forever.
// 0, 1 on time-out (the child keeps running), or -1 with errno.
int os_WaitProcess(pid_t pid, uint32_t timeout_ms, int* exit_code);
