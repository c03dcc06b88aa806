// Dynamic libraries: loading by name or path, exports looked up by name,
// release (LoadLibrary, GetProcAddress, FreeLibrary).
//
// A library is opened with RTLD_NOW | RTLD_LOCAL, so nothing it defines can
// interpose on the host's symbols. A name ending in ".dll" (any case) is
// looked for with ".so" in its place.
//
// A name without a separator is searched for as Windows searches for a DLL,
// the program's own directory first. The directories, in order:
//   1. the directory of the running program (/proc/self/exe), where the
//      scanner, linked with RUNPATH $ORIGIN, keeps its plug-ins;
//   2. the directories of LD_LIBRARY_PATH as the process has it now;
//   3. the directories the dynamic linker searches for the program: its
//      RPATH or RUNPATH and the system's default directories;
// each once, in the first place it appears. In each directory the name as
// built is tried first, then a file whose name matches it ignoring ASCII
// case (Windows file names ignore case). When no directory holds it, the
// dynamic linker's own search for the name decides (its cache included).
// A name with a separator ('\' or '/', a drive prefix allowed) is loaded
// from that path only, again as built first and then ignoring the case of
// its last component.
#pragma once

#include <cstdint>
#include <string>

namespace oserr {
inline constexpr int32_t kModNotFound = 126;   // ERROR_MOD_NOT_FOUND
inline constexpr int32_t kProcNotFound = 127;  // ERROR_PROC_NOT_FOUND
inline constexpr int32_t kBadExeFormat = 193;  // ERROR_BAD_EXE_FORMAT
}  // namespace oserr

typedef struct OsModule* HMODULE;

// The loaded library, or NULL with errno and the last error: 126 when no
// file is found, 193 when a file is found that cannot be loaded, 87 for a
// null or empty name.
HMODULE os_LoadLibrary(const char* name);

// The address of the export `name`, or NULL with errno 127 when the library
// has none of that name (6 for a null handle).
void* os_GetProcAddress(HMODULE module, const char* name);

// Releases one load of the library: non-zero on success, 0 with errno.
int os_FreeLibrary(HMODULE module);

// The full path of the loaded file that holds `address` (a plug-in
// finding its own file, as the system's module file name does): its length,
// or 0 with errno 126 when no loaded file holds the address. A path that
// does not fit into `size` bytes with its terminator is cut and terminated,
// and the result is `size` with errno 122, as on Windows.
uint32_t os_GetModuleFileNameOf(const void* address, char* buf, uint32_t size);

// 1 when `text` may be put into a library name: 1 to 5 ASCII letters or
// digits, nothing else. A name built from outside data (a directory or
// driver name) is loaded only when the part taken from that data passes.
int os_IsPlainLibraryName(const char* text);

// Looks for the file `file_name` (no separator) as the system's path search
// does: in `dir` alone (either path form), or with dir NULL in the
// system's default directories: the dynamic linker's for the program
// (LD_LIBRARY_PATH, its RUNPATH, the default ones), then those of PATH.
// In each directory the name as given first, then a regular file matching
// it ignoring ASCII case. 1 and the full path in *out, or 0 with errno 2.
int os_SearchPath(const char* dir, const char* file_name, std::string* out);
