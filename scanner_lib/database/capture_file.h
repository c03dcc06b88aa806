// Capture files and text tables: the runtime server's listings DATPROC.TXT,
// DEVCAP.TXT and LOGCAP.TXT and the tables beside them, read record by
// record.
//
// Format: lines of text; a line of more than 499 characters is read as
// several lines. Empty lines, lines of white space and comment lines (first
// character other than white space '*') are skipped; every other line is a
// record of comma-separated fields, without quoting or trimming. The line
// number of a record counts every line since the open or the last rewind,
// from 1.
//
// Two readers with the same behaviour and separate state: the capture-file
// reader (cap_) with its position and error-text services, and the
// text-table reader (txt_). Each keeps one open file per thread; every open
// is followed by a close on the same thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

inline constexpr int kCapLineMax = 499;       // characters of a line as read
inline constexpr int kCapErrorTextMax = 519;  // characters of the error text

// One data processor as the processor listings hand it out, in arrays of
// consecutive records.
struct ProcessorListRecord {
  char name[10];           // up to 8 characters and a terminator, upper case
  char print_name[26];     // up to 24 characters and a terminator, upper case
  char prefix[2];          // channel prefix; not terminated when both are used
  uint16_t channel_count;  // for "ALARM" the alarm queue size
  uint8_t run;             // 1 runs, 0 not
  uint8_t type;            // kProcType*
};
static_assert(sizeof(ProcessorListRecord) == 42);
static_assert(offsetof(ProcessorListRecord, print_name) == 10);
static_assert(offsetof(ProcessorListRecord, prefix) == 36);
static_assert(offsetof(ProcessorListRecord, channel_count) == 38);
static_assert(offsetof(ProcessorListRecord, run) == 40);
static_assert(offsetof(ProcessorListRecord, type) == 41);

inline constexpr uint8_t kProcTypeAnalog = 2;
inline constexpr uint8_t kProcTypeDigital = 3;
inline constexpr uint8_t kProcTypeModbus = 6;

// Opens the file for this thread: a name without a separator lies in the
// current directory. Returns the number of records, or -1 (errno set when
// the file cannot be opened).
int cap_Open(const char* file_name);
// 1 a record was read; 0 end of file (the reader is rewound); -1 no file
// open on this thread.
int cap_NextRecord();
// Reads the next record and splits it (cap_SplitFields) into at most n
// fields, which point into the reader's line buffer until the next read.
// Returns the number of fields, 0 at the end of the file, -1 without a file.
int cap_NextFields(char** fields, int* offsets, int n);
void cap_Close();
// The current record whole; NULL without a file.
const char* cap_GetRecord();
// The current record's line number; -1 without a file.
int cap_GetLineNumber();
// The open file's full path; NULL without a file.
const char* cap_GetPath();
// NULL without a file.
const char* cap_GetErrorText();
// Replaces the error text (first 519 characters); nothing without a file.
void cap_SetErrorText(const char* text);
// Composes the error text for a record that does not parse:
// "Can't Parse <path>\nLine <n> : **** <message> ****\n", then the record
// with the faulty field (offset, length) between '>' and '<' (the record
// alone when length is 0), then "\nError : <code>\n" when code is not 0.
// At most 519 characters; nothing without a capture file open.
void cap_FormatParseError(int code, const char* message, int offset, int length);
// Cuts text in place at its commas into at most n fields (what follows the
// n-th field's comma is dropped); offsets (may be NULL) receive each field's
// offset from the start of text. Returns the number of fields; an empty
// text is one empty field.
int cap_SplitFields(char* text, char** fields, int* offsets, int n);
// 1 when prefix (two characters: a letter, then a letter or a terminator)
// and count (1 to 62500) make a valid channel range; else 0 with the error
// text composed for the field at offset and length.
int cap_CheckChannelRange(const char* prefix, int64_t count, int offset, int length);
// Parses a DATPROC.TXT record (name, print name, channel range or alarm
// queue size, "run") into record; first is the start of the array holding
// the records already read (record itself to skip the duplicate test).
// Fields may be changed in place. 1 accepted; -2 rejected with the error
// text composed (offsets NULL: the record is shown without markers).
int cap_ParseProcessorRecord(ProcessorListRecord* record, char** fields, const int* offsets,
                             int nfields, const ProcessorListRecord* first);

// The records a listing has accepted, for the record parsers' duplicate
// test: each record's two keys (its name, its print name) with the place of
// the first record that had them, so a listing of n records makes n
// look-ups rather than n * n / 2 comparisons.
class CapRecordIndex {
 public:
  // 0 when no record added has either key; else what comparing with each
  // record in turn finds first: 1 a record with key1, 2 one with key2 alone.
  int Repeated(std::string_view key1, std::string_view key2) const;
  void Add(std::string_view key1, std::string_view key2);

 private:
  std::unordered_map<std::string, size_t> first1_;
  std::unordered_map<std::string, size_t> first2_;
  size_t count_ = 0;
};

// cap_ParseProcessorRecord with the duplicate test made against index
// (NULL: none); an accepted record is added to it.
int cap_ParseProcessorRecordIndexed(ProcessorListRecord* record, char** fields,
                                    const int* offsets, int nfields, CapRecordIndex* index);

// The text-table reader: the same as cap_Open, cap_NextRecord,
// cap_NextFields and cap_Close, on a state of its own.
int txt_OpenTable(const char* file_name);
int txt_NextRecord();
int txt_NextFields(char** fields, int* offsets, int n);
void txt_CloseTable();
