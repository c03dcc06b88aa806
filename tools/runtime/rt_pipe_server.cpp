/*
 * Serves runtime requests over two transports, a named pipe with connected clients and a mailslot
 * whose replies go out in pieces. The caller's loop waits on Handles for at most NextDue
 * milliseconds and then calls Serve, which accepts, reads, answers and sends replies that have
 * come due. Both transports put their bytes through Answer, which parses the request, applies a
 * matching fault or asks the model, and returns a Pending. A Pending with a due time is kept with
 * its client until a later pass; the others are sent at once.
 */
#include "runtime/rt_pipe_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_pipe.h"
#include "runtime/rt_events.h"
#include "runtime/rt_pipe_request.h"
#include "runtime_client/rts_chunked.h"

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\vantorix";
constexpr uint32_t kRequestMax = 65536;
// How long a client may take to read a reply or acknowledge a piece.
constexpr uint32_t kClientBoundMs = 2000;

// Setting the handle to -1 lets Stop run again, as from the destructor, without closing it twice.
void close_handle(int* fd) {
  if (*fd >= 0) os_CloseHandle(*fd);
  *fd = -1;
}

std::string line_of(const std::string& shown, const std::string& outcome) {
  return "pipe: " + shown + " -> " + outcome;
}

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

RtPipeServer::~RtPipeServer() { Stop(); }

bool RtPipeServer::Start(std::string* error) {
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  server_ = os_CreatePipeServer(kPipeName, sa);
  if (server_ < 0) {
    *error = "cannot create the pipe \\\\.\\pipe\\vantorix: error " + rt_CodeText(errno);
    return false;
  }
  const std::string request = rts_MailslotName(kRtsRequestMailslot);
  // The 8 extra bytes hold the process and thread ids that follow the request; ServeChunked reads
  // with a buffer of the same size.
  request_slot_ = os_CreateMailslot(request.c_str(), kRtsMaxChunkedRequest + 8, 0, sa);
  const std::string ack = rts_MailslotName(kRtsAckMailslot);
  if (request_slot_ >= 0) ack_slot_ = os_CreateMailslot(ack.c_str(), 1, kClientBoundMs, sa);
  if (request_slot_ < 0 || ack_slot_ < 0) {
    *error = "cannot create the mailslots " + std::string(kRtsRequestMailslot) + " and " +
             kRtsAckMailslot + ": error " + rt_CodeText(errno);
    // The error text is complete before Stop runs, since closing handles may change errno. Stop
    // also closes the pipe and whichever mailslot was created.
    Stop();
    return false;
  }
  return true;
}

// Replies still waiting for their due time are dropped with their clients.
void RtPipeServer::Stop() {
  for (Client& c : clients_) close_handle(&c.fd);
  clients_.clear();
  chunked_.clear();
  close_handle(&server_);
  close_handle(&request_slot_);
  close_handle(&ack_slot_);
}

// A client waiting for a delayed reply is left out: Serve does not read from it until that is
// sent, so its input would wake the caller for nothing.
std::vector<int> RtPipeServer::Handles() const {
  std::vector<int> fds;
  if (server_ >= 0) fds.push_back(server_);
  if (request_slot_ >= 0) fds.push_back(request_slot_);
  for (const Client& c : clients_)
    if (!c.waiting) fds.push_back(c.fd);
  return fds;
}

// Gives -1 when nothing is delayed and 0 when a reply is overdue. With now at 1000 and replies due
// at 1250 and 1100, the result is 100.
int64_t RtPipeServer::NextDue(int64_t now_ms) const {
  int64_t next = -1;
  auto consider = [&](const Pending& p) {
    if (!p.due_set) return;
    const int64_t left = p.due_ms > now_ms ? p.due_ms - now_ms : 0;
    if (next < 0 || left < next) next = left;
  };
  for (const Client& c : clients_)
    if (c.waiting) consider(c.pending);
  for (const ChunkedClient& c : chunked_) consider(c.pending);
  return next;
}

void RtPipeServer::SetFault(const RtPipeFault& fault) {
  // A fault with a known prefix is replaced in place. The order matters, as Answer takes the first
  // fault that matches.
  for (RtPipeFault& f : faults_) {
    if (f.prefix == fault.prefix) {
      f = fault;
      return;
    }
  }
  faults_.push_back(fault);
}

void RtPipeServer::ClearFaults() { faults_.clear(); }

// Malformed requests are answered before the faults are tried, so a fault applies just to requests
// that parse.
RtPipeServer::Pending RtPipeServer::Answer(const void* bytes, size_t length, int64_t now_ms) {
  Pending p;
  RtPipeRequest request;
  std::string why;
  if (rt_ParsePipeRequest(bytes, length, &request, &why) != 0) {
    p.shown = "a malformed request (" + why + ")";
    p.reply = "-1,87";
    return p;
  }
  p.shown = rt_ShowPipeRequest(request);
  // Faults are matched on the raw text up to its first NUL; strnlen keeps the search inside the
  // message.
  const std::string text(static_cast<const char*>(bytes),
                         strnlen(static_cast<const char*>(bytes), length));
  for (const RtPipeFault& f : faults_) {
    if (text.rfind(f.prefix, 0) != 0) continue;
    switch (f.action) {
      case RtFaultAction::kError:
        p.reply = "-1," + std::to_string(f.code) + (f.text.empty() ? "" : "," + f.text);
        return p;
      case RtFaultAction::kDelay:
        // The request is carried out now and only its reply waits, so changes to the model take
        // effect before the client hears of them.
        p.reply = rt_AnswerPipeRequest(model_, request);
        p.due_set = true;
        p.due_ms = now_ms + f.delay_ms;
        return p;
      case RtFaultAction::kClose: p.close = true; return p;
      // The reply stays empty, and an empty message is sent.
      case RtFaultAction::kEmpty: return p;
      case RtFaultAction::kOversize:
        p.reply = "0,";
        p.reply.resize(kRtOversizeReply, 'x');
        return p;
    }
  }
  p.reply = rt_AnswerPipeRequest(model_, request);
  return p;
}

