// Sections (file mappings): a named section is a file under section/ of the
// object directory, mapped MAP_SHARED and always whole. A creator lays the
// object out in a temporary file and publishes it with link(), so no opener
// ever sees a half-written header.
#pragma once

#include <cstddef>

struct OsSecurityAttributes;

struct OsSection {
  int handle;   // the section's descriptor; kept open while mapped
  void* view;   // the whole section, read-write
  size_t size;  // bytes mapped
};

// Called on the zeroed mapping before it is published.
using OsSectionLayout = void (*)(void* view, size_t size, void* context);

// Creates a new section of `size` bytes (size > 0). Fails with 183 when the
// name exists. `layout` may be null. 0 and *out filled, or -1 with errno.
int os_CreateSection(const char* name, size_t size, const OsSecurityAttributes* sa,
                     OsSectionLayout layout, void* context, OsSection* out);

// Opens an existing section and maps it whole; never creates (2 when the
// name does not exist). 0 and *out filled, or -1 with errno.
int os_OpenSection(const char* name, OsSection* out);

// Unmaps and closes. 0, or -1 with errno.
int os_CloseSection(OsSection* section);
