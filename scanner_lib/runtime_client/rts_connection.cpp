/*
 * Runs request and reply exchanges over a shared table of server connections, one thread at a time
 * on each. rts_Call checks its arguments, maps the server to a table name, acquires that slot with
 * its lock held, clears a stray reply, exchanges, and releases the lock before it reads the
 * reply's leading number. The table lock covers the array and the names, while a slot's lock
 * covers its handle; no thread waits for a slot while it holds the table lock. A failed exchange
 * closes the handle but keeps the name, so the next acquire reopens the same slot.
 */
#include "runtime_client/rts_connection.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config/xml_document.h"
#include "database/debug_output.h"
#include "database/platform_info.h"
#include "database/process_util.h"
#include "database/server_names.h"
#include "platform/os_debugger.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_pipe.h"
#include "platform/os_process.h"
#include "runtime_client/rts_chunked.h"
#include "runtime_client/rts_reply.h"

struct ServerConnection {
  // Set under the table lock and then left alone until rts_TestForgetConnections, which is why a
  // thread holding the slot can read it without the table lock.
  std::string name;  // empty: a free slot; kept after the connection closes
  std::atomic<ConnectionState> state{kConnectionClosed};  // read unlocked by the tests
  int handle = -1;
  // Recursive, so a thread that holds a connection can still use rts_Call on the same server
  // without blocking itself. Each acquire needs its own release, made by the same thread.
  std::recursive_mutex lock;  // held by the thread exchanging on this slot
};

namespace {

constexpr const char* kLocalName = ".";
constexpr int kClientVersion = 12;

std::mutex g_table_lock;
std::atomic<void (*)(const char*)> g_slot_wait_hook{nullptr};
ServerConnection* g_slots = nullptr;  // made once, never freed
int g_slot_count = 0;

bool is_9x() { return os_GetPlatformId() == kPlatformWin9x; }

bool is_local_name(const std::string& name) { return net_IsLocalServer(name.c_str()) != 0; }

// The name of the server's connection: this machine in any spelling is ".".
std::string connection_name(const char* server) {
  if (server == nullptr || *server == '\0' || net_IsLocalServer(server) != 0) return kLocalName;
  return server;
}

// The caller holds the slot's lock. A slot that was never opened has handle -1 and passes through
// unchanged, and the error keeper lets callers close after a failure without losing its code.
void close_slot(ServerConnection* c) {
  if (c->handle >= 0) {
    OsErrorKeeper keep;
    os_CloseHandle(c->handle);
  }
  c->handle = -1;
  c->state = kConnectionClosed;
}

// The slot taken for the name, or a free one named now; NULL with errno.
ServerConnection* find_slot(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  ServerConnection* free_slot = nullptr;
  // The scan goes on past a free slot to the end of the table, so a name stored further on is not
  // given a second slot.
  for (int i = 0; i < g_slot_count; ++i) {
    ServerConnection& s = g_slots[i];
    if (s.name.empty()) {
      if (free_slot == nullptr) free_slot = &s;
      continue;
    }
    // Case is ignored: SRV1 and srv1 share one slot, which keeps the spelling that came first.
    if (strcasecmp(s.name.c_str(), name.c_str()) == 0) return &s;
  }
  // Closed connections keep their names, so the table fills by distinct names used, not by open
  // handles: with 100 slots, the 101st name is refused.
  if (free_slot == nullptr) {
    os_SetError(kRtsTableFull);
    return nullptr;
  }
  free_slot->name = name;
  return free_slot;
}

char command_letter(const void* request, uint32_t length, uint32_t index) {
  if (request == nullptr || length <= index) return '?';
  const char c = static_cast<const char*>(request)[index];
  // Bytes outside printable ASCII become '?', so a binary request cannot put control characters
  // into the trace line. A one-byte request "Q" is shown as "Q?".
  return c >= 0x20 && c < 0x7F ? c : '?';
}

// The exchange's trace line into the process's debug output, with the
// request's two command letters.
void trace(const std::string& name, const std::string& what, const void* request, uint32_t length) {
  OsErrorKeeper keep;
  // For the local server, a request starting "QE" that fails with 5 gives "<<. Error 5 to QE".
  const std::string line = "<<" + name + " " + what + " to " + command_letter(request, length, 0) +
                           command_letter(request, length, 1) + "\r\n";
  debug_Write(line.c_str());
}

// A message already waiting before a request answers none of ours: taken
// for the reply, it would put every later exchange one reply behind. The
// connection is opened afresh instead; false when it cannot be.
bool drop_stray_reply(ServerConnection* c, const std::string& name, const void* request,
                      uint32_t length) {
  // Here the handle leads to the server's request mailslot and the reply comes on a mailslot made
  // for each exchange, so no old reply can wait on it.
  if (is_9x() && is_local_name(c->name)) return true;
  if (os_PipeHasMessage(c->handle) == 0) return true;
  trace(name, "Unexpected reply, reconnecting", request, length);
  // Opening closes the old handle first, and the waiting message goes with it.
  return rts_OpenPipe(c) != 0;
}

}  // namespace

