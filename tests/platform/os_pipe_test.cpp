// Named pipes in message mode over SOCK_SEQPACKET: one request, one reply,
// boundaries kept (an empty message is a message), replies longer than the
// buffer, servers that vanish, names held, left behind or too deep for a
// socket address.
#include "platform/os_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_event.h"
#include "platform/os_security.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

// Unescaped, this is \\.\pipe\vantorix; its socket is the file pipe/vantorix under the object
// directory.
constexpr const char* kPipe = "\\\\.\\pipe\\vantorix";
// Bounds the server side's waits, so that a broken exchange ends in a failure after ten seconds
// instead of hanging.
constexpr uint32_t kBoundMs = 10000;

// Gives a test a background server and a one-call client. Serve may be called once per test, since
// thread_ must not be assigned while it is still joinable. A test that uses it closes its own
// client, which lets the server loop end.
class Pipe : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override { ASSERT_EQ(os_BuildSecurityAttributes(&sa_), 0); }

  // A server answering one client with `answer` for each request until the
  // client goes, on a thread of its own.
  void Serve(std::function<std::string(const std::string&)> answer, int requests = 1000) {
    // The server exists before the thread starts, so a client may open the pipe as soon as Serve
    // returns. A failed assertion leaves only Serve, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    server_ = os_CreatePipeServer(kPipe, &sa_);
    ASSERT_GE(server_, 0) << errno;
    thread_ = std::thread([this, answer, requests] {
      const int c = os_AcceptPipeClient(server_, kBoundMs);
      if (c < 0) return;
      std::vector<char> buf(1 << 16);
      for (int i = 0; i < requests; ++i) {
        uint32_t n = 0;
        // A client that has closed its end makes the read fail; this is the usual way out of the
        // loop.
        if (os_ReadPipeMessage(c, buf.data(), static_cast<uint32_t>(buf.size()), &n, kBoundMs) != 0)
          break;
        const std::string reply = answer(std::string(buf.data(), n));
        if (os_WritePipeMessage(c, reply.data(), static_cast<uint32_t>(reply.size()), kBoundMs) != 0)
          break;
      }
      os_CloseHandle(c);
    });
  }
  void TearDown() override {
    // Joined before server_ is closed because the thread may still be accepting on it. With a
    // client left open, the join would last until the read's ten-second bound runs out.
    if (thread_.joinable()) thread_.join();
    if (server_ >= 0) os_CloseHandle(server_);
  }
  // Sends one request and returns the reply cut to the reported count, so zero bytes inside it
  // survive. If error is given, it receives 0 on success and errno otherwise.
  static std::string Transact(int client, const std::string& request, uint32_t size = 1024,
                              int32_t* error = nullptr) {
    std::vector<char> reply(size + 1);
    uint32_t got = 99;
    const int rc = os_TransactPipe(client, request.data(), static_cast<uint32_t>(request.size()),
                                   reply.data(), size, &got);
    if (error != nullptr) *error = rc == 0 ? 0 : errno;
    return std::string(reply.data(), got);
  }

  OsSecurityAttributes sa_{};
  int server_ = -1;
  std::thread thread_;
};

TEST_F(Pipe, OneRequestOneReplyWithTheirBoundaries) {
  ASSERT_NO_FATAL_FAILURE(Serve([](const std::string& r) { return r.empty() ? "" : "got " + r; }));
  const int c = os_OpenPipe(kPipe);
  ASSERT_GE(c, 0) << errno;
  EXPECT_EQ(os_SetPipeMessageMode(c), 0);
  // Four bytes go out with a trailing zero, and "got " plus those four makes eight; both lengths
  // are spelled out because a plain literal would lose the zero.
  EXPECT_EQ(Transact(c, std::string("QP,\0", 4)), std::string("got QP,\0", 8));
  // An empty reply is a reply, not the server's end.
  int32_t error = -1;
  EXPECT_EQ(Transact(c, "", 1024, &error), "");
  // error started as -1, so the 0 must have been set by a successful call.
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Transact(c, "again"), "got again");
  os_CloseHandle(c);
}

TEST_F(Pipe, AReplyLongerThanTheBufferFailsWithMoreData) {
  ASSERT_NO_FATAL_FAILURE(Serve([](const std::string&) { return std::string(40000, 'x'); }));
  const int c = os_OpenPipe(kPipe);
  ASSERT_GE(c, 0);
  int32_t error = 0;
  // The buffer takes 16 of the 40000 bytes: the caller gets the start of the reply together with
  // error 234.
  EXPECT_EQ(Transact(c, "IP,*,9", 16, &error), std::string(16, 'x'));
  EXPECT_EQ(error, 234);
  // The rest of that reply is gone: the next one comes whole.
  EXPECT_EQ(Transact(c, "QP,", 40000, &error).size(), 40000u);
  EXPECT_EQ(error, 0);
  os_CloseHandle(c);
}

