/*
 * Checks how names such as VTX_SAVED_VALUES turn into directory paths: from an environment
 * variable, from a registry value that the variable refers to, or from the product's root plus the
 * rest of the name. The cases seed the environment and an isolated registry first, then look the
 * name up and compare the text. Tables whose cases must not see each other's settings run each
 * case in a child process, because the product name is kept once it has been read. The later
 * groups follow user-data directories through creation and fallback, access checks through file
 * modes, and names resolved for another server.
 */
#include "database/named_dirs.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/os_registry.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// The key that holds "Root:" while the product name is the default one. Another product has its
// own key beside it, such as SOFTWARE\Quenvald\Tovik.
constexpr const char* kRuntime = "SOFTWARE\\Quenvald\\Vantorix";

// Creates the key when it is absent, then stores the raw bytes. ASSERT_EQ needs a void function
// and leaves only this helper, so after a failure here the calling test is marked failed but runs
// on.
void PutValue(HKEY hive, const char* path, const char* name, uint32_t type, const void* data,
              uint32_t size) {
  HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os_RegCreateKeyEx(hive, path, 0, "", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, &disposition),
            0);
  ASSERT_EQ(os_RegSetValueEx(key, name, 0, type, static_cast<const uint8_t*>(data), size), 0);
  os_RegCloseKey(key);
}

