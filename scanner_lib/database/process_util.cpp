/*
 * Implements the shared helpers, two of which keep process-wide state under a mutex of their own.
 * The security attributes are built once and then handed out by pointer. mem_Alloc links each
 * block into a list that mem_Free unlinks and util_DumpHeap walks, so the two must be used as a
 * pair.
 */
#include "database/process_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os_ascii.h"
#include "platform/os_debugger.h"
#include "platform/os_error.h"
#include "platform/os_mailslot.h"

namespace {

constexpr int32_t kWriteFault = 29;

std::mutex g_sa_lock;
bool g_sa_built = false;
OsSecurityAttributes g_sa{};

// Every block mem_Alloc hands out carries this header, so the heap listing
// can walk them (glibc offers no heap walk).
struct alignas(alignof(std::max_align_t)) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
};

std::mutex g_heap_lock;
BlockHeader* g_blocks = nullptr;

}  // namespace

const OsSecurityAttributes* os_GetSecurityAttributes() {
  std::lock_guard<std::mutex> lock(g_sa_lock);
  if (!g_sa_built) {
    if (os_BuildSecurityAttributes(&g_sa) != 0) return nullptr;
    g_sa_built = true;
  }
  return &g_sa;
}

int os_WriteAll(int fd, const void* buf, uint32_t count) {
  // A mailslot message keeps its boundary only through the mailslot's own
  // framing.
  if (os_IsMailslotWriteHandle(fd)) {
    if (os_WriteMailslot(fd, buf, count) < 0) return -1;
    return static_cast<int>(count);
  }
  ssize_t rc;
  // Repeats only a write interrupted before it moved a byte.
  do {
    rc = write(fd, buf, count);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  // The bytes of a short write are already out, and the caller is not told how many, so repeating
  // the call would duplicate them.
  if (static_cast<size_t>(rc) != count) {
    os_SetError(kWriteFault);
    return -1;
  }
  return static_cast<int>(count);
}

void* mem_Alloc(size_t size) {
  // Keeps the sum with the header from wrapping round to a small allocation.
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  h->prev = nullptr;
  std::lock_guard<std::mutex> lock(g_heap_lock);
  h->next = g_blocks;
  if (g_blocks != nullptr) g_blocks->prev = h;
  g_blocks = h;
  // The header's alignment makes its size a multiple of max_align_t's, so the block behind it
  // suits any ordinary type.
  return h + 1;
}

void mem_Free(void* block) {
  if (block == nullptr) return;
  // Steps back to the header, so the pointer must come from mem_Alloc. Unlinking precedes the
  // free, so a listing cannot reach released memory.
  BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
  {
    std::lock_guard<std::mutex> lock(g_heap_lock);
    if (h->prev != nullptr)
      h->prev->next = h->next;
    else
      g_blocks = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
  }
  std::free(h);
}

char* util_UpperN(char* buf, size_t count) {
  for (size_t i = 0; i < count; ++i) buf[i] = os_AsciiUpper(buf[i]);
  return buf;
}

char* util_LowerN(char* buf, size_t count) {
  for (size_t i = 0; i < count; ++i) buf[i] = os_AsciiLower(buf[i]);
  return buf;
}

void util_SetBit(uint8_t* bits, uint32_t n) {
  // Bit 0 is the top bit of byte 0; n = 10 gives byte 1 and mask 0x20.
  bits[n / 8] |= static_cast<uint8_t>(0x80u >> (n % 8));
}

void util_ClearBit(uint8_t* bits, uint32_t n) {
  bits[n / 8] &= static_cast<uint8_t>(~(0x80u >> (n % 8)));
}

int util_TestBit(const uint8_t* bits, uint32_t n) {
  return (bits[n / 8] & (0x80u >> (n % 8))) != 0 ? 1 : 0;
}

void util_DumpHeap() {
  constexpr int kMaxBlocks = 10000;
  char line[256];
  int used = 0;
  // Held during the output too, so nothing called from here may use mem_Alloc or mem_Free.
  std::lock_guard<std::mutex> lock(g_heap_lock);
  if (g_blocks == nullptr) {
    os_OutputDebugString("OK - empty heap\n");
    return;
  }
  for (const BlockHeader* h = g_blocks; h != nullptr; h = h->next) {
    // A list longer than 10000 blocks is cut off without the closing line.
    if (used == kMaxBlocks) return;
    std::snprintf(line, sizeof line, "%6s block at %p of size %4.4zX\n", "USED",
                  static_cast<const void*>(h + 1), h->size);
    os_OutputDebugString(line);
    ++used;
  }
  std::snprintf(line, sizeof line, "OK - end of heap %d Used\n", used);
  os_OutputDebugString(line);
}