int rts_InitConnections(int slots) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  // The first successful call fixes the size; later calls return 1 and ignore their count. The
  // array must not move, because pointers to its slots are used after the table lock is released.
  if (g_slots != nullptr) return 1;
  if (slots <= 0) return 0;
  g_slots = new (std::nothrow) ServerConnection[static_cast<size_t>(slots)];
  if (g_slots == nullptr) {
    os_SetError(oserr::kNotEnoughMemory);
    return 0;
  }
  g_slot_count = slots;
  return 1;
}

ServerConnection* rts_AcquireConnection(const char* server) {
  const char* given = server != nullptr ? server : "";
  // The bounded length reads at most 1284 characters, even of an unterminated name: 1283 pass and
  // 1284 are refused.
  if (strnlen(given, kRtsMaxServerName) >= kRtsMaxServerName) {
    os_SetError(oserr::kInvalidName);
    return nullptr;
  }
  if (rts_InitConnections(kRtsConnectionSlots) == 0) return nullptr;
  // A URL server is never reached through a pipe: no slot is named for it.
  if (net_ClassifyServer(given) != kServerLocalOrName) {
    os_SetError(kRtsNotReachable);
    return nullptr;
  }
  ServerConnection* slot = find_slot(given);
  if (slot == nullptr) return nullptr;
  // The table lock is not held here: a thread waiting for a busy server
  // never holds up calls to another one.
  if (!slot->lock.try_lock()) {
    if (auto hook = g_slot_wait_hook.load()) hook(slot->name.c_str());
    slot->lock.lock();
  }
  // The state is tested only once the lock is held, since the thread that had the slot may have
  // closed it after a failed exchange.
  if (slot->state != kConnectionOpen) rts_OpenPipe(slot);
  if (slot->state == kConnectionOpen) return slot;
  // A failed open must give the lock back here, because the caller gets NULL and has nothing to
  // release. The name stays in its slot for the next attempt.
  slot->lock.unlock();
  return nullptr;
}

void rts_ReleaseConnection(ServerConnection* connection) {
  if (connection != nullptr) connection->lock.unlock();
}

// The caller holds the slot's lock. Any old handle is closed first, and the state becomes open
// only after the last step that can fail, so an open state implies a usable handle.
int rts_OpenPipe(ServerConnection* c) {
  const std::string open_trace = ">>" + c->name + " Opening pipe connection\r\n";
  os_OutputDebugString(open_trace.c_str());
  close_slot(c);
  if (is_9x() && is_local_name(c->name)) {
    c->handle = os_OpenMailslot(rts_MailslotName(kRtsRequestMailslot).c_str());
    if (c->handle < 0) return 0;
  } else {
    const std::string pipe = "\\\\" + c->name + "\\pipe\\vantorix";
    c->handle = os_OpenPipe(pipe.c_str());
    if (c->handle < 0) return 0;
    // The exchange relies on message boundaries to know where a reply ends, so a pipe that cannot
    // be switched is closed instead of being used as a byte stream.
    if (os_SetPipeMessageMode(c->handle) != 0) {
      close_slot(c);
      return 0;
    }
  }
  c->state = kConnectionOpen;
  return 1;
}

