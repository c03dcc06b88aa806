/*
 * Reads and writes a terminal's speed as a plain number; setting it first fetches the current
 * settings, so only the speed fields change.
 */
#include "platform/os_serial_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

int osserial_GetSpeed(int fd, uint32_t* bps) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return -1;
  *bps = t.c_ospeed;
  return 0;
}

int osserial_SetSpeed(int fd, uint32_t bps) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return -1;
  // Input speed zero-encoded in CIBAUD means "same as output".
  t.c_cflag &= ~(CBAUD | CIBAUD);
  // BOTHER makes the kernel take the rate from c_ospeed instead of a Bxxx code.
  t.c_cflag |= BOTHER;
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  int rc;
  do {
    rc = ioctl(fd, TCSETS2, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}
