/*
 * Thin wrappers over the C heap: the text copy allocates through the resize call, and both leave a
 * number in errno when they return null.
 */
#include "structs/typed_mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "structs/structs.h"

void* typed_mem_realloc(const char* /*mtype*/, void* ptr, size_t size) {
  // realloc with size 0 may release the block and return null, which callers would take for a
  // failure.
  void* block = std::realloc(ptr, size == 0 ? 1 : size);
  if (block == nullptr) errno = structs_err::kNoMemory;
  return block;
}

void typed_mem_free(const char* /*mtype*/, void* ptr) { std::free(ptr); }

char* typed_mem_strdup(const char* mtype, const char* s) {
  if (s == nullptr) {
    errno = structs_err::kInvalid;
    return nullptr;
  }
  const size_t n = std::strlen(s);
  auto* copy = static_cast<char*>(typed_mem_realloc(mtype, nullptr, n + 1));
  // The extra byte takes the terminator along.
  if (copy != nullptr) std::memcpy(copy, s, n + 1);
  return copy;
}
