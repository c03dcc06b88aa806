// The connection table and the exchange: results and failure replies from
// vtx-runtime and from replies no real server sends, the trace lines, a
// broken pipe and the reopen in the same slot, the names of this computer,
// URL servers, a full table, and threads: two on one server take turns,
// while a stalled server holds up nobody else.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/xml_document.h"
#include "platform/os_error.h"
#include "platform/os_process.h"
#include "runtime_client/client_fixture.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_loggers.h"
#include "support/fake_pipe_server.h"

namespace {

using clienttest::ClientTest;
namespace fs = std::filesystem;

// rts_CallText with its result and codes.
struct Outcome {
  int result;
  int error;
  int32_t last_error;
};
Outcome Call(const char* server, const char* request, char* reply = nullptr, uint32_t size = 16) {
  char own[64] = {};
  if (reply == nullptr) {
    reply = own;
    size = sizeof own;
  }
  uint32_t length = size;
  os_SetLastError(-7);
  const int rc = rts_CallText(server, request, reply, &length);
  return {rc, errno, os_GetLastError()};
}

// The result of a count request.
int Count(const char* server, const char* request) { return Call(server, request).result; }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ClientTest, ResultsAndFailuresFromTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  Outcome o = Call(nullptr, "QP,");
  EXPECT_EQ(o.result, 2);
  EXPECT_EQ(o.last_error, 0);
  // A command no client sends fails with 50.
  for (const char* request : {"QZ,", "ZZ,1"}) {
    o = Call(nullptr, request);
    EXPECT_EQ(o.result, -1) << request;
    EXPECT_EQ(o.error, 50) << request;
  }

  rt_->Send("fault QP error 2 no such thing");
  ASSERT_TRUE(rt_->Await("replies to QP now fail with -1,2,no such thing")) << rt_->log();
  o = Call(nullptr, "QP,");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.error, 2);
  EXPECT_EQ(o.last_error, 2);

  // A delayed reply is the true one.
  rt_->Send("fault QP delay 50");
  ASSERT_TRUE(rt_->Await("replies to QP now come after 50 ms")) << rt_->log();
  EXPECT_EQ(Call(nullptr, "QP,").result, 2);

  // The XML failure carries its text into the XML wrapper's status.
  xml_ClearStatus();
  rt_->Send("fault QP error 1465 Element Connection: bad value");
  ASSERT_TRUE(rt_->Await("now fail with -1,1465")) << rt_->log();
  o = Call(nullptr, "QP,");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.error, 1465);
  EXPECT_EQ(xml_GetStatus(), 1465);
  EXPECT_STREQ(xml_GetErrorText(), " - Element Connection: bad value");

  // An empty reply is a failure of its own, traced.
  rt_->Send("fault QP empty");
  ASSERT_TRUE(rt_->Await("replies to QP are now empty")) << rt_->log();
  o = Call(nullptr, "QP,");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.error, 8001);
  EXPECT_EQ(o.last_error, 8001);
  EXPECT_NE(Trace().find("RTSTEST : <<. No Result to QP"), std::string::npos) << Trace();
  // Neither a result nor a failure reply is traced.
  EXPECT_EQ(Trace().find("Error"), std::string::npos) << Trace();
}

TEST_F(ClientTest, ABrokenPipeIsTracedAndTheSameSlotOpensAgain) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  ASSERT_EQ(Call(nullptr, "QE,").result, 1);
  EXPECT_EQ(rts_TestConnectionState(nullptr), kConnectionOpen);
  rt_->Send("fault QE close");
  ASSERT_TRUE(rt_->Await("now close the connection instead")) << rt_->log();
  Outcome o = Call(nullptr, "QE,");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.error, 109);
  EXPECT_EQ(rts_TestConnectionState(nullptr), kConnectionClosed);
  EXPECT_NE(Trace().find("RTSTEST : <<. Error 109 to QE"), std::string::npos) << Trace();

  rt_->Send("fault clear");
  ASSERT_TRUE(rt_->Await("answered truly again")) << rt_->log();
  EXPECT_EQ(Call(nullptr, "QE,").result, 1);
  EXPECT_EQ(rts_TestNamedSlots(), 1);
  EXPECT_EQ(Occurrences(Trace(), ">>. Opening pipe connection"), 2u) << Trace();

  // A reply larger than the buffer fails the exchange and closes it too.
  rt_->Send("fault QE oversize");
  ASSERT_TRUE(rt_->Await("are now 70000 bytes long")) << rt_->log();
  o = Call(nullptr, "QE,");
  EXPECT_EQ(o.error, 234);
  EXPECT_EQ(rts_TestConnectionState(nullptr), kConnectionClosed);

  // A runtime that is gone: the open connection breaks, and without a
  // server no pipe opens (and nothing is traced for that).
  rt_->Send("fault clear");
  ASSERT_TRUE(rt_->AwaitCount("answered truly again", 2)) << rt_->log();
  o = Call(nullptr, "QE,");
  ASSERT_EQ(o.result, 1) << o.error << "\n" << rt_->log();
  kill(rt_->pid(), SIGKILL);
  rt_->Wait();
  EXPECT_EQ(Call(nullptr, "QE,").error, 109);
  const std::string before = Trace();
  o = Call(nullptr, "QE,");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.error, 2);
  EXPECT_EQ(Occurrences(Trace(), "<<."), Occurrences(before, "<<."));
}

