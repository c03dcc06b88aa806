// vtx-runtime's side of the runtime-server pipe `\\.\pipe\vantorix`: it
// accepts clients, reads one request message at a time from each, answers
// from its model (rt_pipe_answers.h) and sends the reply as one message. On
// the mailslot `tarnvikr` it answers the Windows 9x clients of this
// computer the same way, in acknowledged pieces. It never waits for a
// client longer than a bound of its own.
//
// For tests it can be told to fail, delay, drop or spoil the replies to the
// requests that begin with a given text (rt_commands' "fault").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/rt_pipe_answers.h"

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

  // What to wait on: the pipe, its clients, the request mailslot.
  std::vector<int> Handles() const;
  // Milliseconds until a delayed reply is due; -1 when none is.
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
  struct Client {
    int fd = -1;
    Pending pending;
    bool waiting = false;  // a reply is held back
  };
  struct ChunkedClient {
    std::string mailslot;  // the client thread's reply mailslot
    Pending pending;
  };

  // The reply to a request, with the fault that applies: false when the
  // connection is to be closed instead.
  Pending Answer(const void* bytes, size_t length, int64_t now_ms);
  void Reply(Client& c, const std::function<void(const std::string&)>& say);
  void ReplyChunked(const ChunkedClient& c, const std::function<void(const std::string&)>& say);
  void ServeChunked(int64_t now_ms, const std::function<void(const std::string&)>& say);

  RtPipeModel model_;
  std::vector<RtPipeFault> faults_;
  int server_ = -1;
  int request_slot_ = -1;
  int ack_slot_ = -1;
  std::vector<Client> clients_;
  std::vector<ChunkedClient> chunked_;
};
