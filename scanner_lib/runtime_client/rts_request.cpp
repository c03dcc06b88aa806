#include "runtime_client/rts_request.h"

#include <cstring>

#include "database/alarm_events.h"
#include "database/capture_file.h"
#include "database/named_dirs.h"
#include "platform/os_error.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_reply.h"

namespace {

bool all_digits(const char* p) {
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

bool rts_IsSafeArgument(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    // Without the unsigned type, bytes from 0x80 up could count as negative and be refused as
    // control characters. An empty text passes.
    const auto c = static_cast<unsigned char>(*p);
    if (c == ',' || c == ';' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool rts_CheckSelector(const char* selector, int* limit) {
  if (selector == nullptr || *selector == '\0') {
    os_SetError(oserr::kInvalidParameter);
    return false;
  }
  // This form is handled first because its comma would fail rts_IsSafeArgument. "*,5" sets the
  // limit to 5.
  if (selector[0] == '*' && selector[1] == ',') {
    const char* n = selector + 2;
    if (all_digits(n[0] == '-' ? n + 1 : n)) {
      // More than ten characters are not converted: "*,12345678901" counts as INT32_MAX and a long
      // negative number as -1. Ten digits still fit 64 bits, and the next line brings the result
      // into the range from 0 to INT32_MAX.
      const int64_t v = strnlen(n, 12) > 10 ? (n[0] == '-' ? -1 : INT32_MAX) : std::atoll(n);
      *limit = v <= 0 ? 0 : (v > INT32_MAX ? INT32_MAX : static_cast<int>(v));
      return true;
    }
    os_SetError(oserr::kInvalidParameter);
    return false;
  }
  if (!rts_IsSafeArgument(selector)) {
    os_SetError(oserr::kInvalidParameter);
    return false;
  }
  *limit = 1;
  return true;
}

bool rts_FitsRequest(const std::string& request, size_t buffer) {
  // The extra byte is the NUL: a 64-byte buffer takes at most 63 characters.
  if (request.size() + 1 <= buffer) return true;
  os_SetError(oserr::kBufferOverflow);
  return false;
}

std::string rts_ComputerName() {
  // A name the system does not give is sent empty: no failure of the
  // command's to show in errno.
  const OsErrorKeeper keep;
  char computer[16];
  char user[33];
  alarm_GetOwnIdentity(computer, user);
  return computer;
}

std::string rts_UserName() {
  const OsErrorKeeper keep;
  char computer[16];
  char user[33];
  alarm_GetOwnIdentity(computer, user);
  return user;
}

int rts_CallForText(const char* server, const std::string& request, char* reply, uint32_t size,
                    uint32_t* received) {
  uint32_t length = size;
  const int rc = rts_CallText(server, request.c_str(), reply, &length);
  // The buffer has size + 1 bytes, so index size is still inside it; the comparison keeps the
  // write there if a larger length comes back.
  reply[length <= size ? length : size] = '\0';
  if (received != nullptr) *received = length;
  return rc;
}

int rts_CallForResult(const char* server, const std::string& request, size_t buffer) {
  if (!rts_FitsRequest(request, buffer)) return -1;
  char reply[kRtsResultReply + 1];
  return rts_CallForText(server, request, reply, kRtsResultReply);
}

int rts_CallNamed(const char* server, const char* command, const char* name, size_t buffer) {
  if (!rts_IsSafeArgument(name)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  return rts_CallForResult(server, std::string(command) + "," + name, buffer);
}

int rts_CallList(const char* server, const char* command, const char* selector, size_t buffer,
                 int min_fields, int max_fields,
                 const std::function<void(char** fields, int count)>& store, bool* call_failed) {
  if (call_failed != nullptr) *call_failed = false;
  int limit = 0;
  if (!rts_CheckSelector(selector, &limit)) return -1;
  const std::string request = std::string(command) + "," + selector;
  if (!rts_FitsRequest(request, buffer)) return -1;
  // The reply lives only for this call, so the fields passed to store are invalid once it returns.
  char reply[kRtsListReply + 1];
  const int rc = rts_CallForText(server, request, reply, kRtsListReply);
  if (rc == -1) {
    if (call_failed != nullptr) *call_failed = true;
    return -1;
  }
  // A result of 0 may come without a comma, which rts_SplitListReply would refuse as invalid.
  if (rc == 0) return 0;
  return rts_SplitListReply(reply, min_fields, max_fields, limit, store);
}

CaptureFile::~CaptureFile() {
  if (open_) {
    // Spans the close because the destructor runs after a function has set its error and before
    // its caller reads it.
    OsErrorKeeper keep;
    cap_Close();
  }
}

int CaptureFile::Open(const char* server, const char* file, bool* no_root) {
  if (no_root != nullptr) *no_root = false;
  const char* root = path_ResolveForServer(server, "VTX_CURRENT_CONFIG");
  if (root == nullptr) {
    if (no_root != nullptr) *no_root = true;
    return -1;
  }
  const std::string dir(root);
  if (dir.size() >= 2 && dir[0] == '\\' && dir[1] == '\\') {
    os_SetError(oserr::kBadNetPath);
    return -1;
  }
  const std::string path = dir + "/" + file;
  const int count = cap_Open(path.c_str());
  // A count of 0 also means an open file, which the destructor must close; only a negative count
  // leaves nothing to close.
  open_ = count >= 0;
  return count;
}

int rts_CountCaptureRecords(const char* server, const char* file) {
  CaptureFile capture;
  return capture.Open(server, file);
}

void rts_CopyField(char* field, size_t size, const char* text) {
  if (size == 0) return;
  // At most size - 1 bytes are looked at, which leaves room for the NUL: "abcdef" in a 5-byte
  // field becomes "abcd". NULL gives an empty field, and bytes after the NUL keep their old
  // content.
  const size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
  if (n != 0) std::memcpy(field, text, n);
  field[n] = '\0';
}
