/*
 * Times a 4-byte message to a second process and back over two mailslots, one for each direction.
 * Each side creates the slot it reads and opens the one the other creates. Start creates the near
 * slot before spawning the peer, then retries until the peer's far slot appears. RoundTrip needs a
 * successful Start, and Stop ends the peer with a quit code.
 */
#include "mailslot_pair.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "database/process_util.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"

namespace vtxbench {

namespace {

constexpr const char* kNearSlot = "\\\\.\\mailslot\\bench_near.slt";
constexpr const char* kFarSlot = "\\\\.\\mailslot\\bench_far.slt";
// Must differ from the code RoundTrip sends, since the peer exits on it without echoing.
constexpr int32_t kQuit = -1;
constexpr uint32_t kWaitMs = 10000;

// Opens a mailslot that the other process is about to create.
int OpenWhenThere(const char* name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    const int fd = os_OpenMailslot(name);
    // The deadline is checked after an attempt, so the slot is tried at least once; on timeout the
    // failed descriptor is returned.
    if (fd >= 0 || std::chrono::steady_clock::now() > until) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string OwnProgram() {
  std::vector<char> buf(4096);
  // readlink adds no terminator, so the string is built from n; an empty result makes Start fail.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool IsEchoPeer(int argc, char** argv) {
  return argc == 2 && std::strcmp(argv[1], kEchoPeerArg) == 0;
}

int RunEchoPeer() {
  // Has the kernel kill the peer when its parent thread ends, so an aborted benchmark leaves no
  // echo process.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int in = os_CreateMailslot(kFarSlot, 4, kWaitMs, os_GetSecurityAttributes());
  const int out = in >= 0 ? OpenWhenThere(kNearSlot) : -1;
  if (out < 0) return 1;
  for (;;) {
    int32_t code = 0;
    uint32_t got = 0;
    if (os_ReadMailslot(in, &code, sizeof code, &got, -1) != 0 || got != sizeof code) return 2;
    if (code == kQuit) return 0;
    if (os_WriteMailslot(out, &code, sizeof code) != sizeof code) return 3;
  }
}

bool MailslotPair::Start() {
  Stop();
  in_ = os_CreateMailslot(kNearSlot, 4, kWaitMs, os_GetSecurityAttributes());
  if (in_ < 0) return false;
  std::string program = OwnProgram();
  std::string arg = kEchoPeerArg;
  char* argv[] = {program.data(), arg.data(), nullptr};
  if (program.empty() || os_SpawnProcess(program.c_str(), argv, &peer_) != 0) {
    // Keeps Stop from waiting for or killing a process that was not started; in_ stays open until
    // Stop.
    peer_ = -1;
    return false;
  }
  out_ = OpenWhenThere(kFarSlot);
  return out_ >= 0;
}

int64_t MailslotPair::RoundTrip() {
  const int32_t code = 300;
  int32_t back = 0;
  uint32_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (os_WriteMailslot(out_, &code, sizeof code) != sizeof code ||
      os_ReadMailslot(in_, &back, sizeof back, &got, -1) != 0 || back != code)
    return -1;
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

void MailslotPair::Stop() {
  // Without an open out_ no quit code can be sent, so a peer still running is killed once the wait
  // below fails.
  if (out_ >= 0) {
    const int32_t code = kQuit;
    os_WriteMailslot(out_, &code, sizeof code);
    os_CloseHandle(out_);
    out_ = -1;
  }
  if (peer_ > 0) {
    int status = 0;
    if (os_WaitProcess(peer_, kWaitMs, &status) != 0) {
      kill(peer_, SIGKILL);
      // Collects the exit status of the killed peer.
      os_WaitProcess(peer_, kWaitMs, &status);
    }
    peer_ = -1;
  }
  if (in_ >= 0) {
    os_CloseHandle(in_);
    in_ = -1;
  }
}

}  // namespace vtxbench
