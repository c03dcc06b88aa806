#include "runtime_client/rts_loggers.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "database/capture_file.h"
#include "database/process_util.h"
#include "database/registry_access.h"
#include "database/server_names.h"
#include "platform/os_error.h"
#include "platform/os_question.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_reply.h"
#include "runtime_client/rts_request.h"

namespace {

constexpr size_t kShortRequest = 134;    // RL, YL, ML, XL, NL, TL
constexpr size_t kCommandRequest = 136;  // CL
constexpr size_t kUserRequest = 166;     // DL, EL
constexpr size_t kNameMax = 24;
constexpr size_t kTypeNameMax = 8;
constexpr size_t kTextCut = 30;
constexpr const char* kSwitchKey = "SOFTWARE\\Quenvald\\Vantorix";

// The guard's loggers, kept from the disable to the re-enable.
std::vector<LoggerTableRecord> g_list;
// Number of leading entries of g_list that the re-enable looks at; 0 makes it do nothing. Inactive
// loggers may be among them and are skipped there.
int g_count = 0;

// Owns the text rts_FormatLoggerPath returns, so that pointer holds only until the next successful
// call.
std::string g_logger_path;



int send_two(const char* server, const char* command, const char* first, const char* second) {
  if (!rts_IsSafeArgument(first) || !rts_IsSafeArgument(second))
    return os_Fail(oserr::kInvalidParameter);
  return rts_CallForResult(server, std::string(command) + "," + first + "," + second, kShortRequest);
}

// The user name is checked like the logger name, since a comma in either would shift the request's
// fields.
int send_with_user(const char* server, const char* command, const char* name) {
  const std::string user = rts_UserName();
  if (!rts_IsSafeArgument(name) || !rts_IsSafeArgument(user.c_str()))
    return os_Fail(oserr::kInvalidParameter);
  return rts_CallForResult(server, std::string(command) + "," + name + "," + user, kUserRequest);
}

// True for a name with a path separator or "..", which could lead a path built from it out of its
// directory.
bool leaves_directory(const char* name) {
  return std::strpbrk(name, "/\\") != nullptr || std::strstr(name, "..") != nullptr;
}

// Sized to the maximum once, on first use, and not resized afterwards, so the guard can pass
// data() to a table read of up to kRtsReconfigureListMax records.
std::vector<LoggerTableRecord>& list() {
  if (g_list.empty()) g_list.resize(kRtsReconfigureListMax);
  return g_list;
}

}  // namespace

int rts_CommandLogger(const char* server, int code, const char* name) {
  // A null name becomes "" because it cannot be appended to a string; the name itself is checked
  // only after the code, and before anything is sent.
  std::string request = std::string("CL,") + (name != nullptr ? name : "");
  if (code >= 256) {
    request += "," + std::to_string(code);
  } else if (code == 'F' || code == 'f' || code == 'S' || code == 's') {
    request += ",";
    // Clearing bit 0x20 makes the letter upper case: 'f' (0x66) becomes 'F' (0x46).
    request += static_cast<char>(code & ~0x20);
  } else {
    errno = 0;
    return -1;
  }
  if (!rts_IsSafeArgument(name)) return os_Fail(oserr::kInvalidParameter);
  return rts_CallForResult(server, request, kCommandRequest);
}

int rts_DisableLogger(const char* server, const char* name) {
  return send_with_user(server, "DL", name);
}

int rts_EnableLogger(const char* server, const char* name) {
  return send_with_user(server, "EL", name);
}

int rts_SendRL(const char* server, const char* name) {
  return rts_CallNamed(server, "RL", name, kShortRequest);
}

int rts_SendYL(const char* server, const char* first, const char* second) {
  return send_two(server, "YL", first, second);
}

int rts_SendML(const char* server, const char* first, const char* second) {
  return send_two(server, "ML", first, second);
}

int rts_SendXL(const char* server, const char* first, const char* second) {
  return send_two(server, "XL", first, second);
}

