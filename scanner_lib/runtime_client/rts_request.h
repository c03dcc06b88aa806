// What the command modules share: checking the texts that go into a
// request, bounding a request by its command's buffer, the selector of the
// listing commands, this process's identity, replies read as text, and the
// runtime's capture files in the server's configuration root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "config/xml_document.h"

// A text that may go into a request as one argument: not NULL, and without
// ',' or ';' (they would add arguments or records) or control characters.
bool rts_IsSafeArgument(const char* text);

// Checks a selector of the listing commands: "*,<n>" (the first n records),
// "<k>" (the k-th) or a name. True with the number of records the reply may
// fill in *limit (n, or 1); false with errno 87 for anything else.
bool rts_CheckSelector(const char* selector, int* limit);

// True when the request text fits a buffer of `buffer` bytes with its NUL;
// false with errno 111.
bool rts_FitsRequest(const std::string& request, size_t buffer);

// This process's computer name and user name; "" when the system gives
// none. errno stays as it was.
std::string rts_ComputerName();
std::string rts_UserName();

// rts_CallText into a buffer of size + 1 bytes whose reply is terminated
// after the bytes received, so its payload can be read as text.
int rts_CallForText(const char* server, const std::string& request, char* reply, uint32_t size,
                    uint32_t* received = nullptr);

// The reply of a command that answers its result alone. A failure may
// still carry text: "-1,1465," and the server's XML error text, which is
// what the buffer must hold.
inline constexpr uint32_t kRtsResultReply =
    static_cast<uint32_t>(sizeof "-1,1465," - 1 + kXmlErrorTextMax + 1);

// A request whose reply is its result alone, within a request buffer of
// `buffer` bytes: the result, or -1 with errno.
int rts_CallForResult(const char* server, const std::string& request, size_t buffer);

// "<command>,<name>" for its result, the name checked as one argument (87).
int rts_CallNamed(const char* server, const char* command, const char* name, size_t buffer);

// A listing command: "<command>,<selector>" (checked as rts_CheckSelector
// does, within a request buffer of `buffer` bytes), its reply of up to
// 32768 bytes taken apart with rts_SplitListReply into at most the records
// the selector asks for. The records stored; 0 for a result of 0; -1 with
// errno. *call_failed (may be NULL) tells a failed call, after which a
// command may read its capture file instead, from a reply that was refused.
int rts_CallList(const char* server, const char* command, const char* selector, size_t buffer,
                 int min_fields, int max_fields,
                 const std::function<void(char** fields, int count)>& store,
                 bool* call_failed = nullptr);

// The capture file `file` (DATPROC.TXT, DEVCAP.TXT, LOGCAP.TXT) of the
// server's configuration root, open with this thread's capture-file reader
// while the object lives.
class CaptureFile {
 public:
  CaptureFile() = default;
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // The file's record count, or -1 with errno; *no_root (may be NULL) tells
  // that the server's configuration root could not be resolved. A root on
  // another computer cannot be read from here (53).
  int Open(const char* server, const char* file, bool* no_root = nullptr);

 private:
  bool open_ = false;
};

// The record count of the server's capture file, or -1.
int rts_CountCaptureRecords(const char* server, const char* file);

// Copies text into a fixed field of `size` bytes, cut to fit and always
// terminated.
void rts_CopyField(char* field, size_t size, const char* text);
