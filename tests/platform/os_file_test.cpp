// Opening an existing file for one kind of access, with the system's codes
// for what is missing: the file, its directory, or the computer; and the
// log writers' whole lines on a full disk.
#include "platform/os_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/os_debugger.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_eventlog.h"
#include "platform/os_logfile.h"
#include "support/test_env.h"

namespace {

// Reduces an open to one number, so that a table can list the expected results.
class OpenExisting : public vtxtest::IsolatedTest {
 protected:
  // 0 when it opened, else the code.
  static int32_t Open(const std::string& path, uint32_t access) {
    const int fd = os_OpenExisting(path.c_str(), access);
    // Read at once, before another call can change errno.
    if (fd < 0) return errno;
    os_CloseHandle(fd);
    return 0;
  }
};

TEST_F(OpenExisting, TellsAMissingFileFromAMissingDirectory) {
  vtxtest::WriteFile(env_.path("dir/file"), "x");
  // Opening a FIFO for writing normally blocks until a reader comes; the FifoNobodyReads case
  // expects code 5 instead of a hang.
  mkfifo(env_.path("dir/fifo").c_str(), 0600);
  struct Case {
    const char* name;
    std::string path;
    uint32_t access;
    int32_t result;
  };
  // A missing last component gives 2, a missing or non-directory parent 3, another computer 53.
  // Asking for both kinds of access at once is refused with 87.
  const Case cases[] = {
      {"Read", env_.path("dir/file"), kOsGenericRead, 0},
      {"Write", env_.path("dir/file"), kOsGenericWrite, 0},
      {"BackslashForm", env_.path("dir") + "\\file", kOsGenericRead, 0},
      {"MissingFile", env_.path("dir/none"), kOsGenericRead, 2},
      {"MissingDirectory", env_.path("none/file"), kOsGenericRead, 3},
      {"FileAsDirectory", env_.path("dir/file/x"), kOsGenericRead, 3},
      {"DirectoryForWriting", env_.path("dir"), kOsGenericWrite, 5},
      {"FifoNobodyReads", env_.path("dir/fifo"), kOsGenericWrite, 5},
      {"OtherComputer", "\\\\scada-2\\share\\file", kOsGenericRead, 53},
      {"OtherAccess", env_.path("dir/file"), kOsGenericRead | kOsGenericWrite, 87},
  };
  for (const Case& c : cases) EXPECT_EQ(Open(c.path, c.access), c.result) << c.name;
  // The file is neither created nor emptied.
  EXPECT_FALSE(std::filesystem::exists(env_.path("dir/none")));
  // A write open that truncated the file would leave it empty here.
  EXPECT_EQ(vtxtest::ReadFile(env_.path("dir/file")), "x");
}

TEST_F(OpenExisting, AReadOnlyFileOpensOnlyForReading) {
  // The tree must be passable for other users, or the read would fail on a directory and not test
  // the file's mode.
  chmod(env_.root().c_str(), 0755);
  vtxtest::WriteFile(env_.path("ro/file"), "x");
  chmod(env_.path("ro").c_str(), 0755);
  chmod(env_.path("ro/file").c_str(), 0444);
  const std::string path = env_.path("ro/file");
  // Mode bits do not stop root, so the check runs under an ordinary user. The result tells the
  // failures apart: 1 when reading failed, 2 when writing was not refused with code 5.
  EXPECT_EQ(vtxtest::AsOrdinaryUser([&] {
              if (Open(path, kOsGenericRead) != 0) return 1;
              return Open(path, kOsGenericWrite) == 5 ? 0 : 2;
            }),
            0);
}

// With the disk all but full, a line is written whole or not at all: what
// did not fit is taken back, so the next line does not land on a fragment.
TEST(WholeLines, AFullDiskLeavesNoFragment) {
  vtxtest::IsolatedEnv env;
  // Kept open, as a debug output keeps its file; a child's copy of it
  // shares its offset.
  const int log_fd = os_CreateLogFile(env.path("debug.log").c_str());
  ASSERT_GE(log_fd, 0) << errno;
  struct Case {
    const char* name;
    std::string file;
    bool reports;  // whether the writer has a result
    // Writes one line; 0, or -1 with errno.
    std::function<int(const std::string&)> write;
  };
  const Case cases[] = {
      {"EventLog", env.path("eventlog.txt"), true,
       [](const std::string& text) {
         return os_ReportEvent(".", "V", kOsEventError, 0, 1, nullptr, text.c_str());
       }},
      {"DebuggerOutput", env.path("debugger.txt"), false,
       [](const std::string& text) {
         os_OutputDebugString((text + "\n").c_str());
         return 0;
       }},
      {"LogFile", env.path("debug.log"), true,
       [&](const std::string& text) {
         const std::string line = text + "\n";
         return os_WriteWhole(log_fd, line.data(), line.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.write("first"), 0);
    const std::string before = vtxtest::ReadFile(c.file);
    ASSERT_FALSE(before.empty());
    const int rc = vtxtest::WithFileSizeLimit(before.size() + 16, [&] {
      errno = 0;
      if (c.write(std::string(200, 'x')) == 0 && c.reports) return 1;
      if (c.reports && errno == 0) return 2;
      return vtxtest::ReadFile(c.file) == before ? 0 : 3;
    });
    EXPECT_EQ(rc, 0) << "1: reported as written; 2: without a code; 3: a fragment was left";
    // The next line follows the last whole one.
    ASSERT_EQ(c.write("third"), 0);
    const std::string after = vtxtest::ReadFile(c.file);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.find('x'), std::string::npos) << after;
    EXPECT_NE(after.find("third"), std::string::npos) << after;
  }
  os_CloseHandle(log_fd);
}

}  // namespace
