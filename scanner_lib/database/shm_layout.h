// The bytes of a shared-memory segment, as the runtime server lays them out.
// Little-endian. Slot and notification tables may sit at any even offset, so
// they are read and written through the byte helpers, never through these
// structs; the structs pin the layout.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "segment fields are little-endian");

inline constexpr uint16_t kSegmentMagic = 0x4AFC;
inline constexpr uint32_t kSegmentHeadSize = 108;
inline constexpr uint32_t kSegmentNameOffset = 76;
inline constexpr uint32_t kSegmentNameSize = 32;  // names are 1 to 31 characters
inline constexpr uint32_t kDatabaseHeaderSize = 20;
inline constexpr uint32_t kDatabaseDataOffset = kSegmentHeadSize + kDatabaseHeaderSize;  // 128

inline constexpr uint32_t kSignalSlots = 10;  // slots 1 to 10
inline constexpr uint32_t kNotifyEntries = 32;

// The first 108 bytes of every segment.
struct SegmentHeader {
  uint16_t magic;  // kSegmentMagic
  uint16_t reserved0;
  uint32_t size;         // bytes after the head
  uint32_t name_offset;  // 76
  uint8_t reserved1[20];
  uint32_t head_size;  // 108
  uint8_t reserved2[40];
  char name[kSegmentNameSize];  // NUL-terminated
};
static_assert(sizeof(SegmentHeader) == 108);
static_assert(offsetof(SegmentHeader, magic) == 0);
static_assert(offsetof(SegmentHeader, size) == 4);
static_assert(offsetof(SegmentHeader, name_offset) == 8);
static_assert(offsetof(SegmentHeader, head_size) == 32);
static_assert(offsetof(SegmentHeader, name) == 76);

// The 20 bytes after the head of every database segment (segment offsets).
struct DatabaseHeader {
  uint16_t pending_updates;
  uint16_t lock_owner;   // low 16 bits of the holder's pid; 0 when free
  uint32_t data_length;  // L
  uint32_t lock_depth;
  uint32_t slot_offset;    // S, from the segment start
  uint32_t notify_offset;  // N, from the segment start
};
static_assert(sizeof(DatabaseHeader) == 20);
static_assert(offsetof(DatabaseHeader, pending_updates) == 0);
static_assert(offsetof(DatabaseHeader, lock_owner) == 2);
static_assert(offsetof(DatabaseHeader, data_length) == 4);
static_assert(offsetof(DatabaseHeader, lock_depth) == 8);
static_assert(offsetof(DatabaseHeader, slot_offset) == 12);
static_assert(offsetof(DatabaseHeader, notify_offset) == 16);

// Segment offsets of the database header's fields.
inline constexpr uint32_t kOffPendingUpdates = kSegmentHeadSize + 0;  // 108
inline constexpr uint32_t kOffLockOwner = kSegmentHeadSize + 2;       // 110
inline constexpr uint32_t kOffDataLength = kSegmentHeadSize + 4;      // 112
inline constexpr uint32_t kOffLockDepth = kSegmentHeadSize + 8;       // 116
inline constexpr uint32_t kOffSlotTable = kSegmentHeadSize + 12;      // 120
inline constexpr uint32_t kOffNotifyList = kSegmentHeadSize + 16;     // 124

#pragma pack(push, 1)
struct SignalSlot16 {
  uint16_t pid;  // low 16 bits; 0 = free
  uint16_t waiting;
  uint16_t pending;
};
struct SignalSlot32 {
  uint32_t pid;  // 0 = free
  uint16_t waiting;
  uint16_t pending;
};
struct NotifyEntry16 {
  uint16_t pid;  // low 16 bits; 0 = free
  int16_t code;
};
struct NotifyEntry32 {
  uint32_t pid;  // 0 = free
  int16_t code;
  uint8_t reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(SignalSlot16) == 6);
static_assert(offsetof(SignalSlot16, waiting) == 2);
static_assert(offsetof(SignalSlot16, pending) == 4);
static_assert(sizeof(SignalSlot32) == 8);
static_assert(offsetof(SignalSlot32, waiting) == 4);
static_assert(offsetof(SignalSlot32, pending) == 6);
static_assert(sizeof(NotifyEntry16) == 4);
static_assert(offsetof(NotifyEntry16, code) == 2);
static_assert(sizeof(NotifyEntry32) == 8);
static_assert(offsetof(NotifyEntry32, code) == 4);

// NT layout: 10 SignalSlot16, 10 SignalSlot32, 32 NotifyEntry16, 32
// NotifyEntry32 after the data (the older form has only the 16-bit tables).
inline constexpr uint32_t kNtSlots16Bytes = kSignalSlots * sizeof(SignalSlot16);     // 60
inline constexpr uint32_t kNtSlots32Bytes = kSignalSlots * sizeof(SignalSlot32);     // 80
inline constexpr uint32_t kNtNotes16Bytes = kNotifyEntries * sizeof(NotifyEntry16);  // 128
inline constexpr uint32_t kNtNotes32Bytes = kNotifyEntries * sizeof(NotifyEntry32);  // 256
inline constexpr uint32_t kNtTablesSize = kDatabaseHeaderSize + kNtSlots16Bytes + kNtSlots32Bytes +
                                          kNtNotes16Bytes + kNtNotes32Bytes;  // 544
// The 20-byte header and the two 16-bit tables, in the count of NotifyEntry32.
inline constexpr uint32_t kNtFixedPart = kDatabaseHeaderSize + kNtSlots16Bytes + kNtNotes16Bytes;
static_assert(kNtTablesSize == 544 && kNtFixedPart == 208);

// 9x layout: 10 SignalSlot32 and 32 NotifyEntry32 after the data.
inline constexpr uint32_t k9xTablesSize =
    kDatabaseHeaderSize + kNtSlots32Bytes + kNtNotes32Bytes;  // 356
static_assert(k9xTablesSize == 356);

// The slot and notification tables of a database segment as one platform
// reads them (offsets from the segment start), checked against the mapping.
struct ShmTableLayout {
  bool nt;
  uint32_t L;
  uint64_t S;  // slot tables
  uint64_t N;  // notification lists
  uint64_t slots32;
  uint64_t notes32;
};

// Unaligned little-endian access to segment bytes.
inline uint16_t shm_Load16(const void* base, size_t off) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}
inline uint32_t shm_Load32(const void* base, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}
inline void shm_Store16(void* base, size_t off, uint16_t v) {
  std::memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof v);
}
inline void shm_Store32(void* base, size_t off, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof v);
}
