/*
 * Checks how POSIX errors become Windows codes, with one table for files and one for sockets, and
 * how the last error is kept per thread, mirrored in errno and restored by a scope guard. It also
 * checks that the process ignores SIGPIPE.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace {

TEST(OsError, TranslatesPosixErrors) {
  struct Case {
    int posix;
    int32_t file;
    int32_t socket;
  };
  // The columns part where sockets have codes of their own: ETIMEDOUT is 1460 for a file and 10060
  // for a socket.
  const Case cases[] = {
      {ENOENT, 2, 2},      {ENXIO, 2, 2},           {ENODEV, 2, 2},
      {ENOTDIR, 3, 3},     {EMFILE, 4, 4},          {EACCES, 5, 5},
      {EPERM, 5, 5},       {EBADF, 6, 6},           {ENOMEM, 8, 8},
      {EINVAL, 87, 87},    {ENOSPC, 112, 112},      {EEXIST, 183, 183},
      {ENAMETOOLONG, 206, 206}, {EPIPE, 109, 10054}, {EIO, 1117, 1117},
      {ETIMEDOUT, 1460, 10060}, {ECONNREFUSED, 87, 10061}, {ECONNRESET, 87, 10054},
      {ECONNABORTED, 87, 10053}, {EHOSTUNREACH, 87, 10065}, {ENETUNREACH, 87, 10051},
      {ENOTCONN, 87, 10057}, {EADDRNOTAVAIL, 87, 10049},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_ErrorFromErrno(c.posix), c.file) << c.posix;
    EXPECT_EQ(os_SocketErrorFromErrno(c.posix), c.socket) << c.posix;
  }
}

TEST(OsError, LastErrorIsPerThread) {
  os_SetError(183);
  EXPECT_EQ(errno, 183);
  // Starts at -1, so the 0 expected below must have come from the new thread.
  int32_t other = -1;
  std::thread([&] { other = os_GetLastError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(os_GetLastError(), 183);
}

TEST(OsError, KeeperRestoresAcrossCleanUp) {
  os_SetError(5);
  {
    OsErrorKeeper keep;
    os_SetError(2);
  }
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(os_GetLastError(), 5);
}

TEST(OsError, SigpipeIsIgnored) {
  struct sigaction sa{};
  // A null new action just reads the current one.
  sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace
