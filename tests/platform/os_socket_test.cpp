/*
 * Tests the TCP client layer against plain kernel sockets on the loopback address, within one
 * process and one thread. connect_pair makes a listener, connects client_ through the layer and
 * accepts the other end as server_, which tests then use, close or leave unread to provoke each
 * outcome. Results are checked as Winsock error numbers, in errno and mostly through
 * os_WsaGetLastError too. Timed tests set a short limit and check the elapsed time from both
 * sides, with generous room above for slow machines.
 */
#include "platform/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A test-side descriptor, closed at scope end.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Closes the descriptor held so far before taking the other one. The source is then set to
      // -1, so that one descriptor is not closed by two owners.
      reset(o.fd_);
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
Fd listen_local(int backlog, uint16_t* port, int rcvbuf = 0) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The checks here are EXPECT and not ASSERT, because ASSERT returns without a value and cannot
  // be used in a function that returns one.
  EXPECT_GE(fd.get(), 0);
  // Must come before listen: accepted connections inherit the buffer size from the listener, and
  // the window scale is settled during the handshake.
  if (rcvbuf > 0) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(listen(fd.get(), backlog), 0);
  // The address was bound with port 0, which lets the kernel choose, so the real number has to be
  // read back.
  socklen_t len = sizeof sa;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Receives exactly n bytes on a test socket, bounded by a poll time-out.
std::string recv_exact(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) break;
    char buf[4096];
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

class Socket : public vtxtest::IsolatedTest {
 protected:
  void TearDown() override {
    if (client_ != kOsInvalidSocket) os_CloseSocket(client_);
  }

  // Connects client_ to a fresh listener and accepts the server side.
  void connect_pair(int rcvbuf = 0) {
    uint16_t port = 0;
    listener_ = listen_local(4, &port, rcvbuf);
    // The kernel completes the handshake into the listener's queue, so the connect can finish
    // before accept is called and no second thread is needed.
    ASSERT_EQ(os_TcpConnect("127.0.0.1", port, 1000, &client_), 0) << errno;
    server_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(server_.get(), 0);
  }

  Fd listener_;
  Fd server_;
  OsSocket client_ = kOsInvalidSocket;
};

TEST_F(Socket, ConnectsWithNoDelayAndCarriesBytesBothWays) {
  connect_pair();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  EXPECT_NE(fcntl(client_, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(client_, F_GETFL) & O_NONBLOCK, 0) << "back to blocking after the connect";

  const std::string query = "MEAS:VOLT?\n";
  ASSERT_EQ(os_SocketSetSendTimeout(client_, 1000), 0);
  EXPECT_EQ(os_Send(client_, query.data(), static_cast<uint32_t>(query.size())),
            static_cast<int>(query.size()));
  EXPECT_EQ(recv_exact(server_.get(), query.size()), query);

  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  ASSERT_EQ(send(server_.get(), all.data(), all.size(), 0), 256);
  ASSERT_EQ(os_SocketSetRecvTimeout(client_, 1000), 0);
  std::string got;
  // TCP keeps no message boundaries, so the 256 bytes may come in several pieces even though buf
  // could hold them all.
  while (got.size() < all.size()) {
    char buf[300];
    const int n = os_Recv(client_, buf, sizeof buf);
    ASSERT_GT(n, 0) << os_WsaGetLastError();
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, all);
}

TEST_F(Socket, ClosedPortIsRefusedWith10061) {
  uint16_t port = 0;
  // The returned Fd is a temporary and closes at the end of this statement; only the port number
  // survives, and nothing listens on it any more.
  listen_local(1, &port);  // bound, then closed at once
  // Starts as a value other than kOsInvalidSocket, so the last check proves that a failed connect
  // overwrites it.
  OsSocket s = 123;
  EXPECT_EQ(os_TcpConnect("127.0.0.1", port, 1000, &s), -1);
  EXPECT_EQ(errno, oserr::kWsaConnRefused);
  EXPECT_EQ(os_WsaGetLastError(), oserr::kWsaConnRefused);
  EXPECT_EQ(s, kOsInvalidSocket);
}

TEST_F(Socket, ConnectThatIsNotAnsweredTimesOutWith10060) {
  // A listener with backlog 0 completes one connection; the kernel drops
  // the SYNs of the next ones while that one waits to be accepted.
  uint16_t port = 0;
  Fd listener = listen_local(0, &port);
  // Keeps the filling connections open until the test ends, so that the listener's queue stays
  // full during the connect being timed.
  std::vector<Fd> fillers;
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd pfd{c.get(), POLLOUT, 0};
    // A non-blocking connect becomes writable once it succeeds or fails. A poll that returns 0
    // after 200 ms means that the SYN went unanswered, which is the state the test needs.
    full = poll(&pfd, 1, 200) == 0;
    fillers.push_back(std::move(c));
  }
  if (!full) GTEST_SKIP() << "the kernel accepted every connection despite the full backlog";

  OsSocket s = kOsInvalidSocket;
  const auto start = Clock::now();
  EXPECT_EQ(os_TcpConnect("127.0.0.1", port, 300, &s), -1);
  const long long spent = ms_since(start);
  EXPECT_EQ(errno, oserr::kWsaTimedOut);
  EXPECT_EQ(os_WsaGetLastError(), oserr::kWsaTimedOut);
  EXPECT_EQ(s, kOsInvalidSocket);
  EXPECT_GE(spent, 300);
  EXPECT_LT(spent, 5000);
}

