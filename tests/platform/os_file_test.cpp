// Opening an existing file for one kind of access, with the system's codes
// for what is missing: the file, its directory, or the computer.
#include "platform/os_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/os_event.h"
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

}  // namespace