int rts_Transact(ServerConnection* c, const void* request, uint32_t length, void* reply,
                 uint32_t* reply_length) {
  // The length is both input and output: the buffer size must be saved before the zero that
  // failures report overwrites it.
  const uint32_t size = *reply_length;
  *reply_length = 0;
  if (!is_9x() || !is_local_name(c->name)) {
    if (os_TransactPipe(c->handle, request, length, reply, size, reply_length) != 0) return 0;
    return 1;
  }
  if (length > kRtsMaxChunkedRequest) {
    os_SetError(oserr::kBufferOverflow);
    return 0;
  }
  const uint32_t pid = os_GetCurrentProcessId();
  const uint32_t tid = os_GetCurrentThreadId();
  // The two ids follow the request directly: for a 3-byte request the process id fills bytes 3 to
  // 6 and the thread id bytes 7 to 10, 11 bytes in all.
  std::vector<uint8_t> message(length + 8);
  if (length != 0) std::memcpy(message.data(), request, length);
  for (int i = 0; i < 4; ++i) {
    message[length + i] = static_cast<uint8_t>(pid >> (8 * i));
    message[length + 4 + i] = static_cast<uint8_t>(tid >> (8 * i));
  }
  char name[40];
  // Process 0x1A2B with thread 0x3C gives 1A2B\3C. Two 32-bit values need at most 18 characters
  // with the separator and the terminator.
  std::snprintf(name, sizeof name, "%X\\%X", pid, tid);
  // The reply mailslot must exist before the request is written, or the server could answer to a
  // name that is not there yet.
  const int slot = os_CreateMailslot(rts_MailslotName(name).c_str(), kRtsReplyMailslotMax,
                                     kOsMailslotWaitForever, os_GetSecurityAttributes());
  if (slot < 0) return 0;
  if (os_WriteMailslot(c->handle, message.data(), static_cast<uint32_t>(message.size())) < 0) {
    OsErrorKeeper keep;
    os_CloseHandle(slot);
    return 0;
  }
  return rts_ReadChunkedReply(slot, reply, size, reply_length);
}

int rts_TransactOrClose(ServerConnection* c, const void* request, uint32_t length, void* reply,
                        uint32_t* reply_length) {
  if (c == nullptr || c->state != kConnectionOpen) {
    *reply_length = 0;
    os_SetError(oserr::kInvalidHandle);
    return 0;
  }
  const int rc = rts_Transact(c, request, length, reply, reply_length);
  // A failed exchange may leave its reply still on the way; closing the handle keeps the next
  // request from taking that reply as its own.
  if (rc == 0) close_slot(c);
  return rc;
}

