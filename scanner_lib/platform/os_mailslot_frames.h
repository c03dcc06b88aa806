// The reader's side of the mailslot framing: the bytes taken off a FIFO, cut
// into messages. Internal to the os layer (os_mailslot.cpp), and kept free
// of system calls so that any byte stream can be fed to it.
//
// Every writer writes a frame (4-byte little-endian length, then the bytes)
// in one write(), and the kernel keeps a write of up to PIPE_BUF bytes
// whole. So whenever the reader finds the FIFO empty, what it has taken so
// far ends between two writes: a quiet point. The frames between two quiet
// points must fill the stretch exactly; when they do not, something not
// framed by a writer of ours (a damaged frame) is in that stretch, and only
// that stretch is cut again, into the frames that explain most of it.
// Bytes after the next quiet point are never affected by the damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class OsMailslotFrames {
 public:
  // Bytes of a frame: the length word and at most this many bytes of message.
  static constexpr uint32_t kHead = 4;
  static constexpr uint32_t kMaxFrame = 1u << 20;
  // A write the kernel keeps whole (PIPE_BUF).
  static constexpr uint32_t kAtomicWrite = 4096;
  // How long a frame longer than kAtomicWrite may take to come in whole.
  static constexpr int64_t kLongFrameWaitMs = 100;

  // max_message: longer messages are dropped (0: no limit); capacity: the
  // most a writer can put into the FIFO in one write.
  OsMailslotFrames(uint32_t max_message, uint32_t capacity);

  void SetCapacity(uint32_t capacity) { capacity_ = capacity; }

  // Bytes read off the FIFO, in order.
  void Append(const uint8_t* data, size_t size);
  // The FIFO was found empty at now_ms, after everything appended so far.
  void MarkQuiet(int64_t now_ms);
  // Cuts everything up to the last quiet point into messages, except a long
  // frame still coming in (see Deadline).
  void Settle(int64_t now_ms);

  // The next message, if one is ready.
  bool Front(const uint8_t** data, uint32_t* size) const;
  void PopFront();
  size_t ReadyCount() const { return ready_.size(); }
  // When a long frame that is still coming in will be judged (Settle at or
  // after this time), or -1 when none is awaited.
  int64_t Deadline() const { return waiting_ ? wait_deadline_ : -1; }
  // Bytes taken off the FIFO and not yet delivered or dropped.
  size_t Held() const { return bytes_.size(); }
  // Stretches found damaged so far.
  uint64_t Damaged() const { return damaged_; }

 private:
  struct Frame {
    uint64_t start;  // of the length word, in stream bytes
    uint32_t size;   // of the message
  };
  struct Quiet {
    uint64_t at;
    int64_t ms;
  };

  uint32_t load(uint64_t at) const;
  bool deliverable(uint32_t size) const { return max_message_ == 0 || size <= max_message_; }
  // The first quiet point at or after `at`, or null.
  const Quiet* quiet_from(uint64_t at) const;
  // Walks whole frames from `from` that end exactly at `to`, into *out.
  bool walk(uint64_t from, uint64_t to, std::vector<Frame>* out) const;
  // Decides the stretch that starts at decided_; false when it must wait.
  bool settle_one(int64_t now_ms);
  void commit(const std::vector<Frame>& frames, uint64_t decided);
  void cut_damaged(uint64_t from, uint64_t to);
  void compact();

  uint32_t max_message_;
  uint32_t capacity_;
  std::vector<uint8_t> bytes_;  // stream bytes from base_ on
  uint64_t base_ = 0;
  uint64_t decided_ = 0;     // everything before is delivered, ready or dropped
  std::deque<Quiet> quiet_;  // after decided_, in order
  std::deque<Frame> ready_;
  bool waiting_ = false;
  int64_t wait_deadline_ = 0;
  uint64_t damaged_ = 0;
};
