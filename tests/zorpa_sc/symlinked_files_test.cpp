// Files the system writes as root, or reads to copy into one it writes,
// often lie where others may put a symlink: each of them refuses one in its
// place, so the file it points to is neither written, copied nor made. Its
// logs refuse a file another user put there as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "config/cfg_fileio.h"
#include "database/debug_output.h"
#include "database/platform_info.h"
#include "database/product_name.h"
#include "database/saved_values.h"
#include "database/syserr.h"
#include "database/tag_pieces.h"
#include "platform/os_debugger.h"
#include "platform/os_error.h"
#include "platform/os_process.h"
#include "platform/os_registry.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "root only\n";
// Differs from 0, which stands for success and so must fail the comparison with kAccessDenied.
constexpr int kNoResult = -1;

void SetText(const char* path, const std::string& name, const std::string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(
      os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, "", 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      0);
  ASSERT_EQ(
      os_RegSetValueEx(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                       static_cast<uint32_t>(text.size() + 1)),
      0);
  os_RegCloseKey(key);
}

// The test calls place first, then puts the symlink at the returned path, then calls use. So place
// must leave the parent directory present and the path itself free.
struct FileKind {
  const char* name;
  // Makes ready the file's place and returns it.
  std::function<std::string(const vtxtest::IsolatedEnv&)> place;
  // Uses the file; the Windows error code, or kNoResult for an operation
  // without one.
  std::function<int(const std::string& place)> use;
};

// The directory has to exist before the test can create a link in it. The two saved-file kinds
// share it and the same SaveOne call; they differ only in which file the link replaces.
std::string SavedDir(const vtxtest::IsolatedEnv& env) {
  const std::string dir = env.path("saved");
  fs::create_directories(dir);
  setenv("VTX_SAVED_VALUES", dir.c_str(), 1);
  return dir;
}

int SaveOne() {
  uint8_t config[216] = {};
  tag_SetTag(config, "V1");
  config[24] = 2;
  config[28] = 1;
  const uint32_t v[] = {7};
  // Cleared so that a stale errno can't pass for a refusal. A failed save that sets no errno
  // returns 0, which the test rejects.
  errno = 0;
  return saved_WriteAll("HMP1", 2, v, config, 1) == 0 ? 0 : errno;
}

// The logs come first (kLogKinds of them).
constexpr size_t kLogKinds = 4;
// Each row runs twice, with the link's target present and absent. The product name is asked for
// inside the lambdas, so it is read when a test runs and not during static initialisation.
const FileKind kKinds[] = {
    {"DebugFile",
     [](const vtxtest::IsolatedEnv& env) {
       // The value names start with "ZORPA_1", the name that use passes to DebugLog.
       const std::string key = std::string("SOFTWARE\\Quenvald\\") + prod_GetProductName();
       SetText(key.c_str(), "ZORPA_1_Debug", "ON");
       SetText(key.c_str(), "ZORPA_1_DebugType", "FILE");
       SetText(key.c_str(), "ZORPA_1_DebugFile", env.path("public/debug.log"));
       return env.path("public/debug.log");
     },
     [](const std::string&) {
       DebugLog log("ZORPA_1");
       log.Write("SYST:MIX\n");
       return kNoResult;
     }},
    {"DebuggerOutput",
     [](const vtxtest::IsolatedEnv& env) {
       setenv("VTXOS_DEBUGGER_OUTPUT", env.path("public/debugger.txt").c_str(), 1);
       return env.path("public/debugger.txt");
     },
     [](const std::string&) {
       os_OutputDebugString("ZORPA_1 : SYST:MIX\r\n");
       return kNoResult;
     }},
    {"EventLog",
     [](const vtxtest::IsolatedEnv& env) {
       setenv("VTXOS_EVENTLOG", env.path("public/events.txt").c_str(), 1);
       return env.path("public/events.txt");
     },
     [](const std::string&) {
       evlog_ReportError(".", 1, "config.xml - line 3: bad value");
       return kNoResult;
     }},
    {"Windows9xEventLog",
     [](const vtxtest::IsolatedEnv& env) {
       // The variable holds a prefix ending in a slash, and the log's path is that prefix, the
       // product name and ".log".
       setenv("VTX_", env.path("public/").c_str(), 1);
       return env.path("public/") + prod_GetProductName() + ".log";
     },
     [](const std::string&) {
       // The platform is read once per process: this must be the first look.
       os_TestSetPlatformId(1);
       // ADD_FAILURE reports and carries on, so the platform id is still set back below; an ASSERT
       // would not compile in a lambda that returns int.
       if (os_GetPlatformId() != kPlatformWin9x) ADD_FAILURE() << "platform read before";
       evlog_ReportError(".", 1, "config.xml - line 3: bad value");
       os_TestSetPlatformId(0);
       return kNoResult;
     }},
    {"SavedValuesFile",
     [](const vtxtest::IsolatedEnv& env) { return SavedDir(env) + "/HMP1_ao.bin"; },
     [](const std::string&) { return SaveOne(); }},
    {"SavedNamesFile",
     [](const vtxtest::IsolatedEnv& env) { return SavedDir(env) + "/HMP1_ao.tag"; },
     [](const std::string&) { return SaveOne(); }},
    {"RegistryValuesFile",
     [](const vtxtest::IsolatedEnv& env) {
       // Storing a first value creates the key. Its values file is then removed to free the path
       // for the link, while the key's directory stays.
       SetText("SOFTWARE\\Test", "First", "1");
       const std::string file =
           env.registry_root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Test/values.reg";
       fs::remove(file);
       return file;
     },
     [](const std::string&) {
       HKEY key = nullptr;
       int32_t rc = os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_ALL_ACCESS, &key);
       // The refusal may come from opening the key or from setting the value; either code goes
       // back to the test.
       if (rc != 0) return static_cast<int>(rc);
       rc = os_RegSetValueEx(key, "Second", 0, REG_SZ, reinterpret_cast<const uint8_t*>("2"), 2);
       os_RegCloseKey(key);
       return static_cast<int>(rc);
     }},
    {"DeviceConfigFile",
     [](const vtxtest::IsolatedEnv& env) {
       fs::create_directories(env.path("device"));
       return env.path("device/config");
     },
     [](const std::string& place) {
       CfgFile file;
       // Same handling of errno as in SaveOne.
       errno = 0;
       return file.Open(place, true) == 0 ? 0 : errno;
     }},
};

