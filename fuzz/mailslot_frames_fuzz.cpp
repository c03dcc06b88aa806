// The mailslot reader's cutting of the bytes it takes off a FIFO into
// messages, fed any stream: whole frames and damage mixed, with the moments
// the FIFO was found empty and the time between them.
//
// Input: byte 0 chooses the slot's maximum message; then steps, each a
// byte whose low two bits say what comes:
//   0  a whole frame: a 2-byte length, then that many body bytes (what the
//      input lacks is zero);
//   1  damage: a byte n, then n raw bytes;
//   2  the FIFO found empty after the clock moved on by the next byte in ms;
//   3  damage: a 4-byte length word alone.
// Promises: the reader neither hangs nor crashes, holds no more than it was
// given, never delivers a message over the maximum, and delivers exactly
// the frames of a stretch between two empty moments that holds whole frames
// only, when nothing before it was still undecided.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "platform/os_mailslot_frames.h"

namespace {

constexpr uint32_t kCapacity = 65536;
constexpr uint32_t kMaxima[] = {0, 4, 296, 4096};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // n bytes; what the input lacks is zero.
  std::string take(size_t n) {
    std::string out(n, '\0');
    const size_t have = std::min(n, size - at);
    if (have != 0) std::memcpy(out.data(), data + at, have);
    at += have;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in{data, size};
  const uint32_t max = kMaxima[in.byte() & 3];
  OsMailslotFrames frames(max, kCapacity);
  int64_t now = 0;
  size_t given = 0;
  // The frames of the stretch since the last empty moment, while it holds
  // whole frames only and began with nothing undecided.
  std::vector<std::string> stretch;
  bool clean = true;

  auto append = [&](const std::string& bytes) {
    frames.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    given += bytes.size();
  };
  while (in.at < in.size) {
    const uint8_t step = in.byte();
    switch (step & 3) {
      case 0: {
        const uint32_t low = in.byte();
        const uint32_t len = low | static_cast<uint32_t>(in.byte()) << 8;
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(len >> (8 * i));
        frame += in.take(len);
        append(frame);
        // No message is empty: a frame of length 0 is damage.
        const bool deliverable = len != 0 && (max == 0 || len <= max) && frame.size() <= kCapacity;
        if (deliverable) {
          stretch.push_back(frame.substr(4));
        } else {
          clean = false;
        }
        break;
      }
      case 1: {
        append(in.take(in.byte()));
        clean = false;
        break;
      }
      case 2: {
        now += in.byte();
        frames.MarkQuiet(now);
        frames.Settle(now);
        std::vector<std::string> got;
        const uint8_t* msg = nullptr;
        uint32_t len = 0;
        while (frames.Front(&msg, &len)) {
          FUZZ_CHECK(max == 0 || len <= max);
          got.emplace_back(reinterpret_cast<const char*>(msg), len);
          frames.PopFront();
        }
        if (clean) FUZZ_CHECK(got == stretch);
        FUZZ_CHECK(frames.Held() <= given);
        stretch.clear();
        clean = frames.Deadline() < 0;
        break;
      }
      case 3: {
        append(in.take(4));
        clean = false;
        break;
      }
    }
  }
  // Whatever is left is decided once the clock has moved on far enough.
  frames.MarkQuiet(now);
  now += OsMailslotFrames::kLongFrameWaitMs;
  frames.Settle(now);
  FUZZ_CHECK(frames.Deadline() < 0);
  while (frames.ReadyCount() != 0) frames.PopFront();
  FUZZ_CHECK(frames.Held() == 0);
  return 0;
}
