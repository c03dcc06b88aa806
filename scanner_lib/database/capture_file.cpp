/*
 * Reads line-based text files record by record and turns processor listings into fixed-size
 * records. Opening a file runs through it once to count its records; reaching the end rewinds it,
 * so the next read starts at the first record. A read keeps one copy of the line whole and lets
 * the field split cut the other. The parsers check the fields, and a rejection composes an error
 * text from the whole copy and the line number, so parse a record before reading the next one.
 * Each thread holds its own two readers, and opening one discards its earlier file and texts.
 */
#include "database/capture_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "database/process_util.h"
#include "platform/os_ascii.h"
#include "platform/os_error.h"

namespace {

// One byte more than the longest piece read, for the terminator.
constexpr size_t kLineBuffer = kCapLineMax + 1;
constexpr int64_t kMaxChannels = 62500;

// Everything one open file needs. Closing or reopening a reader destroys it, so pointers handed
// out to the record, path, fields or error text end with it.
struct CaptureFileState {
  std::FILE* file = nullptr;
  char line[kLineBuffer] = {};    // as read; the field split cuts it in place
  char record[kLineBuffer] = {};  // the current record whole
  int32_t line_number = 0;
  std::string path;
  std::string error_text;

  // The file is still null when opening it failed, and fclose must not be given a null pointer.
  ~CaptureFileState() {
    if (file != nullptr) std::fclose(file);
  }
};

// One slot per reader and thread: an empty slot means no file is open, and a thread that ends
// without closing has its file closed by the destructor.
thread_local std::unique_ptr<CaptureFileState> t_capture;
thread_local std::unique_ptr<CaptureFileState> t_table;

// A path as callers write it ('\' separators, perhaps "X:" in front) in the
// form the system opens.
std::string native_path(std::string_view path) {
  // "C:\data\x.txt" becomes "/data/x.txt". The drive is dropped, and a path relative to it, such
  // as "C:data\x.txt", gets a leading slash and so gives the same result.
  std::string out;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    path.remove_prefix(2);
    if (path.empty() || (path[0] != '\\' && path[0] != '/')) out.push_back('/');
  }
  for (const char ch : path) out.push_back(ch == '\\' ? '/' : ch);
  return out;
}

// The file is opened here, in text form: a carriage return before a line
// feed is read as the line feed alone.
std::FILE* open_text(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hold us up.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    os_SetErrorFromErrno();
    return nullptr;
  }
  // Zeroed so that after a failed fstat the mode is not that of a regular file, and the one test
  // below closes the descriptor in both cases.
  struct stat st {};
  if (fstat(fd, &st) != 0)
    os_SetErrorFromErrno();
  else if (!S_ISREG(st.st_mode))
    os_SetError(oserr::kAccessDenied);
  if (!S_ISREG(st.st_mode)) {
    OsErrorKeeper keep;
    close(fd);
    return nullptr;
  }
  // On success the stream owns the descriptor and fclose releases it; on failure it is still ours
  // to close.
  std::FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    os_SetErrorFromErrno();
    OsErrorKeeper keep;
    close(fd);
  }
  return f;
}

