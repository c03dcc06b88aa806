// Small helpers the whole library shares: security attributes, the
// all-or-nothing write, the allocation pair, counted case conversion, bit
// arrays and a heap listing for diagnosis.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_security.h"

// The process's security attributes, built at the first call and kept; NULL
// with errno when they cannot be built (the next call tries again).
const OsSecurityAttributes* os_GetSecurityAttributes();

// Writes all `count` bytes to the descriptor with one write: count, or -1
// with errno (a short write included).
int os_WriteAll(int fd, const void* buf, uint32_t count);

void* mem_Alloc(size_t size);
void mem_Free(void* block);

char* util_UpperN(char* buf, size_t count);
char* util_LowerN(char* buf, size_t count);

// Bit n lives in byte n / 8 under the mask 0x80 >> (n % 8).
void util_SetBit(uint8_t* bits, uint32_t n);
void util_ClearBit(uint8_t* bits, uint32_t n);
int util_TestBit(const uint8_t* bits, uint32_t n);

// Lists the blocks mem_Alloc handed out to the debugger output.
void util_DumpHeap();