// The stored size counts the terminating NUL, so "/x" is written as 3 bytes.
void PutText(HKEY hive, const char* path, const char* name, const std::string& text) {
  PutValue(hive, path, name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// Building a std::string from a null pointer is undefined, so a refused name becomes "<null>",
// which the tables can also list as an expected result.
std::string Text(const char* p) { return p == nullptr ? "<null>" : p; }

// The variables the cases use, cleared so the caller's environment never
// leaks in.
const char* const kVariables[] = {"VTX_SAVED_VALUES",  "VTX_saved_values", "VTX_CURRENT_CONFIG",
                                  "VTX_EXPORTED_DATA", "VTX_BIN",          "KRV_SAVED_VALUES"};

// Base for the tests here. The base class is constructed first, so env_ can already be used in the
// constructor below.
class NamedDirs : public vtxtest::IsolatedTest {
 protected:
  NamedDirs() {
    for (const char* v : kVariables) unsetenv(v);
    // Neither directory is created here. A test can therefore tell from the mere existence of
    // "xdg" whether a lookup fell back to it.
    setenv("XDG_DATA_HOME", env_.path("xdg").c_str(), 1);
    setenv("HOME", env_.path("home").c_str(), 1);
  }

  // Runs fn in a child with its own registry and environment (and a fresh
  // product name), and returns what it wrote.
  std::string InChild(const std::function<std::string()>& fn) {
    // The path is built in the parent, before the child sets up its own environment, so both sides
    // name the same file. The counter gives child-result-1, child-result-2 and so on, which keeps
    // one call from reading the result of an earlier one.
    const std::string out = env_.path("child-result-" + std::to_string(++children_));
    const int rc = vtxtest::RunInChild([&] {
      // Has to exist before fn runs, since fn writes to the registry and the environment. It lives
      // until the lambda returns.
      vtxtest::IsolatedEnv own;
      FILE* f = std::fopen(out.c_str(), "w");
      if (f == nullptr) return 2;
      const std::string r = fn();
      std::fwrite(r.data(), 1, r.size(), f);
      // Closing flushes the buffered text, so it is in the file before the child reports success.
      std::fclose(f);
      return 0;
    });
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(rc, 0);
    return vtxtest::ReadFile(out);
  }

  // Counted in the parent; an increment made inside a child would be lost with it.
  int children_ = 0;
};

// ---- resolution order

TEST_F(NamedDirs, ResolutionOrder) {
  using Setup = std::function<void()>;
  // 306 characters, used once as a registry value and once as a root. A fixed buffer of 256 or 260
  // bytes on the way would cut it and fail the case.
  const std::string long_text = "/long/" + std::string(300, 'x');
  // setup runs inside the child just before the lookup. expect is a std::string because some rows
  // build it from long_text.
  struct Case {
    const char* what;
    const char* name;
    Setup setup;
    std::string expect;
  } cases[] = {
      {"default", "VTX_SAVED_VALUES", [] {}, "/var/lib/vantorix/SAVED_VALUES"},
      {"base name upper-cased", "vtx_saved_values", [] {}, "/var/lib/vantorix/SAVED_VALUES"},
      {"environment", "VTX_SAVED_VALUES", [] { setenv("VTX_SAVED_VALUES", "/data/sv", 1); },
       "/data/sv"},
      {"KRV_ alias", "KRV_SAVED_VALUES", [] { setenv("VTX_SAVED_VALUES", "/data/sv", 1); },
       "/data/sv"},
      {"KRV_ alias in any case", "krv_saved_values",
       [] { setenv("VTX_saved_values", "/lower", 1); }, "/lower"},
      {"KRV_ is not looked up itself", "KRV_SAVED_VALUES",
       [] { setenv("KRV_SAVED_VALUES", "/krv", 1); }, "/var/lib/vantorix/SAVED_VALUES"},
      {"registry reference", "VTX_SAVED_VALUES",
       [] {
         // The form is %\hive\key path\value name%. Here the hive is LocalMachine, the key
         // SOFTWARE\Test\Dirs and the value Saved, so the result is the text stored on the next
         // line.
         setenv("VTX_SAVED_VALUES", "%\\LocalMachine\\SOFTWARE\\Test\\Dirs\\Saved%", 1);
         PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Dirs", "Saved", "/from/registry");
       },
       "/from/registry"},
      {"hive name in any case", "VTX_SAVED_VALUES",
       [] {
         setenv("VTX_SAVED_VALUES", "%\\currentUSER\\SOFTWARE\\Test\\Saved%", 1);
         PutText(HKEY_CURRENT_USER, "SOFTWARE\\Test", "Saved", "/user/dir");
       },
       "/user/dir"},
      {"long registry text kept whole", "VTX_SAVED_VALUES",
       [&] {
         setenv("VTX_SAVED_VALUES", "%\\LocalMachine\\SOFTWARE\\Test\\Saved%", 1);
         PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "Saved", long_text);
       },
       long_text},
      {"unknown hive", "VTX_SAVED_VALUES",
       [] {
         // A reference that cannot be resolved comes back as it was written. The value is planted
         // under the local machine so that treating an unknown hive as that one would give "/x"
         // and fail.
         setenv("VTX_SAVED_VALUES", "%\\Elsewhere\\SOFTWARE\\Test\\Saved%", 1);
         PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "Saved", "/x");
       },
       "%\\Elsewhere\\SOFTWARE\\Test\\Saved%"},
      {"missing value", "VTX_SAVED_VALUES",
       [] { setenv("VTX_SAVED_VALUES", "%\\LocalMachine\\SOFTWARE\\Test\\Nothing%", 1); },
       "%\\LocalMachine\\SOFTWARE\\Test\\Nothing%"},
      {"not a string value", "VTX_SAVED_VALUES",
       [] {
         // The value exists but is a REG_DWORD of 4 bytes; only text can serve as a path, so the
         // reference stays unresolved.
         setenv("VTX_SAVED_VALUES", "%\\LocalMachine\\SOFTWARE\\Test\\Number%", 1);
         const uint32_t v = 7;
         PutValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "Number", REG_DWORD, &v, 4);
       },
       "%\\LocalMachine\\SOFTWARE\\Test\\Number%"},
      {"two percent signs", "VTX_SAVED_VALUES", [] { setenv("VTX_SAVED_VALUES", "%%", 1); }, "%%"},
      {"one percent sign", "VTX_SAVED_VALUES", [] { setenv("VTX_SAVED_VALUES", "%", 1); }, "%"},
      {"no leading backslash", "VTX_SAVED_VALUES",
       [] {
         // Without the backslash after the first percent sign the text is no reference, even
         // though the value it seems to name exists.
         setenv("VTX_SAVED_VALUES", "%LocalMachine\\SOFTWARE\\Test\\Saved%", 1);
         PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "Saved", "/x");
       },
       "%LocalMachine\\SOFTWARE\\Test\\Saved%"},
      {"hive alone", "VTX_SAVED_VALUES", [] { setenv("VTX_SAVED_VALUES", "%\\LocalMachine%", 1); },
       "%\\LocalMachine%"},
      {"no key path", "VTX_SAVED_VALUES",
       [] { setenv("VTX_SAVED_VALUES", "%\\LocalMachine\\Saved%", 1); }, "%\\LocalMachine\\Saved%"},
      {"root from the registry keeps its case", "VTX_SAVED_VALUES",
       [] { PutText(HKEY_LOCAL_MACHINE, kRuntime, "Root:", "/opt/Quenvald Root"); },
       "/opt/Quenvald Root/SAVED_VALUES"},
      {"long root kept whole", "VTX_BIN",
       [&] { PutText(HKEY_LOCAL_MACHINE, kRuntime, "Root:", long_text); }, long_text + "/BIN"},
      {"root of the installed product", "VTX_BIN",
       [] {
         // The stored product name selects which key "Root:" is read from. Both keys hold a root
         // here, so "/srv/tovik/BIN" shows that the product's key is used and not kRuntime.
         PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quenvald", "ProductName", "Tovik");
         PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quenvald\\Tovik", "Root:", "/srv/tovik");
         PutText(HKEY_LOCAL_MACHINE, kRuntime, "Root:", "/srv/vantorix");
       },
       "/srv/tovik/BIN"},
      {"default root of the installed product", "VTX_BIN",
       [] { PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quenvald", "ProductName", "Tovik"); },
       "/var/lib/tovik/BIN"},
      {"a machine root is not a user setting", "VTX_BIN",
       [] { PutText(HKEY_CURRENT_USER, kRuntime, "Root:", "/user/root"); },
       "/var/lib/vantorix/BIN"},
      {"environment before the root", "VTX_BIN",
       [] {
         // Both sources are set, which proves the order: the root is consulted only when the
         // variable gives nothing.
         setenv("VTX_BIN", "/bin/elsewhere", 1);
         PutText(HKEY_LOCAL_MACHINE, kRuntime, "Root:", "/srv/root");
       },
       "/bin/elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InChild([&] {
                // Cleared again in the child, so each case starts with nothing but what its own
                // setup adds.
                for (const char* v : kVariables) unsetenv(v);
                c.setup();
                // The text is copied in the child, since a pointer would mean nothing to the
                // parent.
                return Text(path_ResolveNamed(c.name));
              }),
              c.expect);
  }
}

