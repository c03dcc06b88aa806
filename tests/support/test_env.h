// Per-test isolation: each test gets its own object directory, registry root
// and working directory under a fresh temporary directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vtxtest {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

// Points VTXOS_OBJECT_DIR, VTXOS_REGISTRY, the event log, the debugger
// output, VTX_SAVED_VALUES and the working directory at a fresh temporary
// tree for the lifetime of the object.
class IsolatedEnv {
 public:
  IsolatedEnv();
  ~IsolatedEnv();
  IsolatedEnv(const IsolatedEnv&) = delete;
  IsolatedEnv& operator=(const IsolatedEnv&) = delete;

  const std::string& root() const { return tree_.root(); }
  std::string object_dir() const { return tree_.path("objects"); }
  std::string registry_root() const { return tree_.path("registry"); }
  std::string work_dir() const { return tree_.path("work"); }
  std::string path(const std::string& rel) const { return tree_.path(rel); }

 private:
  TempTree tree_;
  std::string old_cwd_;
};

// Base fixture for tests that touch named objects, the registry or files.
class IsolatedTest : public ::testing::Test {
 protected:
  IsolatedEnv env_;
};

// Runs fn in a forked child; returns its exit status (0..255), or -1 when it
// died from a signal. The child leaves with _exit, so no gtest state is
// flushed twice.
int RunInChild(const std::function<int()>& fn);

// Runs fn as an ordinary user: root may read and write anything, so a root
// test process drops to nobody in a forked child first (the tree it works
// in must let nobody in). fn's result, 90 when the drop failed.
int AsOrdinaryUser(const std::function<int()>& fn);

// Runs fn in a forked child that may not make any file longer than `bytes`:
// a write that crosses the limit is cut short and the next one fails
// (EFBIG), as on a disk with that much room left. fn's result.
int WithFileSizeLimit(uint64_t bytes, const std::function<int()>& fn);

// Compiles the locale `source` (de_DE, fr_FR...) for UTF-8 into dir and
// points LOCPATH there: true with its name ("de_DE.UTF-8") in *name, false
// when the system cannot make it.
bool MakeLocale(const std::string& dir, const std::string& source, std::string* name);
// Why a test fails when MakeLocale cannot make its locale.
inline constexpr const char* kNoLocale =
    "cannot compile the locale: localedef and the locale sources of the Debian package "
    "locales are needed (scripts/setup installs them)";

// Writes a whole file (creating directories); fails the test on error.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace vtxtest
