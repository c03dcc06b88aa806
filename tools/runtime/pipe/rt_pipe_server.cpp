#include "runtime/pipe/rt_pipe_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_pipe.h"
#include "runtime/pipe/rt_pipe_request.h"
#include "runtime/rt_events.h"
#include "runtime/rt_system.h"
#include "runtime_client/rts_chunked.h"

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\vantorix";
constexpr uint32_t kRequestMax = 65536;
// How long a Windows 9x client may take to acknowledge a piece; the
// sending thread waits that long, the runtime not at all.
constexpr uint32_t kClientBoundMs = 2000;
// How often a reply that found no room is tried again.
constexpr int64_t kRetryMs = 10;
// After a failed accept (descriptors exhausted), the pipe rests this long.
constexpr int64_t kAcceptPauseMs = 1000;
// Replies waiting for the sending thread at most.
constexpr size_t kMaxChunkedWaiting = 64;
constexpr uint32_t kFrameHead = 4;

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

// What is wrong with the packet waiting on a connection, as a message of
// the pipe: "" when it is one (or when nothing can be told).
std::string frame_fault(int fd) {
  uint8_t head[kFrameHead] = {};
  const long n = rt_PeekPacket(fd, head, sizeof head);
  if (n <= 0) return "";
  const std::string form =
      "; a message is a 4-byte little-endian length and then that many bytes of the request";
  if (static_cast<unsigned long>(n) < kFrameHead)
    return "a message of " + std::to_string(n) + " bytes, too short for its length" + form;
  const uint64_t length = load_le32(head);
  if (length + kFrameHead != static_cast<uint64_t>(n))
    return "a message of " + std::to_string(n) + " bytes whose first 4 bytes give a length of " +
           std::to_string(length) + form;
  return "";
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
  request_slot_ = os_CreateMailslot(request.c_str(), kRtsMaxChunkedRequest + 8, 0, sa);
  const std::string ack = rts_MailslotName(kRtsAckMailslot);
  if (request_slot_ >= 0) ack_slot_ = os_CreateMailslot(ack.c_str(), 1, kClientBoundMs, sa);
  if (request_slot_ < 0 || ack_slot_ < 0) {
    *error = "cannot create the mailslots " + std::string(kRtsRequestMailslot) + " and " +
             kRtsAckMailslot + ": error " + rt_CodeText(errno);
    Stop();
    return false;
  }
  sender_news_ = os_CreateEvent(true, false);
  if (sender_news_ < 0) {
    *error = "cannot create an event: error " + rt_CodeText(errno);
    Stop();
    return false;
  }
  sender_stop_ = false;
  sender_ = std::thread([this] { SendChunked(); });
  return true;
}

void RtPipeServer::StopSender() {
  if (sender_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(sender_lock_);
      sender_stop_ = true;
    }
    sender_wake_.notify_all();
    sender_.join();
  }
  to_send_.clear();
  sent_lines_.clear();
  close_handle(&sender_news_);
}

void RtPipeServer::Stop() {
  StopSender();
  for (Client& c : clients_) close_handle(&c.fd);
  clients_.clear();
  chunked_.clear();
  close_handle(&server_);
  close_handle(&request_slot_);
  close_handle(&ack_slot_);
}

std::vector<int> RtPipeServer::Handles() const {
  std::vector<int> fds;
  // At its bound, or resting after a failed accept, the pipe is not looked
  // at: a waiting client would make every wait end at once.
  if (server_ >= 0 && clients_.size() < kRtMaxPipeClients && accept_after_ms_ == 0)
    fds.push_back(server_);
  if (request_slot_ >= 0) fds.push_back(request_slot_);
  if (sender_news_ >= 0) fds.push_back(sender_news_);
  for (const Client& c : clients_)
    if (!c.waiting && !c.unsent) fds.push_back(c.fd);
  return fds;
}

int64_t RtPipeServer::NextDue(int64_t now_ms) const {
  int64_t next = -1;
  auto consider = [&](int64_t due_ms) {
    const int64_t left = due_ms > now_ms ? due_ms - now_ms : 0;
    if (next < 0 || left < next) next = left;
  };
  for (const Client& c : clients_) {
    if (c.waiting) consider(c.pending.due_ms);
    if (c.unsent) consider(std::min(now_ms + kRetryMs, c.give_up_ms));
  }
  for (const ChunkedClient& c : chunked_)
    if (c.pending.due_set) consider(c.pending.due_ms);
  if (accept_after_ms_ != 0) consider(accept_after_ms_);
  return next;
}