int rts_GetLoggerName(const char* server, int number, char* name) {
  if (name != nullptr) name[0] = '\0';
  // A longer name than the 24 characters kept, or a failure's text, fits.
  char reply[kRtsResultReply + 1];
  uint32_t received = 0;
  const int rc =
      rts_CallForText(server, "NL," + std::to_string(number), reply, kRtsResultReply, &received);
  if (rc == 1 && name != nullptr && received > 2) rts_CopyField(name, kNameMax + 1, reply + 2);
  return rc;
}

int rts_GetLoggerTable(const char* server, const char* selector, LoggerTableRecord* records) {
  if (records == nullptr) return os_Fail(oserr::kInvalidParameter);
  int stored = 0;
  return rts_CallList(server, "TL", selector, kShortRequest, 5, 7, [&](char** f, int n) {
    LoggerTableRecord& r = records[stored++];
    std::memset(&r, 0, sizeof r);
    rts_CopyField(r.name, sizeof r.name, f[0]);
    r.active = static_cast<uint8_t>(rts_FieldNumber(f[1]));
    r.number2 = static_cast<uint8_t>(rts_FieldNumber(f[2]));
    r.number3 = static_cast<uint8_t>(rts_FieldNumber(f[3]));
    r.number4 = static_cast<int32_t>(rts_FieldNumber(f[4]));
    // The sixth field is cut to 30 characters; a non-empty seventh replaces it with the longer
    // text.
    if (n >= 6 && f[5][0] != '\0') rts_CopyField(r.text, kTextCut + 1, f[5]);
    if (n >= 7 && f[6][0] != '\0') rts_CopyField(r.text, sizeof r.text, f[6]);
  });
}

int rts_CountLoggers(const char* server) {
  char reply[kRtsResultReply + 1];
  const int rc = rts_CallForText(server, std::string("QL"), reply, kRtsResultReply);
  if (rc != -1) return rc;
  return rts_CountCaptureRecords(server, "LOGCAP.TXT");
}

int rts_ParseLoggerRecord(LoggerListRecord* record, char** fields, const int*, int nfields) {
  const char* name = nfields >= 1 && fields[0] != nullptr ? fields[0] : "";
  rts_CopyField(record->type_name, kTypeNameMax + 1, name);
  // Measured on the field and not on the copy, which is already cut and could not show that the
  // name was too long.
  const int length = static_cast<int>(std::strlen(name));
  if (length == 0) {
    cap_FormatParseError(1, "no logger name specified", 0, 0);
    return -2;
  }
  if (length > static_cast<int>(kTypeNameMax)) {
    cap_FormatParseError(1, "logger type name too long", 0, length);
    return -2;
  }
  // The same test that rts_FormatLoggerPath applies before it puts a type name into a path.
  if (leaves_directory(name)) {
    cap_FormatParseError(1, "invalid logger type name", 0, length);
    return -2;
  }
  util_LowerN(record->type_name, kTypeNameMax);
  return 1;
}

const char* rts_FormatLoggerPath(const char* type_name, int number) {
  if (type_name == nullptr || *type_name == '\0' || leaves_directory(type_name) ||
      !rts_IsSafeArgument(type_name)) {
    os_SetError(oserr::kInvalidName);
    return nullptr;
  }
  // Type name "abc" with number 2 gives "LOGGERS\abc_2".
  g_logger_path = std::string("LOGGERS\\") + type_name + "_" + std::to_string(number);
  return g_logger_path.c_str();
}

