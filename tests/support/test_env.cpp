/*
 * Gives a test its own directory tree and environment, runs functions in child processes with
 * reduced rights or limits, and reads and writes whole files. IsolatedEnv builds on a TempTree and
 * points the process-wide variables and working directory into it, so two of them should not
 * overlap in one process. AsOrdinaryUser and WithFileSizeLimit go through RunInChild because what
 * they change cannot be undone in the test process.
 */
#include "support/test_env.h"

#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// glibc's newlocale loses the copy of LOCPATH it splits into a search list;
// only the tests set LOCPATH (MakeLocale), so only the tests meet it.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
#endif

namespace vtxtest {

namespace fs = std::filesystem;

TempTree::TempTree() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so it needs this writable string, which then holds the real
  // path. An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vtxtest.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
}

TempTree::~TempTree() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

IsolatedEnv::IsolatedEnv() {
  for (const char* d : {"objects", "registry", "work"}) fs::create_directories(tree_.path(d));
  // The object directory must not be world-writable (mkdtemp gives 0700).
  chmod(object_dir().c_str(), 0770);
  setenv("VTXOS_OBJECT_DIR", object_dir().c_str(), 1);
  setenv("VTXOS_REGISTRY", registry_root().c_str(), 1);
  setenv("VTXOS_EVENTLOG", tree_.path("eventlog.txt").c_str(), 1);
  setenv("VTXOS_DEBUGGER_OUTPUT", tree_.path("debugger.txt").c_str(), 1);
  // A scanner saves into a directory it makes when missing: never the
  // machine's own.
  setenv("VTX_SAVED_VALUES", tree_.path("saved_values").c_str(), 1);
  unsetenv("VTXOS_XPAC_MARKER");
  unsetenv("VTXOS_EWFMGR");
  old_cwd_ = fs::current_path().string();
  fs::current_path(work_dir());
}

IsolatedEnv::~IsolatedEnv() {
  std::error_code ec;
  // This runs before tree_ is destroyed, so the process has left the work directory when it is
  // removed. The variables are not restored; the next IsolatedEnv overwrites them.
  fs::current_path(old_cwd_, ec);
}

int RunInChild(const std::function<int()>& fn) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      // An exception must not escape into the copied test code, which would then go on running in
      // the child.
      rc = 99;
    }
    // Only the low 8 bits reach the parent: a result of 256 would arrive as 0.
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int AsOrdinaryUser(const std::function<int()>& fn) {
  // Without root, fn runs in the calling process itself, so its side effects remain.
  if (geteuid() != 0) return fn();
  return RunInChild([&] {
    // The user id goes last, since after setuid the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 90;
    return fn();
  });
}

int WithFileSizeLimit(uint64_t bytes, const std::function<int()>& fn) {
  return RunInChild([&] {
    // By default this signal ends the process; ignored, it lets the write fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 91;
    return fn();
  });
}

bool MakeLocale(const std::string& dir, const std::string& source, std::string* name) {
  const std::string made = source + ".UTF-8";
  const std::string out = dir + "/" + made;
  const char* argv[] = {"localedef", "-i", source.c_str(), "-f", "UTF-8", out.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int status = 0;
  // Status 1 passes as well: localedef gives it for warnings, with the locale written.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return false;
  setenv("LOCPATH", dir.c_str(), 1);
  *name = made;
  return true;
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The assertion leaves this function only; the caller carries on after a failure.
  ASSERT_TRUE(out.good()) << path;
  out << content;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vtxtest
