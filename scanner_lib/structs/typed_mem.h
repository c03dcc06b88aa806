// Typed memory: allocations tagged with a memory type name.
//
// The tag is kept in the interface so callers read as they always did, but
// no accounting is done: every block is a plain malloc block. That keeps the
// facility free of global state, so several modules linking it statically
// (the scanner, the description plug-in) can free each other's blocks.
#pragma once

#include <cstddef>

// Resizes (or, with ptr null, allocates) a block; NULL with errno 12 when
// memory runs out, the old block then untouched. A size of 0 still gives a
// block, so NULL always means failure.
void* typed_mem_realloc(const char* mtype, void* ptr, size_t size);

// Releases a block of any memory type; NULL is allowed.
void typed_mem_free(const char* mtype, void* ptr);

// A copy of the text; NULL with errno 12 when memory runs out (or errno 22
// when s is NULL).
char* typed_mem_strdup(const char* mtype, const char* s);
