/*
 * Checks starting and waiting for child processes, and the facts a process can ask about itself.
 * The first group spawns small system programs, reads their end through os_WaitProcess and often
 * finishes by making sure no child is left over. The second covers process id, version, computer
 * name and user name. The test hooks for id and platform keep their value until they are set back
 * to 0, so a test that sets one must also reset it.
 */
#include "platform/os_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_event.h"
#include "support/test_env.h"

namespace {

// Exit code by which a child says it could not set up its case; it must differ from the 0, 1 and 2
// that the child uses for results.
constexpr int kSkip = 77;

class OsProcess : public vtxtest::IsolatedTest {};

// Spawns path with the given arguments (argv[0] is path); fails the test on error.
pid_t Spawn(const std::vector<std::string>& args) {
  // Holds pointers into the strings of args, so args must outlive the call; the closing null ends
  // the list.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Starts at 0, which os_WaitProcess refuses. A failed spawn that leaves it alone therefore ends
  // in a second failure and not in an endless wait.
  pid_t pid = 0;
  EXPECT_EQ(os_SpawnProcess(args[0].c_str(), argv.data(), &pid), 0) << args[0] << " " << errno;
  return pid;
}

int WaitForever(pid_t pid) {
  int code = -1;
  EXPECT_EQ(os_WaitProcess(pid, kOsInfinite, &code), 0);
  return code;
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended but was
// not collected. Only -1 with ECHILD means that none is left.
bool HasNoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST_F(OsProcess, ReportsHowChildrenEnd) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // A normal end gives the exit status itself, 0 to 255; death by a signal gives 256 plus its
  // number. SIGTERM is 15, so that case yields 271 and cannot be confused with an exit status.
  const Case cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "exit 255"}, 255},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 256 + SIGTERM},
      // Our ignored SIGPIPE must not be inherited: the child dies of it.
      {{"/bin/sh", "-c", "kill -PIPE $$"}, 256 + SIGPIPE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitForever(Spawn(c.args)), c.code) << c.args.back();
  }
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(OsProcess, PassesArgumentsWithoutAShell) {
  // A shell would expand the '$' and split at the blank.
  const pid_t pid =
      Spawn({"/bin/sh", "-c", "test \"$1\" = 'a $HOME; b' && test $# -eq 1", "sh", "a $HOME; b"});
  // The word "sh" after the script becomes $0, so the string under test is $1 and the count $# is
  // 1. Exit code 0 means it arrived whole and unexpanded.
  EXPECT_EQ(WaitForever(pid), 0);
}

TEST_F(OsProcess, RefusesPathsThatWouldBeSearched) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  // A slash is not enough: bin/true and ./true are relative and are refused like the bare name,
  // the empty string and null.
  const char* paths[] = {"true", "bin/true", "./true", "", nullptr};
  for (const char* path : paths) {
    pid_t pid = 0;
    // Cleared on each round so that an 87 left by the previous path cannot pass for this one.
    errno = 0;
    EXPECT_EQ(os_SpawnProcess(path, argv, &pid), -1) << (path ? path : "(null)");
    EXPECT_EQ(errno, 87);
    EXPECT_EQ(os_GetLastError(), 87);
  }
  char* no_args[] = {nullptr};
  pid_t pid = 0;
  EXPECT_EQ(os_SpawnProcess("/bin/true", no_args, &pid), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(os_SpawnProcess("/bin/true", argv, nullptr), -1);
  EXPECT_EQ(errno, 87);
  // The refusals must come without leaving a child behind.
  EXPECT_TRUE(HasNoChildren());
}

