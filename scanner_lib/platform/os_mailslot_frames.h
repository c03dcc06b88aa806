// The reader's side of the mailslot framing: the bytes taken off a FIFO, cut
// into messages. Internal to the os layer (os_mailslot.cpp), and kept free
// of system calls so that any byte stream can be fed to it.
//
// Every writer writes a frame (4-byte little-endian length, then the bytes)
// in one write(), and the kernel keeps a write of up to PIPE_BUF bytes
// whole. So whenever the reader finds the FIFO empty, what it has taken so
// far ends between two writes: a quiet point. The frames between two quiet
// points must fill the stretch exactly, each with a length a message of the
// slot can have (never 0: no message is empty); when they do not, something
// not framed by a writer of ours (a damaged frame) is in that stretch, and
// only that stretch is cut again, into the frames that explain most of it.
// Bytes after the next quiet point are never affected by the damage.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Where the capacity is asked for afresh: once in each Settle, and only
  // when a length word claims more than kAtomicWrite, as every smaller
  // frame fits any FIFO. Without a source the constructor's value holds.
  using CapacitySource = uint32_t (*)(void* context);  // 0: unknown, keep the last
  void SetCapacitySource(CapacitySource source, void* context) {
    source_ = source;
    source_context_ = context;
  }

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

  // A queue that keeps its storage: taking from the front moves an index,
  // and the storage is reused once the queue has emptied (or half of it is
  // taken), so a steady flow of messages allocates nothing.
  template <typename T>
  class Queue {
   public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    const T& front() const { return items_[head_]; }
    const T& back() const { return items_.back(); }
    const T* begin() const { return items_.data() + head_; }
    const T* end() const { return items_.data() + items_.size(); }
    void reserve(size_t n) { items_.reserve(n); }
    void push_back(const T& item) {
      if (head_ != 0 && items_.size() == items_.capacity() && head_ * 2 >= items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      items_.push_back(item);
    }
    void pop_front() {
      if (++head_ == items_.size()) clear();
    }
    void clear() {
      items_.clear();
      head_ = 0;
    }

   private:
    std::vector<T> items_;
    size_t head_ = 0;
  };

  uint32_t load(uint64_t at) const;
  // Whether a message of this size can have been written to this slot. No
  // writer writes an empty one: a zero length word is the tail of a message
  // (the flag word of an alarm record, say) read out of step.
  bool possible(uint32_t size) const {
    return size != 0 && size <= kMaxFrame && (max_message_ == 0 || size <= max_message_);
  }
  // Whether a frame of `total` bytes can have been written in one write.
  bool fits(uint64_t total);
  // The first quiet point at or after `at`, or null.
  const Quiet* quiet_from(uint64_t at) const;
  // Walks whole frames from `from` that end exactly at `to`, into *out.
  bool walk(uint64_t from, uint64_t to, std::vector<Frame>* out);
  // Decides the stretch that starts at decided_; false when it must wait.
  bool settle_one(int64_t now_ms);
  void commit(const std::vector<Frame>& frames, uint64_t decided);
  void cut_damaged(uint64_t from, uint64_t to);
  void compact();

  uint32_t max_message_;
  uint32_t capacity_;
  CapacitySource source_ = nullptr;
  void* source_context_ = nullptr;
  bool capacity_fresh_ = false;  // asked for in this Settle
  std::vector<uint8_t> bytes_;   // stream bytes from base_ on
  uint64_t base_ = 0;
  uint64_t decided_ = 0;  // everything before is delivered, ready or dropped
  Queue<Quiet> quiet_;    // after decided_, in order
  Queue<Frame> ready_;
  std::vector<Frame> stretch_;  // frames of the stretch being decided
  bool waiting_ = false;
  int64_t wait_deadline_ = 0;
  uint64_t damaged_ = 0;
};