int rts_IsReconfigureLoggersOn(const char* server) {
  HKEY root = HKEY_LOCAL_MACHINE;
  bool remote = false;
  // Only another machine given by name has its registry opened remotely; otherwise the local
  // registry is read. A failed connection counts as the switch being off.
  if (net_IsLocalServer(server) == 0 && net_ClassifyServer(server) == kServerLocalOrName) {
    const std::string given(server);
    // rfind with position 0 tests the start of the string only, so "HOST" becomes "\\HOST" and
    // "\\HOST" stays as it is.
    const std::string machine = given.rfind("\\\\", 0) == 0 ? given : "\\\\" + given;
    if (os_RegConnectRegistry(machine.c_str(), HKEY_LOCAL_MACHINE, &root) != 0) return 0;
    remote = true;
  }
  char value[4] = {};
  uint32_t size = sizeof value;
  uint32_t type = 0;
  const int32_t rc =
      reg_AccessValue(root, kSwitchKey, KEY_QUERY_VALUE, "ReconfigureLoggers", &type, value, &size);
  // Closed before the result is judged, so that each return below leaves no remote key open. The
  // predefined local root is not closed.
  if (remote) os_RegCloseKey(root);
  if (rc != 0 || size < 2) return 0;
  return std::toupper(static_cast<unsigned char>(value[0])) == 'O' &&
                 std::toupper(static_cast<unsigned char>(value[1])) == 'N'
             ? 1
             : 0;
}

// Returns 0 when the command may go ahead, which includes the switch being off, no logger being
// active and the user declining. With the switch off g_count is not touched, so loggers left from
// an earlier failure stay listed.
int rts_DisableLoggersForReconfigure(const char* server) {
  if (rts_IsReconfigureLoggersOn(server) == 0) return 0;
  std::vector<LoggerTableRecord>& loggers = list();
  const int n = rts_CountLoggers(server);
  g_count = 0;
  // A count above the maximum would overrun the list. No loggers at all is a failure too, and
  // g_count is already 0, so nothing is left to enable.
  if (n <= 0 || n > kRtsReconfigureListMax) return -1;
  const int got = rts_GetLoggerTable(server, ("*," + std::to_string(n)).c_str(), loggers.data());
  if (got < 0) return -1;
  g_count = got;
  bool any_active = false;
  for (int i = 0; i < got; ++i) any_active = any_active || loggers[static_cast<size_t>(i)].active;
  if (!any_active) return 0;
  if (os_AskYesNo(kRtsReconfigureCaption, kRtsReconfigureQuestion) == 0) {
    // After a "no" the command runs with the loggers active, and the zero count keeps the
    // re-enable from sending anything.
    g_count = 0;
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    if (!loggers[static_cast<size_t>(i)].active) continue;
    if (rts_DisableLogger(server, loggers[static_cast<size_t>(i)].name) != -1) continue;
    // Those disabled so far are enabled again; only a failed one stays
    // listed for a later re-enable.
    OsErrorKeeper keep;
    // Failed entries are moved to the front in place; kept never exceeds j, so no unread entry is
    // overwritten. If loggers 0 and 1 were disabled, 2 failed, and only 1 cannot be enabled again,
    // entry 1 moves to slot 0 and the count is 1.
    int kept = 0;
    for (int j = 0; j < i; ++j) {
      const LoggerTableRecord& r = loggers[static_cast<size_t>(j)];
      if (r.active && rts_EnableLogger(server, r.name) == -1)
        loggers[static_cast<size_t>(kept++)] = r;
    }
    g_count = kept;
    return -1;
  }
  return 0;
}

// Goes on after a failure, so each active logger listed gets its attempt. Those enabled drop off
// the list, and after full success a second call does nothing.
int rts_ReenableLoggers(const char* server) {
  if (g_count == 0) return 0;
  std::vector<LoggerTableRecord>& loggers = list();
  int kept = 0;
  int rc = 0;
  int32_t code = 0;
  for (int i = 0; i < g_count; ++i) {
    const LoggerTableRecord& r = loggers[static_cast<size_t>(i)];
    if (!r.active) continue;
    if (rts_EnableLogger(server, r.name) == -1) {
      // The first failure's code is saved because later calls may change errno; it is set again
      // once the loop is done.
      if (rc == 0) code = errno;
      rc = -1;
      loggers[static_cast<size_t>(kept++)] = r;
    }
  }
  g_count = kept;
  if (rc != 0) os_SetError(code);
  return rc;
}

int rts_TestReconfigureCount() { return g_count; }