int rts_Call(const char* server, const void* request, uint32_t length, void* reply,
             uint32_t* reply_length) {
  // What the exchange does on its way (opening, waiting for the pieces of a
  // mailslot reply) is not the caller's: a success leaves errno as it was.
  const int caller_errno = errno;
  if (reply_length == nullptr || (request == nullptr && length != 0)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const char* given = server != nullptr ? server : "";
  if (strnlen(given, kRtsMaxServerName) >= kRtsMaxServerName) {
    os_SetError(oserr::kInvalidName);
    return -1;
  }
  const std::string name = connection_name(server);
  ServerConnection* c = rts_AcquireConnection(name.c_str());
  if (c == nullptr) {
    errno = os_GetLastError();
    return -1;
  }
  if (!drop_stray_reply(c, name, request, length)) {
    errno = os_GetLastError();
    rts_ReleaseConnection(c);
    return -1;
  }
  if (rts_TransactOrClose(c, request, length, reply, reply_length) == 0) {
    // The code is read straight after the failure, before the trace and the release run.
    const int32_t code = os_GetLastError();
    errno = code;
    trace(name, "Error " + std::to_string(code), request, length);
    rts_ReleaseConnection(c);
    return -1;
  }
  // The reply now lies in the caller's buffer, so the next thread can start its exchange while
  // this one parses.
  rts_ReleaseConnection(c);
  if (*reply_length == 0) {
    os_SetError(kRtsNoResult);
    trace(name, "No Result", request, length);
    return -1;
  }
  RtsReplyHead head;
  if (rts_ParseReplyHead(static_cast<const char*>(reply), *reply_length, &head) != 0) {
    os_SetError(kRtsInvalidReply);
    return -1;
  }
  // Only -1 marks a failure. A reply starting with -2 is returned as a result, with the last error
  // cleared, whereas "-1,84" returns -1 with code 84.
  if (head.result != -1) {
    os_SetLastError(0);
    errno = caller_errno;
    return head.result;
  }
  if (head.code == kRtsXmlError) {
    xml_SetErrorSource("");
    xml_SetErrorOperation("");
    xml_SetStatus(kRtsXmlError, head.text.c_str());
  }
  // Set after the XML calls, so that nothing they do can replace the code the caller sees.
  os_SetError(head.code);
  return -1;
}

int rts_CallText(const char* server, const char* request, void* reply, uint32_t* reply_length) {
  if (request == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  // The added byte is the terminating NUL: "QE," is sent as 4 bytes.
  return rts_Call(server, request, static_cast<uint32_t>(std::strlen(request) + 1), reply,
                  reply_length);
}

void rts_CloseAllConnections() {
  // Slots are collected first and locked one by one after the table lock is gone. Closing waits
  // for an exchange in progress on a slot, and meanwhile other threads can still look up names.
  std::vector<ServerConnection*> named;
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (int i = 0; i < g_slot_count; ++i)
      if (!g_slots[i].name.empty()) named.push_back(&g_slots[i]);
  }
  for (ServerConnection* c : named) {
    std::lock_guard<std::recursive_mutex> hold(c->lock);
    if (c->state != kConnectionClosed) close_slot(c);
  }
}

int rts_TestConnection(const char* server) {
  ServerConnection* c = rts_AcquireConnection(connection_name(server).c_str());
  if (c == nullptr) return 0;
  // The connection is released but not closed, so the next call to this server finds it open.
  rts_ReleaseConnection(c);
  return 1;
}

int rts_CloseConnection(const char*) { return 0; }

int rts_GetClientVersion() { return kClientVersion; }

int rts_IsUrlServer(const char* server) {
  if (net_IsLocalServer(server) != 0) return 0;
  return net_ClassifyServer(server) != kServerLocalOrName ? 1 : 0;
}

int rts_IsLocalPath(const char* path) {
  if (path == nullptr) return 1;
  const std::string p(path);
  if (p.size() < 2 || p[0] != '\\' || p[1] != '\\') return 1;
  // In \\SRV1\share the next backslash is at index 6, so the server part is the 4 characters from
  // index 2. \\SRV1 with nothing after it has no such backslash and counts as local.
  const size_t end = p.find('\\', 2);
  if (end == std::string::npos) return 1;
  return net_IsLocalServer(p.substr(2, end - 2).c_str());
}

ConnectionState rts_TestConnectionState(const char* server) {
  const std::string name = connection_name(server);
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (int i = 0; i < g_slot_count; ++i)
    if (!g_slots[i].name.empty() && strcasecmp(g_slots[i].name.c_str(), name.c_str()) == 0)
      return g_slots[i].state;
  // A name without a slot reads as closed; asking does not take a slot for it.
  return kConnectionClosed;
}

int rts_TestNamedSlots() {
  std::lock_guard<std::mutex> hold(g_table_lock);
  int n = 0;
  for (int i = 0; i < g_slot_count; ++i)
    if (!g_slots[i].name.empty()) ++n;
  return n;
}

void rts_TestForgetConnections() {
  // Handles are closed while the names still mark which slots to visit. No other thread may be
  // using a connection, because the names are then cleared without the slot locks.
  rts_CloseAllConnections();
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (int i = 0; i < g_slot_count; ++i) g_slots[i].name.clear();
}

void rts_TestSetSlotWaitHook(void (*hook)(const char* server)) { g_slot_wait_hook = hook; }