// Up to kCapLineMax characters, through the next line feed: false at the
// end of the file.
bool read_line(CaptureFileState& s) {
  size_t len = 0;
  // Tells an empty line, which yields its line feed, from the end of the file, which yields
  // nothing. A last line without a line feed still counts as read.
  bool any = false;
  while (len < static_cast<size_t>(kCapLineMax)) {
    int c = std::getc(s.file);
    if (c == EOF) break;
    any = true;
    // One character of look-ahead: CR LF is stored as a single LF and takes one place of the 499,
    // while a CR followed by anything else is kept and the other character put back.
    if (c == '\r') {
      const int next = std::getc(s.file);
      if (next == '\n')
        c = '\n';
      else if (next != EOF)
        std::ungetc(next, s.file);
    }
    s.line[len++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  s.line[len] = '\0';
  return any;
}

// Loops until a line qualifies as a record. The number goes up before each read, so skipped lines
// count, and so does each piece of an overlong line: 1200 characters arrive as 499, 499 and the
// rest, which adds 3.
int next_record(CaptureFileState* s) {
  if (s == nullptr) return -1;
  for (;;) {
    ++s->line_number;
    if (!read_line(*s)) {
      std::rewind(s->file);
      s->line_number = 0;
      return 0;
    }
    size_t len = std::strlen(s->line);
    if (len == 0) continue;
    if (s->line[len - 1] == '\n') {
      s->line[--len] = '\0';
      // read_line has already folded CR LF, so this CR comes from a line ending in CR CR LF.
      if (len >= 1 && s->line[len - 1] == '\r') s->line[--len] = '\0';
    }
    const char* p = s->line;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0' || *p == '*') continue;
    // Taken before any field split, so the error text can show the commas and the original case.
    // The extra byte copies the terminator.
    std::memcpy(s->record, s->line, len + 1);
    return 1;
  }
}

int open_reader(std::unique_ptr<CaptureFileState>& slot, const char* file_name) {
  // Done first, so a failed open leaves this reader without a file rather than with the previous
  // one.
  slot.reset();
  if (file_name == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  auto s = std::make_unique<CaptureFileState>();
  const std::string_view name(file_name);
  if (name.find_first_of("\\/") == std::string_view::npos) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      os_SetError(os_ErrorFromErrno(ec.value()));
      return -1;
    }
    s->path = cwd.string() + "/" + std::string(name);
  } else {
    s->path = native_path(name);
  }
  s->file = open_text(s->path);
  if (s->file == nullptr) return -1;
  // The count ends at the end of the file, where next_record rewinds and sets the line number back
  // to 0. The slot is filled after that, ready for the first record.
  int count = 0;
  while (next_record(s.get()) == 1) ++count;
  slot = std::move(s);
  return count;
}

// Pass n of at least 1: with less, a record is consumed and the result is 0, the same as at the
// end of the file.
int next_fields(CaptureFileState* s, char** fields, int* offsets, int n) {
  if (s == nullptr) return -1;
  if (next_record(s) == 0) return 0;
  return cap_SplitFields(s->line, fields, offsets, n);
}

// What atoi reads (leading blanks, a sign, digits), without overflow: far
// out of range counts stay far out of range.
int64_t leading_decimal(const char* s) {
  while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t value = 0;
  // The cap times ten plus a digit still fits in 64 bits, and 2^40 lies far above the limits the
  // callers test, so a capped number is still rejected.
  constexpr int64_t kCap = int64_t{1} << 40;
  for (; *s >= '0' && *s <= '9'; ++s) value = std::min(kCap, value * 10 + (*s - '0'));
  return negative ? -value : value;
}

// ASCII letters alone, whatever the locale, unlike isalpha.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Appends what still fits. Taking the smaller size before subtracting keeps the unsigned room from
// wrapping; once the text is full, further appends add nothing.
void append_bounded(std::string& out, std::string_view text) {
  const size_t room =
      static_cast<size_t>(kCapErrorTextMax) - std::min(out.size(), size_t{kCapErrorTextMax});
  out.append(text.substr(0, std::min(room, text.size())));
}

}  // namespace

int cap_Open(const char* file_name) { return open_reader(t_capture, file_name); }
int cap_NextRecord() { return next_record(t_capture.get()); }
int cap_NextFields(char** fields, int* offsets, int n) {
  return next_fields(t_capture.get(), fields, offsets, n);
}
void cap_Close() { t_capture.reset(); }

int txt_OpenTable(const char* file_name) { return open_reader(t_table, file_name); }
int txt_NextRecord() { return next_record(t_table.get()); }
int txt_NextFields(char** fields, int* offsets, int n) {
  return next_fields(t_table.get(), fields, offsets, n);
}
void txt_CloseTable() { t_table.reset(); }

const char* cap_GetRecord() { return t_capture ? t_capture->record : nullptr; }
int cap_GetLineNumber() { return t_capture ? t_capture->line_number : -1; }
const char* cap_GetPath() { return t_capture ? t_capture->path.c_str() : nullptr; }
const char* cap_GetErrorText() { return t_capture ? t_capture->error_text.c_str() : nullptr; }

void cap_SetErrorText(const char* text) {
  if (!t_capture) return;
  t_capture->error_text.clear();
  append_bounded(t_capture->error_text, text != nullptr ? text : "");
}

// Offsets found by the split also fit the whole record, because cutting in place moves no
// characters. For record "AB,CD" with offset 3 and length 2 the text shows "AB,>CD<".
void cap_FormatParseError(int code, const char* message, int offset, int length) {
  CaptureFileState* s = t_capture.get();
  if (s == nullptr) return;
  std::string& out = s->error_text;
  out.clear();
  append_bounded(out, "Can't Parse " + s->path + "\nLine " + std::to_string(s->line_number) +
                          " : **** " + (message != nullptr ? message : "") + " ****\n");
  const std::string_view rec(s->record);
  if (length <= 0) {
    append_bounded(out, rec);
  } else {
    // Offset and length are clamped to the record, so a field position beyond it gives empty
    // markers at its end instead of an exception from substr.
    const size_t from = std::min(static_cast<size_t>(std::max(offset, 0)), rec.size());
    const size_t len = std::min(static_cast<size_t>(length), rec.size() - from);
    append_bounded(out, rec.substr(0, from));
    append_bounded(out, ">");
    append_bounded(out, rec.substr(from, len));
    append_bounded(out, "<");
    append_bounded(out, rec.substr(from + len));
  }
  if (code != 0) append_bounded(out, "\nError : " + std::to_string(code) + "\n");
}

