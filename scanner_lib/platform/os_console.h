// A process console: standard error. Every process has one, so giving the
// process a console always succeeds, and releasing it leaves standard error
// open for the rest of the process.
#pragma once

#include <cstdint>

// Gives the process a console when it has none (AllocConsole): 1.
int os_AllocConsole();
// Releases the process's console (FreeConsole): 1.
int os_FreeConsole();

// A handle for writing to the console (CONOUT$): a close-on-exec duplicate
// of standard error, closed with os_CloseHandle. -1 with errno when
// standard error is not open.
int os_OpenConsoleOutput();

// Writes all `count` bytes to a console or file handle, retrying short
// writes and interruptions. 0, or -1 with errno.
int os_WriteHandle(int handle, const void* data, uint32_t count);

// Standard input, output and error that are not open are opened on
// /dev/null, so no descriptor the process opens later can take their
// numbers (closing standard input would then close it). 0, or -1 with
// errno.
int os_ReserveStandardHandles();
