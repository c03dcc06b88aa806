/*
 * Holds the steps shared by the commands on runtime objects: sending a command with the loggers
 * disabled around it, counting with the capture file as the second source, and splitting a range
 * field. In rts_CommandObject the code and name are checked before the guard starts, so a refused
 * command never touches the loggers.
 */
#include "runtime_client/rts_listing.h"

#include <cctype>
#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "runtime_client/rts_loggers.h"
#include "runtime_client/rts_reply.h"
#include "runtime_client/rts_request.h"

namespace {

constexpr size_t kRequest = 64;

}  // namespace

int rts_CommandObject(const char* server, const char* command, int code, const char* name,
                      const char* letters, const char* guarded) {
  // Codes outside 0 to 255 become letter 0. It must be tested separately below, since strchr finds
  // 0 at the string's terminator.
  const int letter = code >= 0 && code < 256 ? std::toupper(code) : 0;
  std::string argument;
  if (code >= 256) {
    argument = std::to_string(code);
  } else if (letter != 0 && std::strchr(letters, letter) != nullptr) {
    argument.assign(1, static_cast<char>(letter));
  } else {
    errno = 0;
    return -1;
  }
  if (!rts_IsSafeArgument(name)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const std::string request = std::string(command) + "," + name + "," + argument;
  if (!rts_FitsRequest(request, kRequest)) return -1;
  // Without the code test, a numeric code would always be guarded, because its letter 0 matches
  // the terminator of `guarded`.
  const bool around = code < 256 && std::strchr(guarded, letter) != nullptr;
  // The command is not sent when the loggers could not be disabled.
  if (around && rts_DisableLoggersForReconfigure(server) == -1) return -1;
  char reply[kRtsResultReply + 1];
  const int rc = rts_CallForText(server, request, reply, kRtsResultReply);
  if (!around) return rc;
  // The request's own codes stand unless the re-enable fails.
  const int saved_errno = errno;
  const int32_t saved_last = os_GetLastError();
  if (rts_ReenableLoggers(server) == -1) return -1;
  errno = saved_errno;
  os_SetLastError(saved_last);
  return rc;
}

int rts_CountWithCapture(const char* server, const char* request, const char* file) {
  char reply[kRtsListReply + 1];
  const int rc = rts_CallForText(server, request, reply, kRtsListReply);
  if (rc != -1) return rc;
  return rts_CountCaptureRecords(server, file);
}

void rts_ReadRange(const char* field, char* prefix, uint16_t* count) {
  prefix[0] = prefix[1] = '\0';
  *count = 0;
  if (field == nullptr || field[0] == '\0') return;
  const char* colon = std::strchr(field, ':');
  if (colon == nullptr) return;
  // "AB:32" gives before = 2, the prefix AB and the count 32.
  const size_t before = static_cast<size_t>(colon - field);
  std::memcpy(prefix, field, before < 2 ? before : 2);
  *count = static_cast<uint16_t>(rts_FieldNumber(colon + 1));
}