int cap_SplitFields(char* text, char** fields, int* offsets, int n) {
  if (n <= 0 || text == nullptr || fields == nullptr) return 0;
  int count = 0;
  char* p = text;
  for (;;) {
    fields[count] = p;
    if (offsets != nullptr)
      offsets[count] =
          static_cast<int>(std::min<ptrdiff_t>(p - text, std::numeric_limits<int>::max()));
    ++count;
    char* comma = std::strchr(p, ',');
    // Cut before the count is tested, so that the last field is terminated too: "a,b,c" with n = 2
    // gives "a" and "b" at offsets 0 and 2, and "c" is dropped.
    if (comma != nullptr) *comma = '\0';
    if (comma == nullptr || count == n) break;
    p = comma + 1;
  }
  return count;
}

int cap_CheckChannelRange(const char* prefix, int64_t count, int offset, int length) {
  const char* message = nullptr;
  // The second character is looked at after the first has proved to be a letter, so an empty
  // prefix is rejected without reading past its terminator.
  if (prefix == nullptr || !is_letter(prefix[0]) || (prefix[1] != '\0' && !is_letter(prefix[1])))
    message = "invalid channel prefix";
  else if (count < 1 || count > kMaxChannels)
    message = "invalid number of channels";
  if (message == nullptr) return 1;
  cap_FormatParseError(1, message, offset, length);
  return 0;
}

int CapRecordIndex::Repeated(std::string_view key1, std::string_view key2) const {
  const auto one = first1_.find(std::string(key1));
  const auto two = first2_.find(std::string(key2));
  if (one == first1_.end() && two == first2_.end()) return 0;
  // The earlier record wins, and a tie means one record has both keys, reported as the name. With
  // key1 first seen at place 5 and key2 at place 2 the answer is 2.
  if (two == first2_.end() || (one != first1_.end() && one->second <= two->second)) return 1;
  return 2;
}

void CapRecordIndex::Add(std::string_view key1, std::string_view key2) {
  // emplace leaves an existing key alone, so each key keeps the place of its first record.
  // Repeated depends on that.
  first1_.emplace(key1, count_);
  first2_.emplace(key2, count_);
  ++count_;
}

