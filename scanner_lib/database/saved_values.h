// Saved values: one 32-bit word per channel of a kind, kept over restarts in
// the saved-values directory (VTX_SAVED_VALUES) as two files per caller and
// kind:
//   <name>_<kind>.bin  16 bytes per channel position: the Tag cut to 12
//                      characters (NUL-padded, empty for a disabled channel)
//                      and the word, little-endian
//   <name>_<kind>.tag  15 bytes per channel position: the whole Tag
// The words are restored by position or by Tag. Only bit 0 (the state) of a
// word is significant for a digital channel (odd Type).
//
// Files are replaced whole: the new content goes to a temporary file in the
// same directory, is flushed and renamed over the old one, so a crash leaves
// either the old or the new file; temporary files of writers that died are
// removed by a later write. Records beyond the channels written are carried
// over. The names file ends in one more record that seals it to the values
// file written with it: an empty name, the mark "BINSUM" and a 64-bit
// digest of the values file. When the names file does not speak for the
// values file (its seal does not match; without a seal, when a name does not
// agree with the one kept in the values file) it is ignored and the values
// file's own names are used.
//
// The directory is made, with the security attributes, when a write finds
// it missing. Only regular files are read or written: a symlink in a file's
// place is refused with 5. Only the records of the channels asked for are
// read, at their offsets: a file longer than 65536 channels make is damaged
// beyond them, its first records still count, and the next write leaves it
// as long as the channels written.
//
// `name` is the caller's directory name (one path component); `kind` a
// ChannelKind 0 to 6; `configs` points to `count` 216-byte channel
// configuration records. Failures return -1 with errno, except a missing
// saved-values directory, which leaves errno as the lookup set it.
#pragma once

#include <cstdint>

// Restores `count` words into `values`, by position (by_tag 0) or by Tag.
// Channels without a saved word become 0. A missing values file returns -1
// with `values` untouched; a file with fewer records than `count` returns -1
// with the channels before the first missing record restored. Else 0.
int saved_Read(const char* name, int kind, int by_tag, uint32_t* values, const void* configs,
               uint32_t count);

// Writes the records of `count` channels to both files. 0, or -1.
int saved_WriteAll(const char* name, int kind, const uint32_t* values, const void* configs,
                   uint32_t count);

// Rewrites, in the values file, the words of the enabled channels whose
// current value differs from the saved one (any bit; bit 0 for a digital
// channel). Without a values file both files are written whole. 0, or -1.
int saved_WriteChanged(const char* name, int kind, const uint32_t* saved, const uint32_t* current,
                       const void* configs, uint32_t count);

// Test hook: called with the final path after a replacement file has been
// written and flushed, just before it is renamed (NULL: none).
void saved_TestSetBeforeRenameHook(void (*hook)(const char* final_path));
