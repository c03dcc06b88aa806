/*
 * Carries line framing between OsDcb and termios in both directions. osserial_DcbSupported is the
 * gate: a block must pass it before osserial_ApplyDcb, which checks nothing itself, turns it into
 * flag bits. osserial_DcbFromTermios goes the other way and can report flow control or parity
 * checking that the gate would refuse. No function here touches a descriptor; speed and modem
 * lines arrive as arguments.
 */
#include "platform/os_serial_dcb.h"

#include <sys/ioctl.h>

bool osserial_DcbSupported(const OsDcb& d) {
  constexpr uint32_t kRefused = kOsDcbParityCheck | kOsDcbOutxCtsFlow | kOsDcbOutxDsrFlow |
                                kOsDcbDsrSensitivity | kOsDcbOutX | kOsDcbInX | kOsDcbErrorChar |
                                kOsDcbNull | kOsDcbAbortOnError;
  if (d.baud_rate == 0) return false;
  if ((d.flags & kRefused) != 0) return false;
  if ((d.flags & kOsDcbDtrControlMask) > kOsDcbDtrControlEnable) return false;
  if ((d.flags & kOsDcbRtsControlMask) > kOsDcbRtsControlEnable) return false;
  // This range keeps osserial_ApplyDcb's index, byte_size - 5, inside its four-entry table.
  if (d.byte_size < 5 || d.byte_size > 8) return false;
  if (d.parity > kOsParitySpace) return false;
  switch (d.stop_bits) {
    case kOsStopBitsOne:
    case kOsStopBitsTwo: return true;
    case kOsStopBitsOneAndHalf: return d.byte_size == 5;
    default: return false;
  }
}

void osserial_ApplyDcb(const OsDcb& d, termios* t) {
  // Must come first: it sets eight data bits and no parity, which would undo framing applied
  // earlier.
  cfmakeraw(t);
  t->c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
  // Cleared before the new bits are OR-ed in; a CMSPAR left set would turn even parity into space.
  t->c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CIBAUD);
  t->c_cflag |= CLOCAL | CREAD;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t->c_cflag |= kSizes[d.byte_size - 5];
  if (d.stop_bits != kOsStopBitsOne) t->c_cflag |= CSTOPB;
  switch (d.parity) {
    case kOsParityOdd: t->c_cflag |= PARENB | PARODD; break;
    case kOsParityEven: t->c_cflag |= PARENB; break;
    // CMSPAR makes the parity bit constant; PARODD then selects 1 (mark) rather than 0 (space).
    case kOsParityMark: t->c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kOsParitySpace: t->c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
}

void osserial_DcbFromTermios(const termios& t, int lines, uint32_t bps, OsDcb* d) {
  *d = OsDcb{};
  d->length = sizeof(OsDcb);
  d->baud_rate = bps;
  uint32_t flags = kOsDcbBinary;
  if (t.c_iflag & INPCK) flags |= kOsDcbParityCheck;
  if (t.c_iflag & IXON) flags |= kOsDcbOutX;
  if (t.c_iflag & IXOFF) flags |= kOsDcbInX;
  if (lines & TIOCM_DTR) flags |= kOsDcbDtrControlEnable;
  // Under CRTSCTS the RTS line follows the flow control, so handshake is reported whatever its
  // present level.
  if (t.c_cflag & CRTSCTS)
    flags |= kOsDcbOutxCtsFlow | kOsDcbRtsControlHandshake;
  else if (lines & TIOCM_RTS)
    flags |= kOsDcbRtsControlEnable;
  d->flags = flags;
  switch (t.c_cflag & CSIZE) {
    case CS5: d->byte_size = 5; break;
    case CS6: d->byte_size = 6; break;
    case CS7: d->byte_size = 7; break;
    default: d->byte_size = 8; break;
  }
  if ((t.c_cflag & PARENB) == 0)
    d->parity = kOsParityNone;
  else if (t.c_cflag & CMSPAR)
    d->parity = (t.c_cflag & PARODD) ? kOsParityMark : kOsParitySpace;
  else
    d->parity = (t.c_cflag & PARODD) ? kOsParityOdd : kOsParityEven;
  // Needs byte_size from the switch above, because CSTOPB reads as 1.5 stop bits with 5 data bits
  // and as 2 otherwise.
  if ((t.c_cflag & CSTOPB) == 0)
    d->stop_bits = kOsStopBitsOne;
  else
    d->stop_bits = d->byte_size == 5 ? kOsStopBitsOneAndHalf : kOsStopBitsTwo;
  d->xon_char = static_cast<char>(t.c_cc[VSTART]);
  d->xoff_char = static_cast<char>(t.c_cc[VSTOP]);
  d->eof_char = static_cast<char>(t.c_cc[VEOF]);
}
