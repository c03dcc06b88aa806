// Handles whose objects keep state beside their descriptor (mailslot
// buffers, mutex mappings, a pipe server's name), so that os_CloseHandle
// releases every kind.
// Internal to the os layer.
#pragma once

// Each closes the handle with its state and returns true when `fd` is a
// handle of its kind; false (nothing done) otherwise.
bool os_ReleaseMailslotState(int fd);
bool os_ReleaseMutexState(int fd);
bool os_ReleasePipeState(int fd);
