// vtx-runtime's side of the runtime-server pipe `\\.\pipe\vantorix`: it
// accepts clients, reads one request message at a time from each, answers
// from its model (rt_pipe_answers.h) and sends the reply as one message. On
// the mailslot `tarnvikr` it answers the Windows 9x clients of this
// computer the same way, in acknowledged pieces.
//
// It never waits for a client: a reply that finds no room is tried again
// while the runtime goes on, and dropped with its connection when the
// client has not made room within a short bound; the acknowledged pieces
// are sent by a thread of their own. It holds a bounded number of
// connections, and every connection it closes is logged with the reason.
//
// For tests it can be told to fail, delay, drop or spoil the replies to the
// requests that begin with a given text (rt_commands' "fault").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pipe/rt_pipe_answers.h"

enum class RtFaultAction {
  kError,     // reply "-1,<code>[,<text>]"
  kDelay,     // the true reply after a delay
  kClose,     // close the connection instead of replying
  kEmpty,     // an empty reply
  kOversize,  // a reply larger than any client's buffer
};

struct RtPipeFault {
  std::string prefix;  // the requests it applies to: those beginning with it
  RtFaultAction action = RtFaultAction::kError;
  int32_t code = 0;  // kError
  std::string text;  // kError: the text after the code
  uint32_t delay_ms = 0;
};

// Bytes of the oversized reply.
inline constexpr uint32_t kRtOversizeReply = 70000;
// Connections held at most; more clients wait in the pipe's backlog.
inline constexpr size_t kRtMaxPipeClients = 64;
// How long a client may leave a reply unread before it is dropped.
inline constexpr int64_t kRtReplyBoundMs = 500;

class RtPipeServer {
 public:
  explicit RtPipeServer(RtPipeModel model) : model_(std::move(model)) {}
  ~RtPipeServer();
  RtPipeServer(const RtPipeServer&) = delete;
  RtPipeServer& operator=(const RtPipeServer&) = delete;

  // Creates the pipe and the Windows 9x mailslots in the current object
  // directory. false with why in *error.
  bool Start(std::string* error);
  void Stop();

  // What to wait on: the pipe (while below its bound of connections), the
  // clients it may read from, the request mailslot and the sending
  // thread's news.
  std::vector<int> Handles() const;
  // Milliseconds until something is due (a delayed reply, a reply to try
  // again, the next accept); -1 when nothing is.
  int64_t NextDue(int64_t now_ms) const;
  // Serves whatever is ready: new clients, requests, delayed replies due by
  // now. Each exchange is told to `say` as one line.
  void Serve(int64_t now_ms, const std::function<void(const std::string&)>& say);

  // Replaces a fault for the same prefix; "clear" removes them all.
  void SetFault(const RtPipeFault& fault);
  void ClearFaults();

  RtPipeModel& model() { return model_; }

 private:
  struct Pending {
    bool due_set = false;
    int64_t due_ms = 0;
    std::string reply;
    std::string shown;  // the request, for the log line
    bool close = false;
  };
  using Say = std::function<void(const std::string&)>;
  struct Client {
    int fd = -1;
    Pending pending;
    bool waiting = false;  // a delayed reply is held back
    bool unsent = false;   // the reply found no room yet
    int64_t give_up_ms = 0;
  };
  struct ChunkedClient {
    std::string mailslot;  // the client thread's reply mailslot
    Pending pending;
  };

  // The reply to a request, with the fault that applies: false when the
  // connection is to be closed instead.
  Pending Answer(const void* bytes, size_t length, int64_t now_ms);
  void Accept(int64_t now_ms, const Say& say);
  // Reads the next request of a client; false when it was closed.
  bool Read(Client& c, int64_t now_ms, char* buf, const Say& say);
  void Reply(Client& c, int64_t now_ms, const Say& say);
  void Close(Client& c, const std::string& why, const Say& say);
  void ServeChunked(int64_t now_ms, const Say& say);
  // The thread that sends the acknowledged pieces, and what it tells.
  void SendChunked();
  void StopSender();

  RtPipeModel model_;
  std::vector<RtPipeFault> faults_;
  int server_ = -1;
  int request_slot_ = -1;
  int ack_slot_ = -1;
  std::vector<Client> clients_;
  std::vector<ChunkedClient> chunked_;
  bool at_bound_ = false;       // the bound of connections was reported
  int64_t accept_after_ms_ = 0;  // accepting failed: no retry before this

  // Replies for the sending thread, and the lines it has for the log.
  std::mutex sender_lock_;
  std::condition_variable sender_wake_;
  std::deque<ChunkedClient> to_send_;
  std::vector<std::string> sent_lines_;
  bool sender_stop_ = false;
  int sender_news_ = -1;  // an event set when lines are waiting
  std::thread sender_;
};
