/*
 * Checks library loading, symbol lookup, unloading and file search with Windows habits on Linux:
 * names match ignoring case, .dll finds .so, and failures leave Windows codes in errno. The test
 * module's export answers 42, which shows that a load gave callable code, and dladdr tells which
 * copy of the file it came from. The fixture locates that module beside the program and clears
 * LD_LIBRARY_PATH; tests then place renamed copies in their own tree to show which directory wins.
 * Handles are freed again because the loader counts references for the whole process.
 */
#include "platform/os_dynlib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os_error.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The test module lies beside this program, its file name in mixed case.
constexpr const char* kModuleFile = "VtxDynTest.so";

std::string ProgramDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// The file a loaded module was loaded from.
std::string LoadedFrom(HMODULE module) {
  // dladdr wants an address inside the module, not its handle, so the address of an exported
  // function is used.
  void* fn = os_GetProcAddress(module, "vtx_dyn_answer");
  Dl_info info{};
  if (fn == nullptr || dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return "<unknown>";
  // Canonical form, so that it compares equal to expected paths put through the same call,
  // whatever links they hold.
  return fs::weakly_canonical(info.dli_fname).string();
}

int Answer(HMODULE module) {
  auto* fn = reinterpret_cast<int (*)()>(os_GetProcAddress(module, "vtx_dyn_answer"));
  // -1 differs from the module's 42, so a missing export fails the comparison instead of calling
  // through null.
  return fn != nullptr ? fn() : -1;
}

class OsDynlib : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    module_path_ = ProgramDir() + "/" + kModuleFile;
    ASSERT_TRUE(fs::exists(module_path_)) << module_path_;
    // A path inherited from the environment could supply another file of the same name.
    unsetenv("LD_LIBRARY_PATH");
  }

  // A copy of the module under another name in a directory of the tree.
  std::string CopyModule(const std::string& dir, const std::string& name) {
    fs::create_directories(env_.path(dir));
    const std::string to = env_.path(dir + "/" + name);
    fs::copy_file(module_path_, to, fs::copy_options::overwrite_existing);
    return fs::weakly_canonical(to).string();
  }

  std::string module_path_;
};