// A child in our group gets the terminal's Ctrl-C with us; one started in a
// new group does not.
TEST_F(OsProcess, ANewProcessGroupIsLedByTheChild) {
  char arg0[] = "/bin/sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  for (const uint32_t flags : {0u, kOsCreateNewProcessGroup}) {
    pid_t pid = 0;
    ASSERT_EQ(os_SpawnProcess(arg0, argv, &pid, flags), 0) << errno;
    // Checked right after the spawn returns, so the group must already be set by then. Without the
    // flag the child shares our group; with it the group id is the child's own pid.
    EXPECT_EQ(getpgid(pid), flags != 0 ? pid : getpgrp()) << flags;
    kill(pid, SIGKILL);
    EXPECT_EQ(WaitForever(pid), 256 + SIGKILL);
  }
  pid_t pid = 0;
  EXPECT_EQ(os_SpawnProcess(arg0, argv, &pid, 0x10), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(OsProcess, MissingProgramFails) {
  char arg0[] = "none";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  // The missing program is reported by the spawn itself and not as an exit code of a child, so
  // there is nothing to wait for afterwards.
  EXPECT_EQ(os_SpawnProcess("/nonexistent/none", argv, &pid), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(OsProcess, ChildInheritsOnlyStandardDescriptors) {
  const int event = os_CreateEvent(true, false);
  ASSERT_GE(event, 0);
  const std::string fd = std::to_string(event);
  // The shell looks for the event's number among its own open descriptors, $$ being its own pid,
  // and exits with 0 only if it is absent.
  const pid_t pid = Spawn({"/bin/sh", "-c", "test ! -e /proc/$$/fd/" + fd});
  EXPECT_EQ(WaitForever(pid), 0);
  os_CloseHandle(event);
}

TEST_F(OsProcess, TimeOutLeavesTheChildToBeWaitedFor) {
  const pid_t pid = Spawn({"/bin/sleep", "60"});
  int code = -1;
  EXPECT_EQ(os_WaitProcess(pid, 0, &code), 1);
  EXPECT_EQ(os_WaitProcess(pid, 30, &code), 1);
  // A timed-out wait returns 1 and leaves code untouched. The child remains waitable, as the later
  // wait that collects it shows.
  EXPECT_EQ(code, -1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(os_WaitProcess(pid, 60000, &code), 0);
  EXPECT_EQ(code, 256 + SIGKILL);
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(OsProcess, BoundedWaitReturnsWhenTheChildEnds) {
  int code = -1;
  EXPECT_EQ(os_WaitProcess(Spawn({"/bin/sh", "-c", "exit 3"}), 60000, &code), 0);
  EXPECT_EQ(code, 3);
}

// Does nothing, but has to exist: the default action of SIGUSR1 would end the process, and an
// ignored signal would not interrupt the wait.
void OnSignal(int) {}

// Signals arriving during the wait must neither end it early nor fail it.
TEST_F(OsProcess, WaitsThroughSignals) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: waitpid and poll see EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  // Runs once without a limit and once with one, so both kinds of wait meet the interruptions.
  for (const uint32_t timeout : {kOsInfinite, 60000u}) {
    const pid_t pid = Spawn({"/bin/sleep", "60"});
    // Taken here because pthread_self inside the helper thread would name the helper.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
      // Sends up to 20 signals about a millisecond apart and then kills the child, which would
      // otherwise sleep for a minute. A wait that gave up early would leave code at -1 and fail
      // the check below.
      for (int i = 0; i < 20 && !done; ++i) {
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::yield();
        usleep(1000);  // paces the signals; nothing is waited for here
      }
      kill(pid, SIGKILL);
    });
    int code = -1;
    EXPECT_EQ(os_WaitProcess(pid, timeout, &code), 0);
    done = true;
    pester.join();
    EXPECT_EQ(code, 256 + SIGKILL);
  }
}

TEST_F(OsProcess, WaitRefusesWhatIsNotOurChild) {
  int code = -1;
  // To waitpid, 0 and -1 mean any child of the group and any child at all. Passed on, they could
  // collect a process that somebody else is waiting for.
  for (const pid_t pid : {0, -1}) {
    EXPECT_EQ(os_WaitProcess(pid, kOsInfinite, &code), -1);
    EXPECT_EQ(errno, 87);
  }
  // The parent is a real process but not our child, so even the wait without limit must fail
  // instead of blocking.
  EXPECT_EQ(os_WaitProcess(getppid(), 10, &code), -1);
  EXPECT_EQ(os_WaitProcess(getppid(), kOsInfinite, &code), -1);
}

TEST(OsProcessFacts, ProcessIdHook) {
  EXPECT_EQ(os_GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  os_TestSetProcessId(70000);
  EXPECT_EQ(os_GetCurrentProcessId(), 70000u);
  // Setting 0 brings the real id back; otherwise later tests in this process would still see
  // 70000.
  os_TestSetProcessId(0);
  EXPECT_EQ(os_GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
}

TEST(OsProcessFacts, VersionAndPlatformHook) {
  OsVersionInfo v{};
  os_GetVersionInfo(&v);
  EXPECT_EQ(v.platform_id, 2u);
  EXPECT_EQ(v.major_version, 6u);
  // The hook replaces the platform id only; the major version stays 6.
  os_TestSetPlatformId(1);
  os_GetVersionInfo(&v);
  EXPECT_EQ(v.platform_id, 1u);
  EXPECT_EQ(v.major_version, 6u);
  os_TestSetPlatformId(0);
  os_GetVersionInfo(&v);
  EXPECT_EQ(v.platform_id, 2u);
}

std::string ExpectedComputerName() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  std::string name(host);
  // Without a dot, find returns npos and substr keeps the whole name.
  return name.substr(0, name.find('.'));
}

std::string ExpectedUserName() {
  const passwd* pw = getpwuid(geteuid());
  // An account without an entry gives an empty string, which the test below reports as a failed
  // assertion instead of comparing against it.
  return pw != nullptr ? pw->pw_name : "";
}

TEST(OsProcessFacts, NamesKeepTheBufferContract) {
  struct Case {
    const char* what;
    int (*get)(char*, uint32_t*);
    std::string expected;
    // The two calls share one contract but not this error: 111 for the computer name, 122 for the
    // user name.
    int too_small;
  };
  const Case cases[] = {
      {"computer", os_GetComputerName, ExpectedComputerName(), 111},
      {"user", os_GetUserName, ExpectedUserName(), 122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.expected.empty());
    const uint32_t len = static_cast<uint32_t>(c.expected.size());
    // Exactly large enough: the name, terminated, its length out.
    std::string buf(len + 4, '#');
    // The size passed in counts the terminator and the one handed back does not: for a name of
    // five characters, 6 goes in and 5 comes out.
    uint32_t size = len + 1;
    EXPECT_EQ(c.get(buf.data(), &size), 1);
    EXPECT_EQ(size, len);
    EXPECT_EQ(std::string(buf.c_str()), c.expected);
    // One short: nothing written, the size needed out.
    std::string small(len + 4, '#');
    size = len;
    errno = 0;
    EXPECT_EQ(c.get(small.data(), &size), 0);
    // On failure the size does count the terminator: 5 goes in and 6 comes out, which is what the
    // caller must allocate.
    EXPECT_EQ(size, len + 1);
    EXPECT_EQ(errno, c.too_small);
    EXPECT_EQ(os_GetLastError(), c.too_small);
    // The '#' filling would show even a partly written name.
    EXPECT_EQ(small, std::string(len + 4, '#'));
    // Asking for the size with no buffer.
    size = 0;
    EXPECT_EQ(c.get(nullptr, &size), 0);
    EXPECT_EQ(size, len + 1);
    EXPECT_EQ(c.get(buf.data(), nullptr), 0);
    EXPECT_EQ(errno, 87);
    // A null buffer is a request for the size only when the size is 0; with 8 it is a bad
    // argument, error 87.
    size = 8;
    EXPECT_EQ(c.get(nullptr, &size), 0);
    EXPECT_EQ(errno, 87);
  }
}

// The host name as the system has it is cut at the first '.'; needs a UTS
// namespace of its own (root or user namespaces), else skipped.
TEST(OsProcessFacts, ComputerNameEndsAtTheFirstDot) {
  // Done in a child because unshare and sethostname would otherwise change the host name for the
  // tests that follow in this process.
  const int rc = vtxtest::RunInChild([] {
    if (unshare(CLONE_NEWUTS) != 0) return kSkip;
    const char host[] = "alpha.example.org";
    if (sethostname(host, sizeof(host) - 1) != 0) return kSkip;
    char buf[16] = {};
    uint32_t size = sizeof(buf);
    if (os_GetComputerName(buf, &size) != 1) return 1;
    return (size == 5 && std::strcmp(buf, "alpha") == 0) ? 0 : 2;
  });
  // Looked at before the comparison, since a child that lacked the rights has proved nothing
  // either way.
  if (rc == kSkip) GTEST_SKIP() << "no UTS namespace";
  EXPECT_EQ(rc, 0);
}

}  // namespace