TEST_F(NamedDirs, EnvironmentValueIsTheEnvironmentsOwnText) {
  setenv("VTX_CURRENT_CONFIG", "/cfg", 1);
  // Both sides are char pointers, so this compares addresses and not text. The caller gets the
  // environment's own storage, which a later setenv or unsetenv of that variable may invalidate.
  EXPECT_EQ(path_ResolveNamed("VTX_CURRENT_CONFIG"), std::getenv("VTX_CURRENT_CONFIG"));
}

TEST_F(NamedDirs, NameLimitsAndRefusedNames) {
  // 4 prefix characters and 245 letters make 249, the longest name accepted. One more letter makes
  // 250 and is refused with 22, the same code as for a null name.
  const std::string n249 = "VTX_" + std::string(245, 'A');
  EXPECT_EQ(Text(path_ResolveNamed(n249.c_str())), "/var/lib/vantorix/" + std::string(245, 'A'));
  // Cleared before the call, so the code checked afterwards must come from this lookup.
  errno = 0;
  EXPECT_EQ(path_ResolveNamed((n249 + "A").c_str()), nullptr);
  EXPECT_EQ(errno, 22);
  errno = 0;
  EXPECT_EQ(path_ResolveNamed(nullptr), nullptr);
  EXPECT_EQ(errno, 22);
  // What follows the prefix may be neither "." nor ".." and may hold no slash or backslash,
  // because it is appended to the root and could lead out of it. "KRV_." leaves ".", and "VTX_a/b"
  // leaves "a/b". These names give 123, unlike the 22 for length and null.
  for (const char* bad : {"VTX_../etc", "VTX_..", "KRV_.", "VTX_a/b", "VTX_a\\b", "../x",
                          "VTX_SAVED_VALUES/..", "KRV_x\\..\\..\\y"}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(path_ResolveNamed(bad), nullptr);
    EXPECT_EQ(errno, 123);
    EXPECT_EQ(path_GetNamed(bad), nullptr);
  }
  // The prefix alone names the root itself.
  EXPECT_EQ(Text(path_ResolveNamed("VTX_")), "/var/lib/vantorix/");
}

