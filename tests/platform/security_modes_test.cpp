// What the library creates is open to its owner and the administrators
// group only: 0660 files, 0770 directories, the group the installation
// names, nothing for others, whatever the process's umask.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os_debugger.h"
#include "platform/os_event.h"
#include "platform/os_eventlog.h"
#include "platform/os_logfile.h"
#include "platform/os_mailslot.h"
#include "platform/os_mutex.h"
#include "platform/os_objdir.h"
#include "platform/os_registry.h"
#include "platform/os_section.h"
#include "platform/os_security.h"
#include "support/test_env.h"

namespace {

class SecurityModes : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    // A group other than the owner's shows the group really is set; a
    // umask of 0 shows the modes are set, not left to chance.
    setenv("VTXOS_ADMIN_GROUP", kGroup, 1);
    group_ = getgrnam(kGroup);
    ASSERT_NE(group_, nullptr);
    old_umask_ = umask(0);
    // An object directory that does not exist yet, so its creation is seen.
    objects_ = env_.path("fresh/objects");
    setenv("VTXOS_OBJECT_DIR", objects_.c_str(), 1);
    ASSERT_EQ(os_BuildSecurityAttributes(&sa_), 0);
  }
  void TearDown() override { umask(old_umask_); }

  // Every directory and file from `top` down has the attributes' modes.
  void ExpectTreeSecured(const std::string& top) {
    ExpectSecured(top, true);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
      ExpectSecured(e.path().string(), e.is_directory());
  }
  void ExpectSecured(const std::string& path, bool is_dir) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, is_dir ? 0770u : 0660u) << path;
    EXPECT_EQ(st.st_gid, group_->gr_gid) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
  }

  static constexpr const char* kGroup = "daemon";
  const group* group_ = nullptr;
  mode_t old_umask_ = 0;
  std::string objects_;
  OsSecurityAttributes sa_{};
};

TEST_F(SecurityModes, NamedObjectsAndTheirDirectories) {
  const int slot = os_CreateMailslot("\\\\.\\mailslot\\qv_4711.slt", 0, 0, &sa_);
  ASSERT_GE(slot, 0);
  const int mutex = os_CreateMutex(&sa_, "Global\\Global\\qv_AI.mut");
  ASSERT_GE(mutex, 0);
  OsSection section{};
  ASSERT_EQ(os_CreateSection("Global\\qv_AI", 4096, &sa_, nullptr, nullptr, &section), 0);

  EXPECT_TRUE(std::filesystem::exists(objects_ + "/mailslot/qv_4711.slt"));
  EXPECT_TRUE(std::filesystem::exists(objects_ + "/mutex/Global/Global/qv_AI.mut"));
  EXPECT_TRUE(std::filesystem::exists(objects_ + "/section/Global/qv_AI"));
  ExpectTreeSecured(objects_);
  // No file a creator lays out before publishing it is left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(objects_)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "qv_AI" || name == "qv_AI.mut") << e.path();
  }

  os_CloseSection(&section);
  os_CloseHandle(mutex);
  os_CloseHandle(slot);
}

TEST_F(SecurityModes, RegistryKeysAndValuesFiles) {
  for (const bool is_volatile : {false, true}) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    const char* path = is_volatile ? "SYSTEM\\Volatile\\State" : "SOFTWARE\\Quenvald\\Vantorix";
    ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, "",
                                is_volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, &sa_, &key, &disposition),
              0)
        << path;
    const uint32_t rate = 250;
    ASSERT_EQ(os_RegSetValueEx(key, "SaveRate", 0, REG_DWORD,
                               reinterpret_cast<const uint8_t*>(&rate), sizeof rate),
              0);
    os_RegCloseKey(key);
  }
  // Every key created, and the values files written in them (the hive's own
  // directory is the store's, not a key).
  const std::string machine = env_.registry_root() + "/HKEY_LOCAL_MACHINE";
  ASSERT_TRUE(std::filesystem::exists(machine + "/SOFTWARE/Quenvald/Vantorix/values.reg"));
  ExpectTreeSecured(machine + "/SOFTWARE");
  ExpectTreeSecured(machine + "/SYSTEM");
  // Volatile keys live in the object directory, secured the same way.
  ASSERT_TRUE(std::filesystem::exists(objects_ + "/registry"));
  ExpectTreeSecured(objects_);
}

// The object directory and the files the os layer writes for others to
// read (debug log, debugger output, event log) get the same modes under a
// restrictive umask too.
class UmaskModes : public SecurityModes, public ::testing::WithParamInterface<mode_t> {};

TEST_P(UmaskModes, ObjectDirectoryAndLogFilesGetTheAttributes) {
  const std::string debug = env_.path("debug.log");
  const std::string debugger = env_.path("fresh-debugger.txt");
  const std::string events = env_.path("fresh-events.txt");
  setenv("VTXOS_DEBUGGER_OUTPUT", debugger.c_str(), 1);
  setenv("VTXOS_EVENTLOG", events.c_str(), 1);
  umask(GetParam());
  const int fd = os_CreateLogFile(debug.c_str());
  ASSERT_GE(fd, 0);
  close(fd);
  os_OutputDebugString("ZORPA_1 : SYST:MIX\r\n");
  ASSERT_EQ(os_ReportEvent(".", "Vantorix", kOsEventError, 0, 102, nullptr, "x"), 0);
  for (const std::string& file : {debug, debugger, events}) ExpectSecured(file, false);
  std::string dir;
  ASSERT_EQ(os_OpenObjectDir(&sa_, &dir), 0);
  ExpectSecured(env_.path("fresh"), true);
  ExpectSecured(objects_, true);
}

INSTANTIATE_TEST_SUITE_P(Umask, UmaskModes, ::testing::Values(077, 022), [](const auto& info) {
  return info.param == 077 ? "Umask077" : "Umask022";
});

}  // namespace
