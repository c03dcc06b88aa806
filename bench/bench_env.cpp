/*
 * Builds and removes the temporary tree a benchmark runs in, and computes medians and instruction
 * counts for its figures. The constructor redirects this process's environment and working
 * directory, so a BenchEnv must exist before code that reads those variables and before child
 * processes meant to inherit them.
 */
#include "bench_env.h"

#include <linux/perf_event.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vtxbench {

namespace fs = std::filesystem;

BenchEnv::BenchEnv() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vtxbench.XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  for (const char* d : {"objects", "registry", "work"}) fs::create_directories(path(d));
  // The os layer refuses a world-writable object directory.
  chmod(path("objects").c_str(), 0770);
  setenv("VTXOS_OBJECT_DIR", path("objects").c_str(), 1);
  setenv("VTXOS_REGISTRY", path("registry").c_str(), 1);
  setenv("VTXOS_EVENTLOG", path("eventlog.txt").c_str(), 1);
  setenv("VTXOS_DEBUGGER_OUTPUT", path("debugger.txt").c_str(), 1);
  fs::current_path(path("work"));
}

BenchEnv::~BenchEnv() {
  std::error_code ec;
  // Steps out of the tree before deleting it; the error_code overloads report failures in ec
  // rather than throwing from a destructor.
  fs::current_path("/", ec);
  fs::remove_all(root_, ec);
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  const size_t mid = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + mid, samples.end());
  const double upper = samples[mid];
  if (samples.size() % 2 != 0) return upper;
  // nth_element left nothing larger than upper before mid, so the lower middle is that part's
  // maximum: 4, 1, 3, 2 gives upper 3, lower 2, median 2.5.
  const double lower = *std::max_element(samples.begin(), samples.begin() + mid);
  return (lower + upper) / 2.0;
}

InstructionCounter::InstructionCounter() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

InstructionCounter::~InstructionCounter() {
  if (fd_ >= 0) close(fd_);
}

uint64_t InstructionCounter::Read() const {
  uint64_t count = 0;
  if (fd_ < 0 || read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
  return count;
}

}  // namespace vtxbench