TEST_F(NamedDirs, RootAndSystemDrive) {
  // With no root stored, the default is /var/lib/ plus the name in lower case, so "Other" gives
  // /var/lib/other.
  EXPECT_EQ(Text(path_GetRootFor("Other")), "/var/lib/other");
  EXPECT_EQ(Text(path_GetRoot()), "/var/lib/vantorix");
  // A product name becomes one path component, so separators and ".." are refused, and so is the
  // empty name.
  for (const char* bad : {"", "..", "a/b", "a\\b"}) {
    errno = 0;
    EXPECT_EQ(path_GetRootFor(bad), nullptr) << bad;
    EXPECT_EQ(errno, 123);
  }
  EXPECT_EQ(path_GetSystemDrive(), 'C');
}

TEST_F(NamedDirs, XpacControllerUsesDriveDAndItsProduct) {
  // Run in a child so that the controller settings and the product name read under them do not
  // reach other tests.
  EXPECT_EQ(InChild([] {
              const std::string marker = fs::current_path().string() + "/xpac";
              vtxtest::WriteFile(marker, "");
              setenv("VTXOS_XPAC_MARKER", marker.c_str(), 1);
              // Reading the product name on a controller runs the write-filter manager. /bin/true
              // succeeds without doing anything, so the lookup can go on.
              setenv("VTXOS_EWFMGR", "/bin/true", 1);
              // No product name is stored, so "ambrel" in the expected root is the default on a
              // controller, as "vantorix" is elsewhere.
              return std::string(1, path_GetSystemDrive()) + " " + Text(path_GetRoot());
            }),
            "D /var/lib/ambrel");
}

// ---- user-data directories

class UserDataDirs : public NamedDirs {
 protected:
  // Works only while the product name is the default, because the value goes under kRuntime. Call
  // it before the lookup.
  void SetRoot(const std::string& root) { PutText(HKEY_LOCAL_MACHINE, kRuntime, "Root:", root); }
};

TEST_F(UserDataDirs, OtherNamesNeverCreateAnything) {
  // The root exists, so a directory could be created in it; that none appears is due to the names
  // alone.
  fs::create_directories(env_.path("root"));
  SetRoot(env_.path("root"));
  // The last name only begins like VTX_EXPORTED_DATA. It must not count as a user-data name, so
  // names have to be compared whole.
  for (const char* name : {"VTX_SAVED_VALUES", "VTX_CURRENT_CONFIG", "VTX_EXPORTED_DATAX"}) {
    const std::string dir = Text(path_GetNamed(name));
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
  EXPECT_TRUE(fs::is_empty(env_.path("root")));
  EXPECT_FALSE(fs::exists(env_.path("xdg")));
}

TEST_F(UserDataDirs, CreatedOneLevelWithTheLibrarysSecurity) {
  fs::create_directories(env_.path("root"));
  SetRoot(env_.path("root"));
  // Between them the names use both prefixes and mixed case; each must still be recognised as a
  // user-data directory and created directly under the root.
  for (const char* name : {"VTX_EXPORTED_DATA", "KRV_replay_options", "vtx_Exported_Images"}) {
    SCOPED_TRACE(name);
    const std::string dir = Text(path_GetNamed(name));
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(env_.path("root")));
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Compared exactly with the dir_mode of os_GetSecurityAttributes. A plain mkdir with 0770
    // under a umask of 022 would leave 0750 and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0770u);
  }
  EXPECT_FALSE(fs::exists(env_.path("xdg")));
}

