// Exact line speeds through the kernel's termios2 interface, kept apart
// because its header cannot share a translation unit with <termios.h>.
// Internal to the os layer; each returns 0, or -1 with the POSIX errno.
#pragma once

#include <cstdint>

// The output speed in bits per second, whatever the way it was set.
int osserial_GetSpeed(int fd, uint32_t* bps);

// Sets input and output speed to `bps`, which need not be a standard rate.
int osserial_SetSpeed(int fd, uint32_t bps);
