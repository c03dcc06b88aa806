// The search for a processor's module: numbered instances sharing one
// module, the suffix form, this machine's VTX_BIN before the system's
// directories, names matched ignoring case, and names that are refused.
#include "runtime_client/rts_modules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime_client/commands_fixture.h"

namespace {

using clienttest::CommandsTest;

// Plants small executable scripts in two directories, one named by VTX_BIN and one put at the
// front of PATH, and checks which path the module search returns. calc.so and report stand in both
// directories, so the path returned shows which one was used. Set-up changes the process's
// environment, and tear-down puts PATH back for the tests that follow.
class ModuleSearch : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    bin_ = env_.path("bin");
    path_dir_ = env_.path("path");
    for (const char* f : {"calc.so", "vemka.so", "Trend_ao.so", "report"}) Program(bin_, f);
    Program(path_dir_, "calc.so");
    Program(path_dir_, "archive");
    Program(path_dir_, "report");
    setenv("VTX_BIN", bin_.c_str(), 1);
    // Copied into a string before setenv runs, since changing the environment may invalidate the
    // pointer from getenv.
    old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (path_dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    CommandsTest::TearDown();
  }
  static void Program(const std::string& dir, const std::string& file) {
    vtxtest::WriteFile(dir + "/" + file, "#!/bin/sh\n");
    chmod((dir + "/" + file).c_str(), 0755);
  }
  // A miss is a null pointer, which std::string must not be built from.
  static std::string Found(const char* path) { return path != nullptr ? path : "(none)"; }

  std::string bin_, path_dir_, old_path_;
};

TEST_F(ModuleSearch, LibrariesByTheirModuleName) {
  struct Case {
    const char* name;
    const char* suffix;
    std::string found;
  };
  // Trailing digits are dropped, so calc12 gives calc.so, while the x of calcx stays and matches
  // nothing. With a suffix, trendline and AOX come down to trend and ao; vemka with AO does not
  // settle for the plain vemka.so.
  const Case cases[] = {
      {"calc12", nullptr, bin_ + "/calc.so"},
      {"CALC3", nullptr, bin_ + "/calc.so"},
      {"vemka7", nullptr, bin_ + "/vemka.so"},
      {"trend", "AO", bin_ + "/Trend_ao.so"},
      {"trendline", "AOX", bin_ + "/Trend_ao.so"},
      {"calcx", nullptr, "(none)"},
      {"vemka", "AO", "(none)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Found(rts_FindProcessorDll(".", c.name, c.suffix)), c.found) << c.name;
}

TEST_F(ModuleSearch, ProgramsInQuotesFromVtxBinThenThePath) {
  EXPECT_EQ(Found(rts_FindProcessorExe(".", "report", nullptr)), "\"" + bin_ + "/report\"");
  EXPECT_EQ(Found(rts_FindProcessorExe("bench2", "archive", nullptr)),
            "\"" + path_dir_ + "/archive\"");
  EXPECT_EQ(Found(rts_FindProcessorExe(".", "nothing", nullptr)), "(none)");
  // Without VTX_BIN of its own the system's directories are searched.
  unsetenv("VTX_BIN");
  EXPECT_EQ(Found(rts_FindProcessorExe(".", "report", nullptr)), "\"" + path_dir_ + "/report\"");
}

TEST_F(ModuleSearch, NamesThatAreNoFileNameAreRefused) {
  for (const char* name : {"../calc", "a/b", "a\\b", "\"calc\"", "", "calc\n"}) {
    errno = 0;
    EXPECT_EQ(rts_FindProcessorDll(".", name, nullptr), nullptr) << name;
    EXPECT_EQ(errno, 123) << name;
  }
  // The suffix is checked as well as the name: trend itself is acceptable, the slash is not.
  EXPECT_EQ(rts_FindProcessorExe(".", "trend", "/x"), nullptr);
  EXPECT_EQ(errno, 123);
}

}  // namespace
