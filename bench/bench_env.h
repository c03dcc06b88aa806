// What every benchmark program shares: its own temporary tree for named
// objects, registry and files (so a run never meets a live installation
// or another run), and the median of a set of samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtxbench {

// Points VTXOS_OBJECT_DIR, VTXOS_REGISTRY, VTXOS_EVENTLOG and
// VTXOS_DEBUGGER_OUTPUT at a fresh temporary tree and enters its work
// directory; the tree is removed when the object goes.
class BenchEnv {
 public:
  BenchEnv();
  ~BenchEnv();
  BenchEnv(const BenchEnv&) = delete;
  BenchEnv& operator=(const BenchEnv&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

// The median of the samples (the mean of the middle two for an even
// count); 0 for none.
double Median(std::vector<double> samples);

// The calling thread's instructions in user space, from the processor's
// counter: the same on a busy machine as on a quiet one, where times are
// not. Opened by the constructor; ok() false where the system refuses it.
class InstructionCounter {
 public:
  InstructionCounter();
  ~InstructionCounter();
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Instructions so far, or 0.
  uint64_t Read() const;

 private:
  int fd_ = -1;
};

}  // namespace vtxbench