TEST_F(Socket, ReceiveWithNothingComingTimesOutWith10060) {
  connect_pair();
  ASSERT_EQ(os_SocketSetRecvTimeout(client_, 200), 0);
  char buf[16];
  const auto start = Clock::now();
  EXPECT_EQ(os_Recv(client_, buf, sizeof buf), -1);
  const long long spent = ms_since(start);
  EXPECT_EQ(errno, oserr::kWsaTimedOut);
  EXPECT_EQ(os_WsaGetLastError(), oserr::kWsaTimedOut);
  EXPECT_GE(spent, 200);
  EXPECT_LT(spent, 5000);
}

TEST_F(Socket, ReceiveTimeOutHoldsAcrossSignals) {
  connect_pair();
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: every tick interrupts the wait
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  // The 20 ms tick interrupts the 300 ms wait about 15 times. The layer has to go on with the time
  // that is left, neither giving up at the first signal nor starting the wait over.
  itimerval tick{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);

  ASSERT_EQ(os_SocketSetRecvTimeout(client_, 300), 0);
  char buf[16];
  const auto start = Clock::now();
  const int n = os_Recv(client_, buf, sizeof buf);
  // Saved at once, since the calls that follow may change errno before it is checked.
  const int err = errno;
  const long long spent = ms_since(start);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, oserr::kWsaTimedOut);
  EXPECT_GE(spent, 300);
  EXPECT_LT(spent, 5000);
}