TEST_F(UserDataDirs, MissingRootFallsBackToLocalApplicationData) {
  // Neither "missing" nor "missing/root" exists, so making the single level EXPORTED_DATA fails
  // and the lookup moves on to XDG_DATA_HOME.
  SetRoot(env_.path("missing/root"));
  EXPECT_EQ(Text(path_GetNamed("VTX_EXPORTED_DATA")),
            env_.path("xdg") + "/Quenvald/Vantorix/EXPORTED_DATA");
  // Unlike the root, the fallback is created with its parents: "xdg" itself did not exist before
  // the call.
  EXPECT_TRUE(fs::is_directory(env_.path("xdg/Quenvald/Vantorix/EXPORTED_DATA")));
  EXPECT_FALSE(fs::exists(env_.path("missing")));  // one level only, and not there

  // Without XDG_DATA_HOME the fallback is .local/share under HOME.
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Text(path_GetNamed("VTX_EXPORTED_IMAGES")),
            env_.path("home") + "/.local/share/Quenvald/Vantorix/EXPORTED_IMAGES");

  // With no folder to fall back to, the directory is given although unusable.
  unsetenv("HOME");
  EXPECT_EQ(Text(path_GetNamed("VTX_REPLAY_OPTIONS")), env_.path("missing/root/REPLAY_OPTIONS"));
}

using vtxtest::AsOrdinaryUser;

TEST_F(UserDataDirs, DirectoryWithoutWriteAccessFallsBack) {
  // The ordinary user must be able to pass through the parent directories; otherwise the modes set
  // below would not be what decides.
  chmod(env_.root().c_str(), 0755);
  fs::create_directories(env_.path("root/EXPORTED_DATA"));
  chmod(env_.path("root").c_str(), 0755);
  // The directory is there and can be entered but not written to, so its existence alone must not
  // be enough.
  chmod(env_.path("root/EXPORTED_DATA").c_str(), 0555);
  fs::create_directories(env_.path("xdg"));
  // Open to everyone, so that the ordinary user can create the levels of the fallback in it.
  chmod(env_.path("xdg").c_str(), 0777);
  SetRoot(env_.path("root"));
  const std::string expect = env_.path("xdg") + "/Quenvald/Vantorix/EXPORTED_DATA";
  // Root is not held back by mode bits, so the lookup has to run as an ordinary user. The lambda
  // returns 1 for a wrong path and 2 for the right path without a directory.
  EXPECT_EQ(AsOrdinaryUser([&] {
              const std::string got = Text(path_GetNamed("VTX_EXPORTED_DATA"));
              if (got != expect) {
                std::fprintf(stderr, "got %s\n", got.c_str());
                return 1;
              }
              return fs::is_directory(expect) ? 0 : 2;
            }),
            0);
}

// ---- access checks

