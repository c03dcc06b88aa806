// vtx-runtime's side of the runtime-server pipe: the capture files it
// leaves in the configuration root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/rt_pipe_answers.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

RtPipeModel DemoModel() {
  RtPipeModel m;
  RtPipeDevice d;
  d.name = "ZORPA";
  d.print_name = "HMP4040 DEMO";
  d.directory = "ZORPA_1";
  d.codes = {"AI", "DI", "AO", "DO", "", "ST"};
  d.counts = {4, 3, 3, 2, 0, 10};
  m.devices.push_back(d);
  m.processors.push_back({"ALARM", "ALARM", "", 'D', 0, true});
  m.loggers.push_back({"LOG1", "trend", 1, true});
  return m;
}

// A name planted where the runtime stages a capture file sends nothing
// anywhere else, and the files are the runtime's own, for its user and the
// administrators, as every file the system writes.
TEST(RuntimeCaptureFiles, AreWrittenWholeWithTheSecurityAttributesAndFollowNoPlantedName) {
  vtxtest::IsolatedEnv env;
  const std::string root = env.path("config");
  fs::create_directories(root);
  const std::string victim = env.path("victim");
  vtxtest::WriteFile(victim, "not the runtime's");
  for (const char* name : {"DATPROC.TXT", "DEVCAP.TXT", "LOGCAP.TXT"})
    fs::create_symlink(victim, root + "/" + name + std::string(".new"));

  std::string error;
  ASSERT_EQ(rt_WriteCaptureFiles(root, DemoModel(), &error), 0) << error;
  EXPECT_EQ(vtxtest::ReadFile(victim), "not the runtime's");
  EXPECT_NE(vtxtest::ReadFile(root + "/DEVCAP.TXT").find("\nZORPA,1,HMP4040 DEMO,AI:4,DI:3,AO:3,DO:2,,ST:10\n"),
            std::string::npos);
  for (const char* name : {"DATPROC.TXT", "DEVCAP.TXT", "LOGCAP.TXT"}) {
    struct stat st {};
    ASSERT_EQ(lstat((root + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
  }
}

}  // namespace