TEST_F(ClientTest, RepliesNoRealServerSends) {
  vtxtest::FakePipeServer server;
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    std::string reply;
    int result;
    int error;  // -1: not looked at
  };
  const Case cases[] = {
      {"Number", "3", 3, -1},
      {"NumberAndText", "4,LOG1", 4, -1},
      {"WithoutItsNul", std::string("12"), 12, -1},
      {"Negative", "-5", -5, -1},
      {"Blank", " 7", 7, -1},
      {"Failure", "-1,2,gone", -1, 2},
      {"FailureWithoutCode", "-1", -1, 13},
      {"FailureWithComma", "-1,", -1, 13},
      {"FailureWithWord", "-1,x", -1, 13},
      {"NoNumber", "OK", -1, 13},
      {"TooLarge", "99999999999", -1, 13},
      {"NulFirst",
       std::string("\0"
                   "5",
                   2),
       -1, 13},
  };
  for (const Case& c : cases) server.Script({c.reply});
  for (const Case& c : cases) {
    // What lies beyond the bytes received is never read.
    char reply[16];
    std::memset(reply, '5', sizeof reply);
    const Outcome o = Call(nullptr, "QP,", reply, sizeof reply);
    EXPECT_EQ(o.result, c.result) << c.name;
    if (c.error >= 0) {
      EXPECT_EQ(o.error, c.error) << c.name;
    }
    if (c.result != -1) {
      EXPECT_EQ(o.last_error, 0) << c.name;
    }
  }
  // Each request went with its NUL.
  ASSERT_EQ(server.Requests().size(), std::size(cases));
  EXPECT_EQ(server.Requests()[0], std::string("QP,\0", 4));
}

TEST_F(ClientTest, EveryNameOfThisComputerUsesOneSlot) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  char own[64] = {};
  uint32_t size = sizeof own;
  ASSERT_EQ(os_GetComputerName(own, &size), 1);
  std::string lower = own;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char* names[] = {nullptr,
                         "",
                         ".",
                         "localhost",
                         "LOCALHOST",
                         "127.0.0.1",
                         own,
                         lower.c_str(),
                         "http://localhost:8080/x"};
  for (const char* name : names) EXPECT_EQ(Call(name, "QE,").result, 1) << (name ? name : "NULL");
  EXPECT_EQ(rts_TestNamedSlots(), 1);
  EXPECT_EQ(Occurrences(Trace(), ">>. Opening pipe connection"), 1u) << Trace();
}

TEST_F(ClientTest, UrlServersAndNamesTooLongGetNoSlot) {
  for (const char* url :
       {"http://scada-2/runtime", "https://scada-2", "ftp://scada-2/x", "file://scada-2/share"}) {
    const Outcome o = Call(url, "QE,");
    EXPECT_EQ(o.result, -1) << url;
    EXPECT_EQ(o.error, 50) << url;
    EXPECT_EQ(rts_TestConnection(url), 0) << url;
    EXPECT_EQ(rts_IsUrlServer(url), 1) << url;
  }
  EXPECT_EQ(rts_TestNamedSlots(), 0);
  const std::string too_long(1284, 'a');
  EXPECT_EQ(Call(too_long.c_str(), "QE,").error, 123);
  EXPECT_EQ(rts_TestNamedSlots(), 0);
  EXPECT_EQ(rts_IsUrlServer("scada-2"), 0);
  EXPECT_EQ(rts_IsUrlServer("localhost"), 0);
}

TEST_F(ClientTest, TheTableHoldsAHundredServers) {
  for (int i = 1; i <= 100; ++i) {
    const std::string host = "host" + std::to_string(i);
    const Outcome o = Call(host.c_str(), "QE,");
    ASSERT_EQ(o.result, -1) << host;
    ASSERT_EQ(o.error, 53) << host;  // no such computer here
  }
  EXPECT_EQ(rts_TestNamedSlots(), 100);
  EXPECT_EQ(Call("host101", "QE,").error, 84);
  EXPECT_EQ(Call(nullptr, "QE,").error, 84);
  // A name in the table keeps its slot, in any case.
  EXPECT_EQ(Call("HOST7", "QE,").error, 53);
  EXPECT_EQ(rts_TestNamedSlots(), 100);
}