TEST_F(OsDynlib, BareNameFoundInTheProgramDirectoryIgnoringCase) {
  // Both suffixes and three spellings of the stem must reach the one file VtxDynTest.so.
  for (const char* name : {"VtxDynTest.dll", "VtxDynTest.so", "vtxdyntest.dll", "VTXDYNTEST.DLL"}) {
    HMODULE m = os_LoadLibrary(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(Answer(m), 42) << name;
    EXPECT_EQ(LoadedFrom(m), fs::weakly_canonical(module_path_).string()) << name;
    EXPECT_NE(os_FreeLibrary(m), 0);
  }
}

TEST_F(OsDynlib, ProgramDirectoryComesBeforeTheLibraryPath) {
  // The copy under the module's own name must lose to the program's directory; the one named
  // Elsewhere.so shows that the library path is searched at all.
  CopyModule("lib", kModuleFile);
  const std::string renamed = CopyModule("lib", "Elsewhere.so");
  // The first entry does not exist and must be passed over, not end the search.
  setenv("LD_LIBRARY_PATH", (env_.path("missing") + ":" + env_.path("lib")).c_str(), 1);

  HMODULE m = os_LoadLibrary("vtxdyntest.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LoadedFrom(m), fs::weakly_canonical(module_path_).string());
  os_FreeLibrary(m);

  m = os_LoadLibrary("ELSEWHERE.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LoadedFrom(m), renamed);
  os_FreeLibrary(m);
}

TEST_F(OsDynlib, LoadByPathInEitherSeparatorForm) {
  const std::string copy = CopyModule("bin", "Plugin_ex.so");
  const std::string dir = fs::path(copy).parent_path().string();
  // With dir /t/bin this becomes C:\t\bin\plugin_EX.dll, which must reach /t/bin/Plugin_ex.so:
  // drive dropped, separators turned, case and suffix matched.
  std::string windows = "C:" + dir + "\\plugin_EX.dll";
  for (char& c : windows)
    if (c == '/') c = '\\';
  for (const std::string& name : {dir + "/Plugin_ex.dll", dir + "/PLUGIN_EX.DLL", windows}) {
    HMODULE m = os_LoadLibrary(name.c_str());
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(LoadedFrom(m), copy) << name;
    os_FreeLibrary(m);
  }
  // A path names its directory only: the program's directory is not searched.
  errno = 0;
  // The same name loads when given bare, but this directory holds just Plugin_ex.so.
  EXPECT_EQ(os_LoadLibrary((dir + "/VtxDynTest.dll").c_str()), nullptr);
  EXPECT_EQ(errno, oserr::kModNotFound);
}

TEST_F(OsDynlib, FailuresCarryWindowsCodes) {
  const struct {
    const char* name;
    int32_t code;
  } cases[] = {{"NoSuchLib.dll", oserr::kModNotFound},
               {"", oserr::kInvalidParameter},
               {nullptr, oserr::kInvalidParameter}};
  for (const auto& c : cases) {
    errno = 0;
    // Both places for the code are cleared, so one left by the previous case cannot satisfy the
    // checks.
    os_SetLastError(0);
    EXPECT_EQ(os_LoadLibrary(c.name), nullptr);
    EXPECT_EQ(errno, c.code) << (c.name ? c.name : "(null)");
    EXPECT_EQ(os_GetLastError(), c.code);
  }

  // junk.dll matches Junk.so, so the file is found and then refused: the code is for a bad format,
  // not for a missing module.
  vtxtest::WriteFile(env_.path("bad/Junk.so"), "this is not a shared object");
  errno = 0;
  EXPECT_EQ(os_LoadLibrary(env_.path("bad/junk.dll").c_str()), nullptr);
  EXPECT_EQ(errno, oserr::kBadExeFormat);

  HMODULE m = os_LoadLibrary(kModuleFile);
  ASSERT_NE(m, nullptr);
  errno = 0;
  EXPECT_EQ(os_GetProcAddress(m, "vtx_no_such_export"), nullptr);
  EXPECT_EQ(errno, oserr::kProcNotFound);
  EXPECT_EQ(os_GetProcAddress(m, nullptr), nullptr);
  os_FreeLibrary(m);

  errno = 0;
  EXPECT_EQ(os_GetProcAddress(nullptr, "vtx_dyn_answer"), nullptr);
  EXPECT_EQ(errno, oserr::kInvalidHandle);
  EXPECT_EQ(os_FreeLibrary(nullptr), 0);
}

TEST_F(OsDynlib, FreeLibraryUnloadsTheLastReference) {
  HMODULE a = os_LoadLibrary(kModuleFile);
  HMODULE b = os_LoadLibrary("vtxdyntest.so");
  ASSERT_NE(a, nullptr);
  // Two spellings of one file give one handle with two references, so the first free must leave
  // the module loaded.
  ASSERT_EQ(a, b);
  EXPECT_NE(os_FreeLibrary(a), 0);
  // RTLD_NOLOAD loads nothing and yields a handle just when the module is already in the process,
  // but success adds a reference.
  EXPECT_NE(dlopen(module_path_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  dlclose(a);  // the probe's own reference
  EXPECT_NE(os_FreeLibrary(b), 0);
  // Null also depends on earlier tests in this process having given back their references.
  EXPECT_EQ(dlopen(module_path_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(OsDynlib, SystemLibrariesStillFound) {
  // LD_LIBRARY_PATH is unset here, so the name has to be found without it.
  HMODULE m = os_LoadLibrary("libm.so.6");
  ASSERT_NE(m, nullptr);
  EXPECT_NE(os_GetProcAddress(m, "cos"), nullptr);
  os_FreeLibrary(m);
}

// The path search for a file: one directory alone, or the linker's
// directories and then PATH's, names matched ignoring case.
TEST_F(OsDynlib, SearchPathLooksInOneDirectoryOrTheDefaultOnes) {
  // Empty files will do, since the search compares names and loads nothing.
  vtxtest::WriteFile(env_.path("bin/Calc.so"), "");
  vtxtest::WriteFile(env_.path("path/trend_AO"), "");
  vtxtest::WriteFile(env_.path("libs/calc.so"), "");
  fs::create_directories(env_.path("bin/calc_dir.so"));
  std::string found;
  EXPECT_EQ(os_SearchPath(env_.path("bin").c_str(), "calc.so", &found), 1);
  EXPECT_EQ(found, env_.path("bin/Calc.so"));
  // The name fits, but it belongs to a directory, which does not count as a file found.
  EXPECT_EQ(os_SearchPath(env_.path("bin").c_str(), "calc_dir.so", &found), 0);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(os_SearchPath(env_.path("bin").c_str(), "..\\x", &found), 0);
  const char* path = std::getenv("PATH");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string old_path = path != nullptr ? path : "";
  setenv("LD_LIBRARY_PATH", env_.path("libs").c_str(), 1);
  setenv("PATH", (env_.path("nowhere") + ":" + env_.path("path")).c_str(), 1);
  EXPECT_EQ(os_SearchPath(nullptr, "CALC.so", &found), 1);
  EXPECT_EQ(found, env_.path("libs/calc.so"));
  EXPECT_EQ(os_SearchPath(nullptr, "TREND_ao", &found), 1);
  EXPECT_EQ(found, env_.path("path/trend_AO"));
  EXPECT_EQ(os_SearchPath(nullptr, "missing.so", &found), 0);
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("LD_LIBRARY_PATH");
}

// One to five ASCII letters or digits pass: ZORPA has five, ZORPAX six. The accented case is three
// bytes long, so it fails for its bytes and not its length.
TEST(OsDynlibName, PlainNamesOnly) {
  const struct {
    const char* text;
    int plain;
  } cases[] = {{"ZORPA", 1}, {"calc", 1},   {"A", 1},         {"ab12", 1}, {"12345", 1},
               {"", 0},      {"ZORPAX", 0}, {"ZO_RP", 0},     {"..", 0},   {"a/b", 0},
               {"a\\b", 0},  {"ZO RP", 0},  {"Z\xC3\xA9", 0}, {"ab.c", 0}, {"ab:", 0}};
  for (const auto& c : cases) EXPECT_EQ(os_IsPlainLibraryName(c.text), c.plain) << c.text;
  EXPECT_EQ(os_IsPlainLibraryName(nullptr), 0);
}

}  // namespace

TEST_F(OsDynlib, ModuleFileNameOfAnAddressIsItsFullPath) {
  const std::string copy = CopyModule("work/plugins", "Plugin_cf.so");
  // Loaded by a path relative to the working directory of the moment.
  HMODULE m = os_LoadLibrary("plugins/Plugin_cf.so");
  ASSERT_NE(m, nullptr);
  const void* fn = os_GetProcAddress(m, "vtx_dyn_answer");
  char path[4096] = {};
  const uint32_t n = os_GetModuleFileNameOf(fn, path, sizeof path);
  EXPECT_EQ(std::string(path), copy);
  EXPECT_EQ(n, copy.size());

  char small[8] = {};
  errno = 0;
  // Eight bytes take seven characters and the terminator; a return equal to the buffer size, with
  // the code, marks the cut.
  EXPECT_EQ(os_GetModuleFileNameOf(fn, small, sizeof small), sizeof small);
  EXPECT_EQ(std::string(small), copy.substr(0, 7));
  EXPECT_EQ(errno, oserr::kInsufficientBuffer);
  os_FreeLibrary(m);

  // A stack address lies in no loaded module, so there is no name to give.
  const int on_the_stack = 0;
  errno = 0;
  EXPECT_EQ(os_GetModuleFileNameOf(&on_the_stack, path, sizeof path), 0u);
  EXPECT_EQ(errno, oserr::kModNotFound);
}
