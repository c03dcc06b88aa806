// Loaded into ZORPA_sc with LD_PRELOAD by the scanner benchmark: counts
// every allocation the process makes into the first 8 bytes of the file
// named by VTXBENCH_ALLOC_COUNTER, which the benchmark maps and reads
// before and after its scans. The allocator itself stays glibc's.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<uint64_t>* g_counter = nullptr;
std::atomic<int> g_state{0};  // 0 not yet looked, 1 counting, 2 busy or none

// Opening and mapping allocate nothing, so this may run inside malloc.
void count() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == 0 && g_state.compare_exchange_strong(state, 2)) {
    const char* path = std::getenv("VTXBENCH_ALLOC_COUNTER");
    const int fd = path != nullptr ? open(path, O_RDWR | O_CLOEXEC) : -1;
    void* view = fd >= 0 ? mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                         : MAP_FAILED;
    if (fd >= 0) close(fd);
    if (view != MAP_FAILED) {
      g_counter = static_cast<std::atomic<uint64_t>*>(view);
      g_state.store(1, std::memory_order_release);
    }
    state = g_state.load(std::memory_order_acquire);
  }
  if (state == 1) g_counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment,
                                                          size_t size) {
  count();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr && size != 0) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
