// Debugger output: whole lines to syslog at debug level, or to the file that
// VTXOS_DEBUGGER_OUTPUT names.
#pragma once

void os_OutputDebugString(const char* text);