TEST_F(NamedDirs, CheckAccessFollowsTheFilesModes) {
  chmod(env_.root().c_str(), 0755);
  fs::create_directories(env_.path("files"));
  chmod(env_.path("files").c_str(), 0755);
  struct File {
    const char* name;
    mode_t mode;
  } files[] = {{"ro", 0444}, {"rw", 0666}, {"none", 0000}, {"x", 0111}, {"all", 0777}};
  for (const File& f : files) {
    vtxtest::WriteFile(env_.path("files/") + f.name, "data");
    // Set after the file is written, because the mode at creation is reduced by the umask and a
    // file of mode 0444 or 0000 could not be written by its ordinary owner.
    chmod((env_.path("files/") + f.name).c_str(), f.mode);
  }
  fs::create_directories(env_.path("files/dir"));
  chmod(env_.path("files/dir").c_str(), 0555);

  // expect is 1 only when every requested right is granted. Mode 0666 passes read and write
  // together but fails kPathGenericAll for lack of execute, which 0777 passes. Attributes and
  // synchronize need no mode bit, so even 0000 grants them, but the file has to exist.
  struct Case {
    const char* name;
    uint32_t access;
    int expect;
  } cases[] = {
      {"ro", kPathGenericRead, 1},
      {"ro", kPathGenericWrite, 0},
      {"ro", kPathFileAppendData, 0},
      {"ro", kPathGenericRead | kPathGenericWrite, 0},
      {"rw", kPathGenericRead | kPathGenericWrite, 1},
      {"rw", kPathGenericAll, 0},
      {"all", kPathGenericAll, 1},
      {"none", kPathGenericRead, 0},
      {"none", kPathFileReadAttributes | kPathSynchronize, 1},
      {"x", kPathGenericExecute, 1},
      {"x", kPathFileReadData, 0},
      {"dir", kPathGenericRead, 1},
      {"dir", kPathGenericWrite, 0},
      {"missing", kPathFileReadAttributes, 0},
  };
  const std::string base = env_.path("files/");
  EXPECT_EQ(AsOrdinaryUser([&] {
              // Failures are counted rather than ending the loop, so one run prints every wrong
              // verdict.
              int failures = 0;
              for (const Case& c : cases) {
                const std::string p = base + c.name;
                // The Windows form of the same path must give the same verdict.
                std::string windows = "C:" + p;
                // For example C:/t/files/ro becomes C:\t\files\ro, so the check has to handle both
                // the drive letter and the backslashes.
                for (char& ch : windows) {
                  if (ch == '/') ch = '\\';
                }
                for (const std::string& path : {p, windows}) {
                  const int got = path_CheckAccess(path.c_str(), c.access);
                  if (got != c.expect) {
                    std::fprintf(stderr, "%s %#x: %d\n", path.c_str(), c.access, got);
                    ++failures;
                  }
                }
              }
              return failures;
            }),
            0);
  // Null, empty and share paths are answered with 0, the same as a refusal.
  EXPECT_EQ(path_CheckAccess(nullptr, kPathGenericRead), 0);
  EXPECT_EQ(path_CheckAccess("", kPathGenericRead), 0);
  EXPECT_EQ(path_CheckAccess("\\\\host\\share", kPathGenericRead), 0);
  // The check must leave the caller's errno alone, even when the path does not exist and the
  // system calls behind it fail.
  errno = 1234;
  path_CheckAccess(env_.path("missing").c_str(), kPathGenericRead);
  EXPECT_EQ(errno, 1234);
}

// ---- directories for a server

TEST_F(NamedDirs, LocalServersGiveTheLocalDirectory) {
  setenv("VTX_CURRENT_CONFIG", "/cfg/local", 1);
  // All four spellings mean this machine. The cast is needed because a bare nullptr has another
  // type and the list's element type could not be deduced.
  for (const char* server : {static_cast<const char*>(nullptr), ".", "", "localhost"}) {
    EXPECT_EQ(Text(path_ResolveForServer(server, "VTX_CURRENT_CONFIG")), "/cfg/local")
        << Text(server);
  }
  EXPECT_EQ(path_ResolveForServer(nullptr, "VTX_../x"), nullptr);
}

