// The process's table of mapped segments as the segment code shares it:
// shm_segment.cpp keeps the table and its look-ups, shm_signals.cpp signals
// and subscribes through them. Not for callers outside the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/shm_layout.h"
#include "platform/os_mutex.h"

namespace shm_views {

constexpr int32_t kBadArgument = 0;  // bad segment, long name
constexpr int32_t kOutOfRange = 67;  // slot or data range, slot of another process

using Layout = ShmTableLayout;

struct ViewEntry {
  char name[kSegmentNameSize];
  void* view;
  size_t size;  // bytes mapped; 0 for a view this process did not map
  int mutex;    // -1 until first use
  // The database header's data length, checked against the mapping when
  // the entry was made; -1 for a view without a valid one. A segment's
  // head is written before its name is published and never again, so
  // every lock, unlock and write need not read and check it once more.
  int64_t data_length;
  // The mutex's state, found once from its handle; NULL until then.
  OsMutexState* mutex_state;
  // The table layout as each platform reads it (0 the 9x layout, 1 NT),
  // checked against the mapping when the entry was made, for the same
  // reason as the data length.
  bool layout_valid[2];
  Layout layouts[2];
};

// The entry of a view, valid until the calling thread's next look-up; NULL
// for a view not in the table.
const ViewEntry* view_entry(const void* view);
// A copy of the entry of a view; false for a view not in the table.
bool view_lookup(const void* view, ViewEntry* out);
// The entry's table layout as this process's platform reads it.
bool view_layout(const ViewEntry& e, Layout* out);
// Under the lock: the checked layout, or the lock released and errno 0.
bool view_locked_layout(void* seg, Layout* lay);

}  // namespace shm_views