void RtPipeServer::SetFault(const RtPipeFault& fault) {
  for (RtPipeFault& f : faults_) {
    if (f.prefix == fault.prefix) {
      f = fault;
      return;
    }
  }
  faults_.push_back(fault);
}

void RtPipeServer::ClearFaults() { faults_.clear(); }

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
  const std::string text(static_cast<const char*>(bytes),
                         strnlen(static_cast<const char*>(bytes), length));
  for (const RtPipeFault& f : faults_) {
    if (text.rfind(f.prefix, 0) != 0) continue;
    switch (f.action) {
      case RtFaultAction::kError:
        p.reply = "-1," + std::to_string(f.code) + (f.text.empty() ? "" : "," + f.text);
        return p;
      case RtFaultAction::kDelay:
        p.reply = rt_AnswerPipeRequest(model_, request);
        p.due_set = true;
        p.due_ms = now_ms + f.delay_ms;
        return p;
      case RtFaultAction::kClose: p.close = true; return p;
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

void RtPipeServer::Close(Client& c, const std::string& why, const Say& say) {
  say("pipe: closed a connection: " + why);
  close_handle(&c.fd);
}

void RtPipeServer::Reply(Client& c, int64_t now_ms, const Say& say) {
  c.waiting = false;
  if (c.pending.close) {
    say(line_of(c.pending.shown, "the connection closed"));
    close_handle(&c.fd);
    return;
  }
  // One try without waiting: the runtime's scans never wait for a client.
  if (os_WritePipeMessage(c.fd, c.pending.reply.data(),
                          static_cast<uint32_t>(c.pending.reply.size()), 0) != 0) {
    if (errno == oserr::kTimeout) {
      if (!c.unsent) c.give_up_ms = now_ms + kRtReplyBoundMs;
      c.unsent = true;
      if (now_ms < c.give_up_ms) return;
      say(line_of(c.pending.shown, "not sent"));
      Close(c, "the client read no reply for " + std::to_string(kRtReplyBoundMs) + " ms", say);
      return;
    }
    say(line_of(c.pending.shown, "cannot reply: error " + rt_CodeText(errno)));
    close_handle(&c.fd);
    return;
  }
  c.unsent = false;
  say(line_of(c.pending.shown, rt_ShowPipeReply(c.pending.reply)));
  c.pending = Pending{};
}

void RtPipeServer::Accept(int64_t now_ms, const Say& say) {
  if (server_ < 0) return;
  if (accept_after_ms_ != 0) {
    if (now_ms < accept_after_ms_) return;
    accept_after_ms_ = 0;
  }
  while (clients_.size() < kRtMaxPipeClients) {
    const int fd = os_AcceptPipeClient(server_, 0);
    if (fd < 0) {
      if (errno != oserr::kTimeout) {
        say("pipe: cannot take a new connection: error " + rt_CodeText(errno) +
            "; new clients wait " + std::to_string(kAcceptPauseMs) + " ms");
        accept_after_ms_ = now_ms + kAcceptPauseMs;
      }
      break;
    }
    Client c;
    c.fd = fd;
    clients_.push_back(std::move(c));
  }
  const bool at_bound = clients_.size() >= kRtMaxPipeClients;
  if (at_bound && !at_bound_)
    say("pipe: " + std::to_string(kRtMaxPipeClients) +
        " connections held, the most it serves; new clients wait until one closes");
  at_bound_ = at_bound;
}

bool RtPipeServer::Read(Client& c, int64_t now_ms, char* buf, const Say& say) {
  if (const std::string fault = frame_fault(c.fd); !fault.empty()) {
    Close(c, fault, say);
    return false;
  }
  uint32_t n = 0;
  if (os_ReadPipeMessage(c.fd, buf, kRequestMax, &n, 0) != 0) {
    if (errno == oserr::kMoreData) {
      c.pending.shown = "a request of more than " + std::to_string(kRequestMax) + " bytes";
      c.pending.reply = "-1," + std::to_string(oserr::kBufferOverflow);
      Reply(c, now_ms, say);
    } else if (errno != oserr::kTimeout) {
      close_handle(&c.fd);  // the client has gone
    }
    return c.fd >= 0;
  }
  c.pending = Answer(buf, n, now_ms);
  c.waiting = c.pending.due_set;
  if (!c.waiting) Reply(c, now_ms, say);
  return c.fd >= 0;
}

void RtPipeServer::Serve(int64_t now_ms, const Say& say) {
  Accept(now_ms, say);
  std::vector<char> buf(kRequestMax);
  for (Client& c : clients_) {
    if (c.fd < 0) continue;
    if (c.unsent || (c.waiting && c.pending.due_ms <= now_ms)) {
      Reply(c, now_ms, say);
      continue;
    }
    if (!c.waiting) Read(c, now_ms, buf.data(), say);
  }
  std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
  ServeChunked(now_ms, say);
}

void RtPipeServer::SendChunked() {
  std::unique_lock<std::mutex> hold(sender_lock_);
  for (;;) {
    sender_wake_.wait(hold, [this] { return sender_stop_ || !to_send_.empty(); });
    if (sender_stop_) return;
    const ChunkedClient c = std::move(to_send_.front());
    to_send_.pop_front();
    hold.unlock();
    std::string line;
    if (c.pending.close) {
      line = line_of(c.pending.shown, "no reply");
    } else {
      const int out = os_OpenMailslot(rts_MailslotName(c.mailslot.c_str()).c_str());
      uint32_t sent = 0;
      if (out < 0 ||
          rts_WriteChunkedReply(out, ack_slot_, c.pending.reply.data(),
                                static_cast<uint32_t>(c.pending.reply.size()), &sent) == 0) {
        const int32_t code = errno;
        if (out >= 0) os_CloseHandle(out);
        line = line_of(c.pending.shown, "cannot reply on the mailslot " + c.mailslot +
                                            ": error " + rt_CodeText(code));
      } else {
        line = line_of(c.pending.shown, rt_ShowPipeReply(c.pending.reply));
      }
    }
    hold.lock();
    sent_lines_.push_back(std::move(line));
    os_SetEvent(sender_news_);
  }
}

void RtPipeServer::ServeChunked(int64_t now_ms, const Say& say) {
  std::vector<std::string> lines;
  auto send = [&](ChunkedClient c) {
    std::lock_guard<std::mutex> hold(sender_lock_);
    if (to_send_.size() >= kMaxChunkedWaiting) {
      lines.push_back(line_of(c.pending.shown, "dropped: " + std::to_string(to_send_.size()) +
                                                   " replies on mailslots wait to be sent"));
      return;
    }
    to_send_.push_back(std::move(c));
    sender_wake_.notify_one();
  };
  for (ChunkedClient& c : chunked_)
    if (c.pending.due_ms <= now_ms) {
      c.pending.due_set = false;
      send(std::move(c));
    }
  std::erase_if(chunked_, [](const ChunkedClient& c) { return !c.pending.due_set; });
  if (request_slot_ >= 0) {
    std::vector<uint8_t> buf(kRtsMaxChunkedRequest + 8);
    for (;;) {
      uint32_t n = 0;
      if (os_ReadMailslot(request_slot_, buf.data(), static_cast<uint32_t>(buf.size()), &n, -1) !=
          0)
        break;
      if (n < 8) {
        lines.push_back("pipe: a request on " + std::string(kRtsRequestMailslot) +
                        " without its process and thread ids");
        continue;
      }
      char name[24];
      std::snprintf(name, sizeof name, "%X\\%X", load_le32(buf.data() + n - 8),
                    load_le32(buf.data() + n - 4));
      ChunkedClient c;
      c.mailslot = name;
      c.pending = Answer(buf.data(), n - 8, now_ms);
      if (c.pending.due_set)
        chunked_.push_back(std::move(c));
      else
        send(std::move(c));
    }
  }
  if (sender_news_ >= 0) {
    std::lock_guard<std::mutex> hold(sender_lock_);
    lines.insert(lines.end(), sent_lines_.begin(), sent_lines_.end());
    sent_lines_.clear();
    os_ResetEvent(sender_news_);
  }
  for (const std::string& line : lines) say(line);
}