TEST_F(NamedDirs, OtherServersGiveTheirShare) {
  struct Case {
    const char* server;
    const char* name;
    std::string expect;
  } cases[] = {
      {"HOST1", "VTX_CURRENT_CONFIG", "\\\\HOST1\\Vantorix\\CURRENT_CONFIG"},
      {"\\\\HOST1", "VTX_CURRENT_CONFIG", "\\\\HOST1\\Vantorix\\CURRENT_CONFIG"},
      {"host-2.example", "VTX_BIN", "\\\\host-2.example\\Vantorix\\BIN"},
      {"HOST1", "vtx_bin", "\\\\HOST1\\vtx_bin"},  // the prefix counts in this spelling only
      {"HOST1", "BIN_DIR", "\\\\HOST1\\BIN_DIR"},
      {"HOST1", "VTX_", "\\\\HOST1\\Vantorix\\"},
      {"a/b", "VTX_BIN", "<null>"},
      {"evil\\..\\x", "VTX_BIN", "<null>"},
      {"HOST1", "VTX_../x", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.name);
    EXPECT_EQ(Text(path_ResolveForServer(c.server, c.name)), c.expect);
  }
  // The local environment still decides, when it says something.
  setenv("VTX_BIN", "/opt/bin", 1);
  EXPECT_EQ(Text(path_ResolveForServer("HOST1", "VTX_BIN")), "/opt/bin");
  // The value "x" is not taken as a directory, so the share is given again; compare "/opt/bin"
  // above.
  setenv("VTX_BIN", "x", 1);
  EXPECT_EQ(Text(path_ResolveForServer("HOST1", "VTX_BIN")), "\\\\HOST1\\Vantorix\\BIN");
}

TEST_F(NamedDirs, UserDataOfAnotherServerFallsBackLocally) {
  fs::create_directories(env_.path("root"));
  PutText(HKEY_LOCAL_MACHINE, kRuntime, "Root:", env_.path("root"));
  // For a user-data name the share is not returned; the local root takes over and the directory is
  // created there.
  EXPECT_EQ(Text(path_ResolveForServer("HOST1", "VTX_EXPORTED_DATA")),
            env_.path("root/EXPORTED_DATA"));
  EXPECT_TRUE(fs::is_directory(env_.path("root/EXPORTED_DATA")));
  // Nothing named after the share appears locally.
  for (const auto& e : fs::directory_iterator(fs::current_path())) {
    // A backslash is an ordinary file-name character here, so creating the share path by mistake
    // would leave one entry with backslashes in the working directory.
    EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();
  }
}

TEST_F(NamedDirs, FileUrlsSearchUpwardForADirectoryWithAFile) {
  setenv("VTX_SAVED_VALUES", "/local/saved", 1);
  setenv("VTX_CURRENT_CONFIG", "/local/config", 1);
  // The URL text is looked at as a path, relative to the working directory.
  const fs::path tree = fs::current_path() / "file:" / "data";
  // The deeper SAVED_VALUES holds only a subdirectory and the one above it holds a file. The
  // search must therefore pass over the first and stop at the second.
  fs::create_directories(tree / "a" / "b" / "SAVED_VALUES" / "only-a-directory");
  fs::create_directories(tree / "a" / "SAVED_VALUES");
  vtxtest::WriteFile((tree / "a" / "SAVED_VALUES" / "values.dat").string(), "x");

  const char* url = "file:///data/a/b/LOGGED_DATA";
  // LOGGED_DATA gives the URL back unchanged, although no such directory exists in the tree.
  EXPECT_EQ(Text(path_ResolveForServer(url, "VTX_LOGGED_DATA")), url);
  EXPECT_EQ(Text(path_ResolveForServer(url, "VTX_CURRENT_CONFIG")), "/local/config");
  // LOGGED_DATA is cut off first, then a/b/SAVED_VALUES is tried and rejected for holding no file,
  // then a/SAVED_VALUES is found. The result keeps the URL form.
  EXPECT_EQ(Text(path_ResolveForServer(url, "VTX_SAVED_VALUES")), "file:///data/a/SAVED_VALUES");
  // Backslashes are cut first.
  EXPECT_EQ(Text(path_ResolveForServer("file:///data/a\\b\\LOGGED_DATA", "VTX_SAVED_VALUES")),
            "file:///data/a\\SAVED_VALUES");
  // Nothing found on the way up: the local directory.
  EXPECT_EQ(Text(path_ResolveForServer("file:///nowhere/x/LOGGED_DATA", "VTX_SAVED_VALUES")),
            "/local/saved");
}

}  // namespace