// GoogleTest prints parameters through this; without it a failure would show the struct's raw
// bytes.
void PrintTo(const FileKind& k, std::ostream* os) { *os << k.name; }

class SymlinkedFiles : public vtxtest::IsolatedTest,
                       public ::testing::WithParamInterface<std::tuple<FileKind, bool>> {};

TEST_P(SymlinkedFiles, AreRefusedAndTheTargetIsUntouched) {
  const auto& [kind, target_exists] = GetParam();
  fs::create_directories(env_.path("public"));
  // Mode 1777, as on /tmp: everyone may create entries, but only an entry's owner, the directory's
  // owner or root may remove them.
  fs::permissions(env_.path("public"), fs::perms::all | fs::perms::sticky_bit);
  const std::string place = kind.place(env_);
  const std::string target = env_.path("shadow");
  // Without a target the link dangles, and an open that creates files through it would make the
  // target. That is the second case to rule out.
  if (target_exists) {
    vtxtest::WriteFile(target, kSecret);
    chmod(target.c_str(), 0600);
  }
  // Fails if place left a file at the path or its directory is missing, so a badly prepared kind
  // stops here.
  ASSERT_EQ(symlink(target.c_str(), place.c_str()), 0) << place;

  const int rc = kind.use(place);
  if (rc != kNoResult) {
    EXPECT_EQ(rc, oserr::kAccessDenied);
  }
  // Code that writes a new file and renames it over the path would spare the target but replace
  // the link; these two checks catch that.
  EXPECT_TRUE(fs::is_symlink(place));
  EXPECT_EQ(fs::read_symlink(place), target);
  if (target_exists) {
    EXPECT_EQ(vtxtest::ReadFile(target), kSecret);
  } else {
    // symlink_status does not follow links, so even a dangling link left at the target's path
    // would count as something made there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
  // No copy of it appeared under another name either.
  for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
    // Links are skipped because reading through them leads back to the target, and the target
    // because it rightly holds the text. The iterator does not descend into linked directories by
    // default.
    if (e.is_symlink() || !e.is_regular_file() || e.path() == target) continue;
    // The search leaves out the newline of kSecret, so a copy with a changed line end is found
    // too. In the runs without a target nothing holds the text, and the loop has nothing to find.
    EXPECT_EQ(vtxtest::ReadFile(e.path().string()).find("root only"), std::string::npos)
        << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SymlinkedFiles,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Bool()),
                         [](const auto& info) {
                           // Gives names such as DebugFileToAFile and DebugFileToNothing.
                           // GoogleTest accepts only letters, digits and underscores here and
                           // requires unique names, which binds the name of every new kind.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "ToAFile" : "ToNothing");
                         });

// A log file that another user made where the log goes (a 0666 file in a
// sticky /tmp) is not written: it would hand them the traffic, with the
// file shaped as they chose. One of the process's own user is written.
class PlantedLogs : public vtxtest::IsolatedTest, public ::testing::WithParamInterface<FileKind> {};

TEST_P(PlantedLogs, OfAnotherUserAreLeftAloneOwnOnesWritten) {
  const FileKind& kind = GetParam();
  fs::create_directories(env_.path("public"));
  fs::permissions(env_.path("public"), fs::perms::all | fs::perms::sticky_bit);
  const std::string place = kind.place(env_);
  constexpr const char* kPlanted = "planted\n";
  vtxtest::WriteFile(place, kPlanted);
  ASSERT_EQ(chmod(place.c_str(), 0666), 0);
  // Only root can give a file away; the attack is on root.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(place.c_str(), 65534, 65534), 0);
    kind.use(place);
    EXPECT_EQ(vtxtest::ReadFile(place), kPlanted);
    ASSERT_EQ(chown(place.c_str(), 0, 0), 0);
  }
  kind.use(place);
  EXPECT_NE(vtxtest::ReadFile(place), kPlanted);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLogs, ::testing::ValuesIn(kKinds, kKinds + kLogKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