TEST_F(ClientTest, SmallOperationsOfTheTable) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  EXPECT_EQ(rts_GetClientVersion(), 12);
  EXPECT_EQ(rts_TestConnection("localhost"), 1);
  EXPECT_EQ(rts_TestConnection("scada-2"), 0);
  EXPECT_EQ(rts_CloseConnection(nullptr), 0);
  EXPECT_EQ(rts_TestConnectionState(nullptr), kConnectionOpen);
  rts_CloseAllConnections();
  EXPECT_EQ(rts_TestConnectionState(nullptr), kConnectionClosed);
  EXPECT_EQ(Call(nullptr, "QE,").result, 1);

  char own[64] = {};
  uint32_t size = sizeof own;
  ASSERT_EQ(os_GetComputerName(own, &size), 1);
  const struct {
    std::string path;
    int local;
  } paths[] = {{"C:\\Vantorix\\config", 1},  {"/var/lib/vantorix", 1},
               {"\\\\.\\share\\x", 1},       {"\\\\" + std::string(own) + "\\share\\x", 1},
               {"\\\\scada-2\\share\\x", 0}, {"\\\\scada-2", 1}};
  for (const auto& p : paths) EXPECT_EQ(rts_IsLocalPath(p.path.c_str()), p.local) << p.path;
}

// Waits, bounded, for a thread of the test to reach a point.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(int ms = 10000) {
    std::unique_lock<std::mutex> hold(lock_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

Latch* g_waiting = nullptr;
void OnSlotWait(const char*) { g_waiting->Open(); }

TEST_F(ClientTest, TwoThreadsOnOneServerTakeTurns) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  ASSERT_EQ(Call(nullptr, "QE,").result, 1);
  Latch waiting;
  g_waiting = &waiting;
  rts_TestSetSlotWaitHook(OnSlotWait);
  // A stalled runtime: nothing it is sent is answered until it goes on.
  kill(rt_->pid(), SIGSTOP);
  int processors = 0;
  int loggers = 0;
  std::thread a([&] { processors = Count(nullptr, "QP,"); });
  std::thread b([&] { loggers = rts_CountLoggers(nullptr); });
  const bool one_waited = waiting.Wait();
  kill(rt_->pid(), SIGCONT);
  a.join();
  b.join();
  rts_TestSetSlotWaitHook(nullptr);
  EXPECT_TRUE(one_waited) << "the second exchange did not wait for the first";
  // Each thread got its own reply.
  EXPECT_EQ(processors, 2);
  EXPECT_EQ(loggers, 3);
}

TEST_F(ClientTest, AStalledServerHoldsUpNoCallToAnother) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  // The second computer: another runtime reached under hosts/far.
  const std::string far_objects = env_.path("far-objects");
  vtxtest::RuntimeProcess far({"--log", "--object-dir", far_objects, site_ + "/demo.site"});
  ASSERT_TRUE(far.Await("runtime: database of")) << far.log();
  fs::create_directories(objects_ + "/hosts");
  fs::create_directory_symlink(far_objects, objects_ + "/hosts/far");
  ASSERT_EQ(Call(nullptr, "QE,").result, 1);

  Latch waiting;
  g_waiting = &waiting;
  rts_TestSetSlotWaitHook(OnSlotWait);
  kill(rt_->pid(), SIGSTOP);
  int first = 0;
  int second = 0;
  std::thread a([&] { first = Count(nullptr, "QP,"); });
  std::thread c([&] { second = rts_CountLoggers(nullptr); });
  const bool one_waited = waiting.Wait();
  // With one thread in the stalled exchange and one waiting for it, the
  // other computer answers at once.
  Latch done;
  int far_devices = 0;
  std::thread b([&] {
    far_devices = Count("far", "QE,");
    done.Open();
  });
  const bool answered = done.Wait();
  kill(rt_->pid(), SIGCONT);
  b.join();
  a.join();
  c.join();
  rts_TestSetSlotWaitHook(nullptr);
  EXPECT_TRUE(one_waited);
  EXPECT_TRUE(answered) << "the call to far waited for the stalled server";
  EXPECT_EQ(far_devices, 1);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 3);
  EXPECT_TRUE(far.Await("pipe: QE, -> 1")) << far.log();
}

}  // namespace
