// A mailslot round trip between this process and a peer process: this side
// writes a 4-byte code to the peer's mailslot, the peer reads it and writes
// it back to this side's. The peer is this same program started again with
// kEchoPeerArg, so it is a fresh process with nothing of the benchmark's
// threads or state.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vtxbench {

inline constexpr const char* kEchoPeerArg = "--echo-peer";

// The peer's whole life: echoes codes until told to stop or left without
// one for 10 s. Its exit status.
int RunEchoPeer();

// True when argv asks for the peer (call first thing in main).
bool IsEchoPeer(int argc, char** argv);

class MailslotPair {
 public:
  MailslotPair() = default;
  ~MailslotPair() { Stop(); }
  MailslotPair(const MailslotPair&) = delete;
  MailslotPair& operator=(const MailslotPair&) = delete;

  // Starts the peer and opens both directions; false when that failed.
  bool Start();
  // One round trip: its time in nanoseconds, or -1.
  int64_t RoundTrip();
  void Stop();
  pid_t peer() const { return peer_; }

 private:
  pid_t peer_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace vtxbench
