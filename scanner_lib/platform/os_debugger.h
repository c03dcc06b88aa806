// Debugger output: whole lines to syslog at debug level, or to the file that
// VTXOS_DEBUGGER_OUTPUT names (a regular file of that name and of the
// process's user, never reached through a symlink; made with the security
// attributes when missing).
#pragma once

void os_OutputDebugString(const char* text);