namespace {

// Which earlier record a new one repeats: 0 none, 1 by its name, 2 by its
// print name.
using RepeatTest = int (*)(const ProcessorListRecord& record, const void* context);

// Shared by both public parsers, which differ in the duplicate test they pass. Checks run in the
// order name, print name, duplicates, range, run, and the first failure returns, so a rejected
// record may already be partly filled. Missing and null fields count as empty.
int parse_processor(ProcessorListRecord* record, char** fields, const int* offsets, int nfields,
                    RepeatTest repeated, const void* context) {
  if (record == nullptr) return -2;
  static char empty[1] = "";
  auto field = [&](int i) -> char* {
    return fields != nullptr && i < nfields && fields[i] != nullptr ? fields[i] : empty;
  };
  auto offset = [&](int i) { return offsets != nullptr && i < nfields ? offsets[i] : 0; };
  // Without offsets the faulty field cannot be marked: the record is shown
  // alone.
  auto fail = [&](const char* message, int off, size_t len) {
    cap_FormatParseError(1, message, off, offsets != nullptr ? static_cast<int>(len) : 0);
    return -2;
  };

  char* name = field(0);
  const size_t name_len = std::strlen(name);
  if (name_len == 0) return fail("no processor name specified", offset(0), 0);
  if (name_len > 8) return fail("processor name too long", offset(0), name_len);
  // Zeroing the whole array terminates the name and makes the bounded comparisons in the duplicate
  // tests reliable.
  std::memset(record->name, 0, sizeof record->name);
  std::memcpy(record->name, name, name_len);
  util_UpperN(record->name, name_len);

  // Without a print name the name stands in for it, so a clash on the print name is then marked at
  // the name field.
  int print_offset = offset(0);
  size_t print_len = name_len;
  char* print = field(1);
  const size_t given_len = std::strlen(print);
  std::memset(record->print_name, 0, sizeof record->print_name);
  if (nfields >= 2 && given_len != 0) {
    if (given_len > 24) return fail("processor print name too long", offset(1), given_len);
    std::memcpy(record->print_name, print, given_len);
    util_UpperN(record->print_name, given_len);
    print_offset = offset(1);
    print_len = given_len;
  } else {
    std::memcpy(record->print_name, record->name, name_len);
  }

  // Made after upper-casing and after the print name default, so "dp1" repeats "DP1", and a bare
  // name can clash with an earlier record's print name.
  switch (repeated(*record, context)) {
    case 1: return fail("duplicate processor name", offset(0), name_len);
    case 2: return fail("duplicate processor print name", print_offset, print_len);
    default: break;
  }

  // For this name the third field is a queue size, not a channel range, and is looked at further
  // down.
  const bool alarm = std::strcmp(record->name, "ALARM") == 0;
  char* range = field(2);
  const size_t range_len = std::strlen(range);
  if (!alarm && nfields >= 3 && range_len != 0) {
    uint8_t type = kProcTypeDigital;
    if (range_len >= 2 && range[1] == '-') {
      // Changes the field in place; the reader's whole copy keeps the case as read.
      range[0] = os_AsciiUpper(range[0]);
      if (strncasecmp(record->name, "modb", 4) == 0)
        type = kProcTypeModbus;
      else if (range[0] == 'A')
        type = kProcTypeAnalog;
      else if (range[0] == 'D')
        type = kProcTypeDigital;
      else
        return fail("channel type must be A or D", offset(2), range_len);
    }
    // Comes after the letter was judged, so this name is analogue even with "D-" in front.
    if (std::strcmp(record->name, "USERA") == 0) type = kProcTypeAnalog;
    record->type = type;
    // Read by position: "A-XY:128" gives prefix X, Y and count 128, while "D-K:16" has its colon
    // at index 3 and gives K with a terminator. Without a colon the count is 0, which the range
    // check rejects.
    record->prefix[0] = range_len > 2 ? range[2] : '\0';
    record->prefix[1] = range_len > 3 && range[3] != ':' ? range[3] : '\0';
    const char* colon = std::strchr(range, ':');
    const int64_t count = colon != nullptr ? leading_decimal(colon + 1) : 0;
    if (cap_CheckChannelRange(record->prefix, count, offset(2),
                              offsets != nullptr ? static_cast<int>(range_len) : 0) == 0)
      return -2;
    // The check above limits the count to 62500, which fits in 16 bits.
    record->channel_count = static_cast<uint16_t>(count);
  } else {
    record->prefix[0] = '\0';
    record->prefix[1] = '\0';
    record->channel_count = 0;
  }

  char* run = field(3);
  const size_t run_len = std::strlen(run);
  if (nfields >= 4 && run_len != 0) {
    util_LowerN(run, run_len);
    // Any case of "run" matches. Other text, "run" with a trailing blank included, is accepted as
    // not running.
    if (std::strcmp(run, "run") == 0) {
      record->run = 1;
      if (alarm) {
        // A running alarm entry without a size gets 256. One that does not run keeps the 0 set
        // above, and its size text is not checked.
        int64_t size = 256;
        if (range_len != 0) {
          size = leading_decimal(range);
          if (size < 2 || size > 1000)
            return fail("invalid number of alarm queue entries", offset(2), range_len);
        }
        record->channel_count = static_cast<uint16_t>(size);
      }
      return 1;
    }
  }
  record->run = 0;
  return 1;
}

// Bounded by the array size. The view points into the record; the index makes its own string
// copies.
std::string_view key(const char* field, size_t size) { return {field, strnlen(field, size)}; }

}  // namespace

// Compares with each earlier record in turn, name before print name. record must lie in the array
// that first starts, since the loop runs up to it; a null first skips the test.
int cap_ParseProcessorRecord(ProcessorListRecord* record, char** fields, const int* offsets,
                             int nfields, const ProcessorListRecord* first) {
  struct Earlier {
    const ProcessorListRecord* first;
    const ProcessorListRecord* record;
  } const earlier{first, record};
  return parse_processor(
      record, fields, offsets, nfields,
      [](const ProcessorListRecord& r, const void* context) {
        const auto* e = static_cast<const Earlier*>(context);
        for (const ProcessorListRecord* p = e->first; p != nullptr && p < e->record; ++p) {
          if (std::strncmp(p->name, r.name, sizeof r.name) == 0) return 1;
          if (std::strncmp(p->print_name, r.print_name, sizeof r.print_name) == 0) return 2;
        }
        return 0;
      },
      &earlier);
}

int cap_ParseProcessorRecordIndexed(ProcessorListRecord* record, char** fields,
                                    const int* offsets, int nfields, CapRecordIndex* index) {
  const int rc = parse_processor(
      record, fields, offsets, nfields,
      [](const ProcessorListRecord& r, const void* context) {
        const auto* i = static_cast<const CapRecordIndex*>(context);
        return i == nullptr ? 0
                            : i->Repeated(key(r.name, sizeof r.name),
                                          key(r.print_name, sizeof r.print_name));
      },
      index);
  // Added after acceptance, so a rejected record does not make a later one with the same name a
  // duplicate.
  if (rc == 1 && index != nullptr)
    index->Add(key(record->name, sizeof record->name),
               key(record->print_name, sizeof record->print_name));
  return rc;
}
