// The module of a runtime processor: its library (on Linux "<name>.so") or
// its program ("<name>", no extension). Numbered instances share one module
// ("calc12" and "CALC3" are calc, "vemka7" is vemka); with a suffix the
// module is "<first 5 characters of the name>_<first 2 of the suffix>".
// It is looked for in this machine's VTX_BIN, then (for a server other than
// ".") in the server's VTX_BIN, then in the dynamic linker's directories
// and those of PATH, matching names ignoring case in each directory.
//
// The results live in process-wide texts of their operation, overwritten
// by its next call. A name or suffix holding a separator, a quote or a
// control character is refused (NULL, errno 123).
#pragma once

// The library's full path, or NULL.
const char* rts_FindProcessorDll(const char* server, const char* name, const char* suffix);
// The program's full path in double quotes, or NULL.
const char* rts_FindProcessorExe(const char* server, const char* name, const char* suffix);
