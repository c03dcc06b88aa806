// The change history: when it is switched on, every save of a device's
// configuration or of a kind's channel records appends one line per changed
// option or field to "recent_history.txt" in the configuration root
// (VTX_CURRENT_CONFIG):
//
//   2024/03/05<TAB>14:07:09<TAB>user<TAB>ZORPA_1.AI.Channels.3.Tag OLD -> NEW<CR><LF>
//
// The switch is byte 1 of the root's "config" (0 off), read once per
// process. Lines are appended with one write each, so savers in several
// processes never overwrite each other's lines; control characters in the
// texts become blanks, so no text can start a line or a column of its own.
//
// The state (open file, switch, context) is process-wide and unguarded: one
// saver at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>

struct structs_type;
struct CfgField;

inline constexpr const char* kHistFileName = "recent_history.txt";

// The switch byte (0 off).
uint8_t hist_IsEnabled();
// Sets the switch for this process; the file is not changed.
void hist_SetEnabled(uint8_t value);

// Opens the history for a save in the configuration directory dir: kind 0
// for device saves, or the channel kind + 1 (1 to 6) for channel saves. The
// context of the lines is empty in the root, else the directory's name, for
// channel saves followed by ".AI.Channels" (with the kind's name) when a
// channel file of another kind lies in dir, else by ".Channels" (only for a
// name holding '_'). 1 when the file is open (also when it already was; the
// context it was opened with stays), 0 when it cannot be opened.
int hist_OpenIn(const char* dir, int kind);
// hist_OpenIn for the current directory.
int hist_Open(int kind);

// Appends a line; opens the history for the current directory (kind 0)
// when it is not open. A null or empty user is the user running the
// process; number 0 writes no channel number. A line longer than 5000
// bytes is dropped; write errors are ignored.
void hist_WriteLine(const char* user, int number, const char* field, const char* oldText,
                    const char* newText);

void hist_Close();

// Writes a line for each field of the description whose text differs,
// without regard to case, between the old and the new record (oldSize and
// newSize bytes; fields outside either are skipped), opening the history
// for dir and kind before the first one.
void hist_WriteFieldChanges(const char* dir, int kind, const char* user, int number,
                            const structs_type* type, const void* oldData, size_t oldSize,
                            const void* newData, size_t newSize);
