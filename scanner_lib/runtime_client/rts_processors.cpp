#include "runtime_client/rts_processors.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os_error.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_listing.h"
#include "runtime_client/rts_reply.h"
#include "runtime_client/rts_request.h"

namespace {

// The bound includes the NUL, so "DP," leaves 60 characters for the name.
constexpr size_t kRequest = 64;
constexpr size_t kTextCut = 30;
constexpr int kCaptureFields = 5;


void fill_from_reply(ProcessorListRecord* r, char** f) {
  // Clears the whole record first, so members that the reply does not supply are 0.
  std::memset(r, 0, sizeof *r);
  rts_CopyField(r->name, sizeof r->name, f[0]);
  rts_CopyField(r->print_name, sizeof r->print_name, f[1]);
  rts_ReadRange(f[2], r->prefix, &r->channel_count);
  r->run = static_cast<uint8_t>(rts_FieldNumber(f[3]));
  // The name is tested before the type letter is used, so a processor called "MODB1" is Modbus
  // even when its type field says "A". Otherwise only a capital 'A' means analog.
  if (f[4][0] == '\0' || strncasecmp(f[0], "modb", 4) == 0)
    r->type = kProcTypeModbus;
  else
    r->type = f[4][0] == 'A' ? kProcTypeAnalog : kProcTypeDigital;
}

// The records of DATPROC.TXT the selector asks for.
int from_capture_file(const char* server, const char* selector, ProcessorListRecord* records) {
  RtsCaptureListing<ProcessorListRecord> listing{"DATPROC.TXT", kCaptureFields, 2,
                                                 cap_ParseProcessorRecordIndexed};
  return listing.Read(server, selector, records);
}

}  // namespace

int rts_CommandProcessor(const char* server, int code, const char* name) {
  return rts_CommandObject(server, "CP", code, name, "CIRT", "CT");
}

int rts_DisableProcessor(const char* server, const char* name) {
  // Clears what an earlier call left behind, so a caller does not mistake an old error for one of
  // this call.
  errno = 0;
  return rts_CallNamed(server, "DP", name, kRequest);
}

int rts_EnableProcessor(const char* server, const char* name) {
  errno = 0;
  return rts_CallNamed(server, "EP", name, kRequest);
}

int rts_CountProcessors(const char* server) {
  return rts_CountWithCapture(server, "QP,", "DATPROC.TXT");
}

int rts_GetProcessors(const char* server, const char* selector, ProcessorListRecord* records) {
  if (records == nullptr) return os_Fail(oserr::kInvalidParameter);
  bool call_failed = false;
  int stored = 0;
  const int rc = rts_CallList(
      server, "IP", selector, kRequest, kRtsProcessorReplyFields, kRtsProcessorReplyFields,
      [&](char** f, int) { fill_from_reply(&records[stored++], f); }, &call_failed);
  return call_failed ? from_capture_file(server, selector, records) : rc;
}

int rts_GetProcessorTable(const char* server, const char* selector,
                          ProcessorTableRecord* records) {
  if (records == nullptr) return os_Fail(oserr::kInvalidParameter);
  int stored = 0;
  return rts_CallList(server, "TP", selector, kRequest, 2, 4, [&](char** f, int n) {
    ProcessorTableRecord& r = records[stored++];
    std::memset(&r, 0, sizeof r);
    r.number1 = static_cast<uint8_t>(rts_FieldNumber(f[0]));
    r.number2 = static_cast<uint8_t>(rts_FieldNumber(f[1]));
    // The third field is cut to 30 characters; a fourth that is not empty then replaces it with up
    // to 254. Both are optional, hence the tests of n.
    if (n >= 3 && f[2][0] != '\0') rts_CopyField(r.text, kTextCut + 1, f[2]);
    if (n >= 4 && f[3][0] != '\0') rts_CopyField(r.text, sizeof r.text, f[3]);
  });
}
