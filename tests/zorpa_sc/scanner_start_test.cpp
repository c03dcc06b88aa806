// Who may start as the scanner of a device: not a second one while the
// first still serves it, whatever a process id left in the record names
// otherwise; and a scanner started by hand without the runtime says why it
// ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/db_directory.h"
#include "database/wake_mailslot.h"
#include "platform/os_process.h"
#include "support/test_env.h"
#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;

// Runs ZORPA_sc with `args` to its end, with its standard error in a file:
// the exit status (-1 when it did not end in time) and what it wrote there.
struct Ended {
  int status = -1;
  std::string err;
};
Ended RunScanner(const std::string& err_file, std::vector<std::string> args,
                 const std::string& program = ZORPA_SC_PATH) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    execv(ZORPA_SC_PATH, argv.data());
    _exit(127);
  }
  Ended run;
  int code = 0;
  if (pid > 0 && os_WaitProcess(pid, kWaitMs, &code) == 0) {
    run.status = code;
  } else if (pid > 0) {  // still running: -1
    kill(pid, SIGKILL);
    os_WaitProcess(pid, kWaitMs, &code);
  }
  run.err = ReadBytes(err_file);
  return run;
}

class ScannerStartTest : public ScannerTest {
 protected:
  std::string EventLog() const { return ReadBytes(env_.path("eventlog.txt")); }
  std::string ErrFile() const { return env_.path("stderr.txt"); }
};

// Started by hand while the runtime's scanner runs, a second scanner of the
// device ends at once: the record still names the first, which goes on
// serving the runtime's scans; the tables and the instrument never saw the
// second.
TEST_F(ScannerStartTest, ASecondScannerLeavesTheDeviceToTheFirst) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const pid_t first = pid_;
  Take();
  DeviceRecord record_before;
  std::memcpy(&record_before, device_, sizeof record_before);
  const DbValueTableView stats = Table(kStats);
  const std::vector<uint32_t> stats_before(stats.status, stats.status + stats.channel_count);

  const Ended second = RunScanner(ErrFile(), {"1"});
  EXPECT_EQ(second.status, 183);
  EXPECT_EQ(std::memcmp(&record_before, device_, sizeof record_before), 0);
  EXPECT_EQ(std::vector<uint32_t>(stats.status, stats.status + stats.channel_count), stats_before);
  EXPECT_TRUE(Take().empty());
  const std::string log = EventLog();
  EXPECT_NE(log.find("already served by its scanner, process " + std::to_string(first)),
            std::string::npos)
      << log;

  const size_t scans = Count("MEAS:CURR?");
  Send(kWakeScan);
  EXPECT_TRUE(WaitCount("MEAS:CURR?", scans + 1));
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

// A process id left in the record that no scanner of the device holds any
// more does not keep a scanner from starting: the one of a scanner that
// ended, one the system has since given to another program, or a program
// merely started under a scanner's name.
TEST_F(ScannerStartTest, AnIdNoScannerOfTheDeviceHoldsIsTakenOver) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  pid_t ended = -1;
  {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    ASSERT_EQ(os_SpawnProcess("/bin/true", argv, &ended), 0);
    int code = 0;
    ASSERT_EQ(os_WaitProcess(ended, kWaitMs, &code), 0);
  }
  // Ended with the test, whichever way it ends.
  struct Process {
    pid_t pid = -1;
    ~Process() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      int code = 0;
      os_WaitProcess(pid, kWaitMs, &code);
    }
  } look_alike;
  {
    // 65537 is device 1 to a scanner, and a long sleep to sleep.
    char* argv[] = {const_cast<char*>("ZORPA_sc"), const_cast<char*>("65537"), nullptr};
    ASSERT_EQ(os_SpawnProcess("/bin/sleep", argv, &look_alike.pid), 0);
  }
  const struct {
    const char* what;
    pid_t pid;
  } cases[] = {{"an ended scanner", ended},
               {"another program", getpid()},
               {"a program named like a scanner", look_alike.pid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device_->scanner_pid = static_cast<uint32_t>(c.pid);
    device_->running = 1;
    ASSERT_NO_FATAL_FAILURE(StartScanner());
    EXPECT_EQ(device_->scanner_pid, static_cast<uint32_t>(pid_));
    Send(kWakeStop);
    EXPECT_EQ(WaitExit(), 0);
  }
  EXPECT_EQ(EventLog().find("already served"), std::string::npos);
}

// Run by hand where no runtime has laid out its database, the scanner says
// so in one line and ends as it always did; so it does for a device the
// runtime does not have. With the runtime there, a wrong command line is
// the runtime's mistake and stays silent.
TEST_F(ScannerStartTest, StartedByHandWithoutTheRuntimeItSaysWhy) {
  const std::string no_runtime =
      "ZORPA_sc: no runtime database in " + env_.object_dir() +
      " (no qv_device there); the scanner is started by the runtime server (vtx-runtime) as "
      "ZORPA_sc <device number>\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"1"}, {"--help"}, {"1", "2"}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    const Ended run = RunScanner(ErrFile(), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, no_runtime);
  }

  ASSERT_NO_FATAL_FAILURE(Prepare());
  const Ended other = RunScanner(ErrFile(), {"7"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.err,
            "ZORPA_sc: the runtime database has no device 7 of driver ZORPA; the scanner is "
            "started by the runtime server (vtx-runtime) as ZORPA_sc <device number>\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"0"}, {"1", "1"}}) {
    const Ended run = RunScanner(ErrFile(), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