TEST_F(Pipe, AServerThatGoesBreaksThePipe) {
  // With a limit of 1 the server thread answers once and then closes its end, although the client
  // is still there.
  ASSERT_NO_FATAL_FAILURE(Serve([](const std::string&) { return "1"; }, 1));
  const int c = os_OpenPipe(kPipe);
  ASSERT_GE(c, 0);
  int32_t error = 0;
  EXPECT_EQ(Transact(c, "QP,", 16, &error), "1");
  // Without the join the second request could be sent before the server has closed. TearDown then
  // finds nothing left to join.
  thread_.join();  // the server closed its end
  // server_ is still listening, but this connection has lost its other end, and that alone must
  // give 109.
  Transact(c, "QP,", 16, &error);
  EXPECT_EQ(error, 109);
  os_CloseHandle(c);
}

TEST_F(Pipe, AServerProcessThatDiesBreaksThePipeAndLeavesANameToTakeOver) {
  vtxtest::PeerProcess peer([this] {
    const int s = os_CreatePipeServer(kPipe, &sa_);
    const int c = s >= 0 ? os_AcceptPipeClient(s, kBoundMs) : -1;
    std::vector<char> buf(64);
    uint32_t n = 0;
    if (c >= 0) os_ReadPipeMessage(c, buf.data(), 64, &n, kBoundMs);
    // The kernel closes the sockets of an exiting process but does not remove the socket file,
    // which os_CloseHandle would have done.
    _exit(0);  // no reply, no clean-up
    return 0;
  });
  peer.Go();
  int c = -1;
  // The other process may not have created the name yet, so opening is retried up to 1000 times, 5
  // ms apart, or about five seconds.
  for (int i = 0; i < 1000 && c < 0; ++i) {
    c = os_OpenPipe(kPipe);
    if (c < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(c, 0);
  int32_t error = 0;
  Transact(c, "QP,", 16, &error);
  EXPECT_EQ(error, 109);
  os_CloseHandle(c);
  peer.Wait();
  // Its socket file is left; nobody listens on it.
  EXPECT_TRUE(std::filesystem::exists(env_.object_dir() + "/pipe/vantorix"));
  // A leftover file without a listener must look to a client like a name that does not exist:
  // error 2.
  EXPECT_EQ(os_OpenPipe(kPipe), -1);
  EXPECT_EQ(errno, 2);
  // The leftover file must not block a new server. A name whose server is still alive is refused
  // with 183, as the next test shows.
  const int s = os_CreatePipeServer(kPipe, &sa_);
  EXPECT_GE(s, 0) << errno;
  os_CloseHandle(s);
}

TEST_F(Pipe, ANameIsHeldByOneServerAndGoesWithIt) {
  const int s = os_CreatePipeServer(kPipe, &sa_);
  ASSERT_GE(s, 0);
  struct stat st {};
  ASSERT_EQ(stat((env_.object_dir() + "/pipe/vantorix").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(os_CreatePipeServer(kPipe, &sa_), -1);
  EXPECT_EQ(errno, 183);
  os_CloseHandle(s);
  EXPECT_FALSE(std::filesystem::exists(env_.object_dir() + "/pipe/vantorix"));
  EXPECT_EQ(os_OpenPipe(kPipe), -1);
  EXPECT_EQ(errno, 2);
}

TEST_F(Pipe, NamesThatReachNoServer) {
  struct Case {
    const char* name;
    const char* pipe;
    int32_t error;
  };
  // OtherComputer gives 53 because hosts/scada-2 does not exist yet; the same pipe name opens
  // further down once it does. Escaping must be refused as a bad name, since ".." would lead out
  // of the pipe directory.
  const Case cases[] = {
      {"NoServer", kPipe, 2},
      {"OtherComputer", "\\\\scada-2\\pipe\\vantorix", 53},
      {"NotAPipe", "\\\\.\\mailslot\\vantorix", 123},
      {"Escaping", "\\\\.\\pipe\\..\\section", 123},
      {"Empty", "", 123},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_OpenPipe(c.pipe), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  // Another computer's server is the one under hosts/.
  const std::string far = env_.path("far");
  std::filesystem::create_directories(far);
  // Set separately because the umask would otherwise trim the mode of the new directory.
  chmod(far.c_str(), 0770);
  std::filesystem::create_directories(env_.object_dir() + "/hosts");
  std::filesystem::create_directory_symlink(far, env_.object_dir() + "/hosts/scada-2");
  // The server is created while the variable points at the far directory, and the variable is set
  // back before the client opens. The client can then reach that server only through the
  // hosts/scada-2 link.
  setenv("VTXOS_OBJECT_DIR", far.c_str(), 1);
  const int s = os_CreatePipeServer(kPipe, &sa_);
  ASSERT_GE(s, 0);
  setenv("VTXOS_OBJECT_DIR", env_.object_dir().c_str(), 1);
  const int c = os_OpenPipe("\\\\scada-2\\pipe\\vantorix");
  EXPECT_GE(c, 0) << errno;
  os_CloseHandle(c);
  os_CloseHandle(s);
}

TEST_F(Pipe, AnObjectDirectoryTooDeepForASocketAddress) {
  // Grows seven characters at a time to at least 150. A Unix socket address on Linux holds 108
  // bytes of path, so the full name cannot be passed to bind or connect directly.
  std::string deep = env_.path("objects-");
  while (deep.size() < 150) deep += "deeper/";
  std::filesystem::create_directories(deep);
  chmod(deep.c_str(), 0770);
  setenv("VTXOS_OBJECT_DIR", deep.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Serve([](const std::string& r) { return "deep " + r; }));
  const int c = os_OpenPipe(kPipe);
  ASSERT_GE(c, 0) << errno;
  EXPECT_EQ(Transact(c, "QE,"), "deep QE,");
  os_CloseHandle(c);
}

TEST_F(Pipe, OnlyAPipeHasAMessageModeAndTheServersWaitsAreBounded) {
  // A valid handle of another kind is refused with 6, so the call has to check what the handle is.
  const int event = os_CreateEvent(true, false);
  EXPECT_EQ(os_SetPipeMessageMode(event), -1);
  EXPECT_EQ(errno, 6);
  os_CloseHandle(event);

  const int s = os_CreatePipeServer(kPipe, &sa_);
  ASSERT_GE(s, 0);
  EXPECT_EQ(os_AcceptPipeClient(s, 0), -1);
  EXPECT_EQ(errno, 1460);
  // Opening succeeds before the server accepts, because the connection waits in the listen queue.
  // That lets one thread play both sides.
  const int c = os_OpenPipe(kPipe);
  ASSERT_GE(c, 0);
  const int accepted = os_AcceptPipeClient(s, kBoundMs);
  ASSERT_GE(accepted, 0);
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(os_ReadPipeMessage(accepted, buf, sizeof buf, &n, 0), -1);
  EXPECT_EQ(errno, 1460);
  // A request longer than the server's buffer is refused and dropped.
  ASSERT_EQ(os_WritePipeMessage(c, "0123456789", 10, kBoundMs), 0);
  // Ten bytes meet a buffer of eight. The two left over must not turn up as a message of their
  // own: the next read, after the client has closed, reports 109.
  EXPECT_EQ(os_ReadPipeMessage(accepted, buf, sizeof buf, &n, kBoundMs), -1);
  EXPECT_EQ(errno, 234);
  os_CloseHandle(c);
  EXPECT_EQ(os_ReadPipeMessage(accepted, buf, sizeof buf, &n, kBoundMs), -1);
  EXPECT_EQ(errno, 109);
  os_CloseHandle(accepted);
  os_CloseHandle(s);
}

TEST_F(Pipe, AMessageWaitingIsSeenWithoutReadingIt) {
  const int s = os_CreatePipeServer(kPipe, &sa_);
  ASSERT_GE(s, 0);
  const int c = os_OpenPipe(kPipe);
  ASSERT_GE(c, 0);
  const int accepted = os_AcceptPipeClient(s, kBoundMs);
  ASSERT_GE(accepted, 0);
  errno = 77;
  EXPECT_EQ(os_PipeHasMessage(c), 0);
  // An empty message is a message too.
  ASSERT_EQ(os_WritePipeMessage(accepted, "", 0, kBoundMs), 0);
  EXPECT_EQ(os_PipeHasMessage(c), 1);
  // Asked twice, since the first look must not take the message away.
  EXPECT_EQ(os_PipeHasMessage(c), 1);
  char buf[8];
  // Starts at 9 so that the 0 checked below must come from the read. The message is already
  // queued, so a timeout of 0 is enough.
  uint32_t n = 9;
  ASSERT_EQ(os_ReadPipeMessage(c, buf, sizeof buf, &n, 0), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(os_PipeHasMessage(c), 0);
  // The server's end is no message; nor is a handle of anything else.
  os_CloseHandle(accepted);
  // A closed peer also makes a socket readable, and a plain receive returns 0 bytes both for that
  // and for an empty message. The call has to tell them apart.
  EXPECT_EQ(os_PipeHasMessage(c), 0);
  const int event = os_CreateEvent(true, false);
  EXPECT_EQ(os_PipeHasMessage(event), 0);
  os_CloseHandle(event);
  // Even for an invalid handle the call leaves errno as it was, so a caller can poll without
  // losing an earlier error.
  errno = 77;
  EXPECT_EQ(os_PipeHasMessage(-1), 0);
  EXPECT_EQ(errno, 77);
  os_CloseHandle(c);
  os_CloseHandle(s);
}

}  // namespace
