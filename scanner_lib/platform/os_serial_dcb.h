// Translation between device control blocks and terminal settings.
// Internal to the os layer (os_serial.cpp and its tests).
#pragma once

#include <termios.h>

#include <cstdint>

#include "platform/os_serial.h"

// True when os_SerialSetState can honour every setting of `d`.
bool osserial_DcbSupported(const OsDcb& d);

// Puts `t` in raw mode with the framing of `d` (data bits, stop bits,
// parity), receiver on, modem status ignored, no flow control. The speed is
// left as it was. `d` must be one osserial_DcbSupported accepts.
void osserial_ApplyDcb(const OsDcb& d, termios* t);

// The control block of settings `t` with the modem lines `lines` (TIOCM_*)
// at `bps` bits per second.
void osserial_DcbFromTermios(const termios& t, int lines, uint32_t bps, OsDcb* d);
