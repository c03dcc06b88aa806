/*
 * Checks that os_NativePath drops a leading drive letter, roots what follows it and turns
 * backslashes into slashes, so C:temp becomes /temp while 1:x keeps its colon.
 */
#include "platform/os_path.h"

#include <gtest/gtest.h>

namespace {

TEST(OsPath, WindowsFormBecomesLinuxForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"C:\\temp\\zorpa.log", "/temp/zorpa.log"},
               {"d:/data/x", "/data/x"},
               {"C:", "/"},
               {"C:temp", "/temp"},
               {"rel\\dir\\file", "rel/dir/file"},
               {"/already/linux", "/already/linux"},
               {"1:x", "1:x"},
               {"dir\\C:x", "dir/C:x"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(os_NativePath(c.in), c.out) << c.in;
}

}  // namespace