void RtPipeServer::Reply(Client& c, const std::function<void(const std::string&)>& say) {
  c.waiting = false;
  // The reply is taken out and the client's state reset first, so a client that stays connected is
  // ready for its next request.
  Pending p = std::move(c.pending);
  c.pending = Pending{};
  if (p.close) {
    say(line_of(p.shown, "the connection closed"));
    close_handle(&c.fd);
    return;
  }
  if (os_WritePipeMessage(c.fd, p.reply.data(), static_cast<uint32_t>(p.reply.size()),
                          kClientBoundMs) != 0) {
    say(line_of(p.shown, "cannot reply: error " + rt_CodeText(errno)));
    // The client stays in the list with fd -1 until Serve removes it; erasing it here would upset
    // Serve's loop over clients_.
    close_handle(&c.fd);
    return;
  }
  say(line_of(p.shown, rt_ShowPipeReply(p.reply)));
}

void RtPipeServer::Serve(int64_t now_ms, const std::function<void(const std::string&)>& say) {
  if (server_ >= 0) {
    // With a wait of 0 this takes the clients that are already there and then goes on.
    for (;;) {
      const int fd = os_AcceptPipeClient(server_, 0);
      if (fd < 0) break;
      Client c;
      c.fd = fd;
      clients_.push_back(std::move(c));
    }
  }
  std::vector<char> buf(kRequestMax);
  // Reads at most one request per client in a pass, so a busy client cannot hold up the others.
  for (Client& c : clients_) {
    if (c.fd < 0) continue;
    if (c.waiting) {
      if (c.pending.due_ms <= now_ms) Reply(c, say);
      continue;
    }
    uint32_t n = 0;
    if (os_ReadPipeMessage(c.fd, buf.data(), kRequestMax, &n, 0) != 0) {
      // A request larger than the buffer gets an error reply and is not parsed. A timeout just
      // means that nothing has arrived yet.
      if (errno == oserr::kMoreData) {
        c.pending.shown = "a request of more than " + std::to_string(kRequestMax) + " bytes";
        c.pending.reply = "-1," + std::to_string(oserr::kBufferOverflow);
        Reply(c, say);
      } else if (errno != oserr::kTimeout) {
        close_handle(&c.fd);  // the client has gone
      }
      continue;
    }
    c.pending = Answer(buf.data(), n, now_ms);
    c.waiting = c.pending.due_set;
    if (!c.waiting) Reply(c, say);
  }
  std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
  ServeChunked(now_ms, say);
}

void RtPipeServer::ReplyChunked(const ChunkedClient& c,
                                const std::function<void(const std::string&)>& say) {
  // There is no connection to close on this transport, so the fault shows as silence.
  if (c.pending.close) {
    say(line_of(c.pending.shown, "no reply"));
    return;
  }
  const int out = os_OpenMailslot(rts_MailslotName(c.mailslot.c_str()).c_str());
  uint32_t sent = 0;
  if (out < 0 || rts_WriteChunkedReply(out, ack_slot_, c.pending.reply.data(),
                                       static_cast<uint32_t>(c.pending.reply.size()), &sent) == 0) {
    // Saved before os_CloseHandle, which may overwrite errno.
    const int32_t code = errno;
    if (out >= 0) os_CloseHandle(out);
    say(line_of(c.pending.shown,
                "cannot reply on the mailslot " + c.mailslot + ": error " + rt_CodeText(code)));
    return;
  }
  say(line_of(c.pending.shown, rt_ShowPipeReply(c.pending.reply)));
}

void RtPipeServer::ServeChunked(int64_t now_ms,
                                const std::function<void(const std::string&)>& say) {
  // Delayed replies go out before new requests are read. Clearing due_set marks the entry for the
  // erase below, since chunked_ holds just entries that have it set.
  for (ChunkedClient& c : chunked_)
    if (c.pending.due_ms <= now_ms) {
      ReplyChunked(c, say);
      c.pending.due_set = false;
    }
  std::erase_if(chunked_, [](const ChunkedClient& c) { return !c.pending.due_set; });
  if (request_slot_ < 0) return;
  std::vector<uint8_t> buf(kRtsMaxChunkedRequest + 8);
  for (;;) {
    uint32_t n = 0;
    if (os_ReadMailslot(request_slot_, buf.data(), static_cast<uint32_t>(buf.size()), &n, -1) != 0)
      break;
    // The last 8 bytes are two 32-bit ids, low byte first; what comes before them is the request.
    if (n < 8) {
      say("pipe: a request on " + std::string(kRtsRequestMailslot) +
          " without its process and thread ids");
      continue;
    }
    // Two ids of up to 8 hex digits, the backslash and the NUL need 18 characters. Ids 0x1A2B and
    // 0x3C give "1A2B\3C", the name of the client's reply mailslot.
    char name[24];
    std::snprintf(name, sizeof name, "%X\\%X", load_le32(buf.data() + n - 8),
                  load_le32(buf.data() + n - 4));
    ChunkedClient c;
    c.mailslot = name;
    c.pending = Answer(buf.data(), n - 8, now_ms);
    if (c.pending.due_set) {
      chunked_.push_back(std::move(c));
    } else {
      ReplyChunked(c, say);
    }
  }
}
