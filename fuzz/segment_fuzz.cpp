// A database segment whose bytes another process wrote: the header and
// layout checks behind every segment operation, the value-table check, the
// bounded copies, the signal slots and the notification list. The mapping
// is followed by an inaccessible page, so a read or write past its end
// stops the target.
//
// Input: byte 0 chooses the mapping (bit 0: one or two pages) and the slot
// (bits 1-4); bytes 1-8 are a copy's count and offset (little-endian); the
// rest is the segment's content from its first byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/db_directory.h"
#include "database/process_util.h"
#include "database/shm_layout.h"
#include "database/shm_segment.h"
#include "fuzz_env.h"
#include "platform/os_mutex.h"

namespace {

struct Mapping {
  uint8_t* view;
  size_t size;
};
Mapping g_maps[2];

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A database segment whose mapping is exactly `pages` pages, with an
// inaccessible page after it. The segment is laid out under a second name
// and opened as a copy. The kernel places a mapping in the highest hole it
// fits, so a hole of the segment's size is made right below a page kept
// inaccessible (a reservation one page larger, given back but for that
// page) before the copy is opened. Where a higher hole took the copy, it
// stays mapped there, filling that hole, and a fresh copy is tried. (Each
// copy's mutex is made first, so that its mapping does not take the hole.)
Mapping MakeSegment(const std::string& name, size_t pages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = pages * page;
  const std::string model = name + "_model";
  const auto length = static_cast<uint32_t>(size - kSegmentHeadSize - kNtTablesSize);
  if (shm_CreateDatabase(model.c_str(), length) == nullptr) std::abort();
  const std::string dir = vtxfuzz::Path("objects/section/Global/");
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string copy = name + "_" + std::to_string(attempt);
    std::filesystem::copy_file(dir + model, dir + copy);
    const std::string mutex = std::string("Global\\") + shm_MutexName(copy.c_str());
    if (os_CreateMutex(os_GetSecurityAttributes(), mutex.c_str()) < 0) std::abort();
    void* reserved = mmap(nullptr, size + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED || munmap(reserved, size) != 0) std::abort();
    void* seg = shm_OpenSegment(copy.c_str());
    if (seg == SHM_FAILED) std::abort();
    auto* view = static_cast<uint8_t*>(seg);
    if (kSegmentHeadSize + Le32(view + 4) != size) std::abort();
    if (view == reserved) return {view, size};
  }
  std::abort();
}

// Every view pointer handed out lies inside the mapping.
void CheckInside(const Mapping& m, const void* p, uint64_t bytes) {
  const auto* b = static_cast<const uint8_t*>(p);
  FUZZ_CHECK(b >= m.view && b <= m.view + m.size &&
             bytes <= static_cast<uint64_t>(m.view + m.size - b));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::Root();
  g_maps[0] = MakeSegment("fz_one", 1);
  g_maps[1] = MakeSegment("fz_two", 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const Mapping& m = g_maps[data[0] & 1];
  const uint32_t slot = (data[0] >> 1) & 15;
  const uint32_t count = Le32(data + 1);
  const uint32_t offset = Le32(data + 5);
  const size_t content = std::min(size - 9, m.size);
  std::memset(m.view, 0, m.size);
  std::memcpy(m.view, data + 9, content);
  void* seg = m.view;

  const int64_t L = shm_GetDataLength(seg);
  if (L >= 0) CheckInside(m, m.view + kDatabaseDataOffset, static_cast<uint64_t>(L));
  DbValueTableView t{};
  if (db_CheckValueTable(seg, &t) == 0) {
    CheckInside(m, t.table, sizeof(ValueTable));
    CheckInside(m, t.status, 4ull * t.channel_count);
    CheckInside(m, t.values, 4ull * t.channel_count);
    if (t.channel_records != nullptr)
      CheckInside(m, t.channel_records, uint64_t{kDbChannelRecordSize} * t.channel_count);
  }

  static uint8_t buffer[2 * 4096 * 4];
  const uint32_t bounded = count % sizeof buffer;
  if (shm_ReadData(seg, buffer, bounded, offset) == 0)
    FUZZ_CHECK(L >= 0 && uint64_t{offset} + bounded <= static_cast<uint64_t>(L));
  shm_WriteData(seg, buffer, bounded, offset);
  shm_BeginUpdate(seg);
  shm_ClaimSlot(seg, slot);
  shm_Subscribe(seg, static_cast<int32_t>(count));
  shm_SignalOthers(seg, slot);
  shm_Signal(seg, slot);
  shm_Unsubscribe(seg);
  shm_ClaimSlot(seg, 0);
  // Every path gives the lock back.
  const int mutex = shm_GetViewMutex(seg);
  FUZZ_CHECK(mutex < 0 || !os_MutexHeldByCaller(mutex));
  errno = 0;
  return 0;
}