TEST_F(Socket, PeerThatClosesGivesItsBytesThenZero) {
  connect_pair();
  ASSERT_EQ(send(server_.get(), "12.345\n", 7, 0), 7);
  // The server has no unread input, so this is an orderly close: the 7 bytes sent before it are
  // still delivered, and only then does a receive return 0.
  server_.reset();
  ASSERT_EQ(os_SocketSetRecvTimeout(client_, 1000), 0);
  std::string got;
  char buf[64];
  int n;
  while ((n = os_Recv(client_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "12.345\n");
}

TEST_F(Socket, PeerThatResetsGives10054OnReceiveAndSend) {
  connect_pair();
  // Lingering switched on with a time of 0 makes close send a reset instead of the orderly end of
  // the stream.
  const linger abort_close{1, 0};
  ASSERT_EQ(setsockopt(server_.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
  server_.reset();
  ASSERT_EQ(os_SocketSetRecvTimeout(client_, 1000), 0);
  char buf[16];
  EXPECT_EQ(os_Recv(client_, buf, sizeof buf), -1);
  EXPECT_EQ(errno, oserr::kWsaConnReset);
  EXPECT_EQ(os_WsaGetLastError(), oserr::kWsaConnReset);
  // The receive above has already taken the pending reset error, and on Linux a further send then
  // fails with EPIPE and by default raises SIGPIPE. The layer must still report 10054, and the
  // process must survive.
  EXPECT_EQ(os_Send(client_, "OUTP ON\n", 8), -1);
  EXPECT_EQ(errno, oserr::kWsaConnReset);
}

TEST_F(Socket, SendCutShortByItsTimeOutReportsTheCountAnd10060) {
  connect_pair(4096);  // the server never reads, and has little room
  const int small = 4096;
  ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(os_SocketSetSendTimeout(client_, 200), 0);
  // 8 MiB is far beyond what the two small socket buffers hold, so the send fills them and then
  // stalls. The count of bytes taken is returned, not -1, with 10060 left as the error.
  const std::vector<char> data(8 << 20, 'x');
  const auto start = Clock::now();
  const int n = os_Send(client_, data.data(), static_cast<uint32_t>(data.size()));
  const long long spent = ms_since(start);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(data.size()));
  EXPECT_EQ(errno, oserr::kWsaTimedOut);
  EXPECT_EQ(os_WsaGetLastError(), oserr::kWsaTimedOut);
  EXPECT_GE(spent, 200);
  EXPECT_LT(spent, 5000);
}

TEST_F(Socket, RefusesWhatIsNotADottedIPv4AddressAndPort) {
  uint16_t port = 0;
  // Stays open during the loop, so a loosely parsed form such as 127.1 would really connect and be
  // noticed.
  Fd listener = listen_local(4, &port);
  struct Case {
    const char* host;
    uint16_t port;
    int32_t code;
  };
  const Case cases[] = {
      {"localhost", port, oserr::kWsaAddrNotAvail},   {"", port, oserr::kWsaAddrNotAvail},
      {"127.1", port, oserr::kWsaAddrNotAvail},       {"0x7f.0.0.1", port, oserr::kWsaAddrNotAvail},
      {"256.0.0.1", port, oserr::kWsaAddrNotAvail},   {" 127.0.0.1", port, oserr::kWsaAddrNotAvail},
      {"127.0.0.1\n", port, oserr::kWsaAddrNotAvail}, {"0.0.0.0", port, oserr::kWsaAddrNotAvail},
      {"127.0.0.1", 0, oserr::kWsaAddrNotAvail},      {nullptr, port, oserr::kInvalidParameter},
  };
  for (const Case& c : cases) {
    OsSocket s = 99;
    EXPECT_EQ(os_TcpConnect(c.host, c.port, 1000, &s), -1) << (c.host ? c.host : "(null)");
    EXPECT_EQ(errno, c.code) << (c.host ? c.host : "(null)");
    EXPECT_EQ(os_WsaGetLastError(), c.code);
    EXPECT_EQ(s, kOsInvalidSocket);
  }
}

TEST_F(Socket, StartupAndCleanupOnlyCountUses) {
  EXPECT_EQ(os_WsaStartup(kOsWsaVersion22), 0);
  EXPECT_EQ(os_WsaStartup(kOsWsaVersion22), 0);
  EXPECT_EQ(os_WsaCleanup(), 0);
  EXPECT_EQ(os_WsaCleanup(), 0);
  // Two startups allow two cleanups, and the third finds the count at 0. The count must therefore
  // be 0 when this test begins.
  EXPECT_EQ(os_WsaCleanup(), -1);
  EXPECT_EQ(errno, kOsWsaNotInitialised);
  EXPECT_EQ(os_WsaStartup(0x0001), 0);  // 1.0: major version in the low byte
  EXPECT_EQ(os_WsaCleanup(), 0);
  // The low byte, the major version, is 0 here and the high byte is 2. A refused startup must not
  // be counted, which the failing cleanup below confirms.
  EXPECT_EQ(os_WsaStartup(0x0200), kOsWsaVerNotSupported);  // 0.2
  EXPECT_EQ(os_WsaGetLastError(), kOsWsaVerNotSupported);
  EXPECT_EQ(os_WsaCleanup(), -1);
}

TEST_F(Socket, CallsOnWhatIsNotASocketGive10038) {
  char buf[4];
  EXPECT_EQ(os_Recv(-1, buf, sizeof buf), -1);
  EXPECT_EQ(errno, kOsWsaNotSock);
  EXPECT_EQ(os_Send(-1, buf, sizeof buf), -1);
  EXPECT_EQ(errno, kOsWsaNotSock);
  EXPECT_EQ(os_CloseSocket(-1), -1);
  EXPECT_EQ(errno, kOsWsaNotSock);
}

}  // namespace
