#include "platform/os_mailslot_frames.h"

#include <limits.h>

#include <algorithm>
#include <limits>

static_assert(OsMailslotFrames::kAtomicWrite == PIPE_BUF);

namespace {

// A damaged stretch longer than this is dropped whole rather than cut.
constexpr uint64_t kMaxCut = 4u << 20;
constexpr uint32_t kNoFrame = std::numeric_limits<uint32_t>::max();

}  // namespace

OsMailslotFrames::OsMailslotFrames(uint32_t max_message, uint32_t capacity)
    : max_message_(max_message), capacity_(capacity) {
  // Reserved once, so that ordinary traffic never grows them; a burst
  // grows them once, and they keep what they grew to.
  bytes_.reserve(2 * kAtomicWrite);
  quiet_.reserve(64);
  ready_.reserve(64);
  stretch_.reserve(64);
}

bool OsMailslotFrames::fits(uint64_t total) {
  if (total <= kAtomicWrite) return true;
  if (!capacity_fresh_ && source_ != nullptr) {
    const uint32_t asked = source_(source_context_);
    if (asked != 0) capacity_ = asked;
    capacity_fresh_ = true;
  }
  return total <= capacity_;
}

uint32_t OsMailslotFrames::load(uint64_t at) const {
  const uint8_t* p = bytes_.data() + (at - base_);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void OsMailslotFrames::Append(const uint8_t* data, size_t size) {
  if (size != 0) bytes_.insert(bytes_.end(), data, data + size);
}

void OsMailslotFrames::MarkQuiet(int64_t now_ms) {
  const uint64_t at = base_ + bytes_.size();
  // Only the first time the FIFO was found empty after these bytes counts.
  if (at > decided_ && (quiet_.empty() || quiet_.back().at < at)) quiet_.push_back({at, now_ms});
}

const OsMailslotFrames::Quiet* OsMailslotFrames::quiet_from(uint64_t at) const {
  for (const Quiet& q : quiet_)
    if (q.at >= at) return &q;
  return nullptr;
}

bool OsMailslotFrames::walk(uint64_t from, uint64_t to, std::vector<Frame>* out) {
  uint64_t p = from;
  while (p < to) {
    if (to - p < kHead) return false;
    const uint32_t size = load(p);
    const uint64_t total = uint64_t{kHead} + size;
    if (!possible(size) || total > to - p || !fits(total)) return false;
    out->push_back({p, size});
    p += total;
  }
  return true;
}

void OsMailslotFrames::Settle(int64_t now_ms) {
  waiting_ = false;
  capacity_fresh_ = false;
  while (settle_one(now_ms)) {
  }
  compact();
}

bool OsMailslotFrames::settle_one(int64_t now_ms) {
  if (quiet_.empty()) return false;
  // No quiet point lies between decided_ and q, so the frames that start
  // there must end at q, except one too long for the kernel to keep whole.
  const Quiet& q = quiet_.front();
  std::vector<Frame>& frames = stretch_;
  frames.clear();
  uint64_t p = decided_;
  while (p < q.at) {
    if (q.at - p < kHead) break;
    const uint32_t size = load(p);
    const uint64_t total = uint64_t{kHead} + size;
    // Empty, longer than any writer can put into the FIFO, or than this slot
    // takes: a length word that no writer of a whole message wrote.
    if (!possible(size) || !fits(total)) break;
    if (p + total <= q.at) {
      frames.push_back({p, size});
      p += total;
      continue;
    }
    if (total <= kAtomicWrite) break;  // it would have come in whole
    // A long frame may come in pieces, for a short while after its length.
    const int64_t seen = q.ms;
    const uint64_t end = p + total;
    const Quiet* landing = quiet_from(end);
    if (landing == nullptr) {
      if (now_ms - seen < kLongFrameWaitMs) {
        waiting_ = true;
        wait_deadline_ = seen + kLongFrameWaitMs;
        return false;
      }
      break;
    }
    // Whole in time, and the frames after it end where the FIFO was empty.
    if (landing->ms - seen > kLongFrameWaitMs) break;
    frames.push_back({p, size});
    if (!walk(end, landing->at, &frames)) break;
    commit(frames, landing->at);
    return true;
  }
  if (p == q.at) {
    commit(frames, q.at);
  } else {
    cut_damaged(decided_, q.at);
  }
  return true;
}

void OsMailslotFrames::commit(const std::vector<Frame>& frames, uint64_t decided) {
  for (const Frame& f : frames) ready_.push_back(f);
  decided_ = decided;
  while (!quiet_.empty() && quiet_.front().at <= decided_) quiet_.pop_front();
}

// Cuts [from, to), which holds something damaged, into the messages that
// leave the fewest bytes unexplained. Among equal cuts the one that drops
// bytes earliest wins: the damage is usually where the walk failed, and the
// whole frames written after it follow.
void OsMailslotFrames::cut_damaged(uint64_t from, uint64_t to) {
  ++damaged_;
  std::vector<Frame>& frames = stretch_;
  frames.clear();
  const uint64_t n = to - from;
  if (n <= kMaxCut) {
    // cost[i]: the fewest bytes left unexplained from i to the end.
    std::vector<uint32_t> cost(n + 1, 0);
    auto frame_cost = [&](uint64_t i, uint64_t* total) {
      if (n - i < kHead) return kNoFrame;
      const uint32_t size = load(from + i);
      *total = uint64_t{kHead} + size;
      if (!possible(size) || *total > n - i || !fits(*total)) return kNoFrame;
      return cost[i + *total];
    };
    for (uint64_t i = n; i-- > 0;) {
      uint64_t total = 0;
      cost[i] = std::min(cost[i + 1] + 1, frame_cost(i, &total));
    }
    for (uint64_t i = 0; i < n;) {
      uint64_t total = 0;
      const uint32_t as_frame = frame_cost(i, &total);
      if (as_frame < cost[i + 1] + 1) {
        frames.push_back({from + i, static_cast<uint32_t>(total - kHead)});
        i += total;
      } else {
        ++i;
      }
    }
  }
  commit(frames, to);
}

bool OsMailslotFrames::Front(const uint8_t** data, uint32_t* size) const {
  if (ready_.empty()) return false;
  const Frame& f = ready_.front();
  *data = bytes_.data() + (f.start + kHead - base_);
  *size = f.size;
  return true;
}

void OsMailslotFrames::PopFront() {
  if (ready_.empty()) return;
  ready_.pop_front();
  compact();
}

void OsMailslotFrames::compact() {
  const uint64_t keep = ready_.empty() ? decided_ : ready_.front().start;
  const uint64_t drop = keep - base_;
  if (drop == 0) return;
  if (drop == bytes_.size()) {
    bytes_.clear();
  } else if (drop >= 65536 || drop * 2 >= bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
  } else {
    return;
  }
  base_ = keep;
}
