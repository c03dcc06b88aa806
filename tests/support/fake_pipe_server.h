// A runtime server played by the test: a thread answering the pipe
// `\\.\pipe\vantorix` (or another computer's) of the current object
// directory with replies the test scripts, and keeping every request it
// received, so a test can send what no real server would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtxtest {

class FakePipeServer {
 public:
  // The reply to a request: its bytes (the request's bytes in).
  using Handler = std::function<std::string(const std::string& request)>;

  // Serves the pipe until destroyed; replies come from Script() in turn,
  // and "-1,50" once none is left.
  explicit FakePipeServer(const std::string& name = "\\\\.\\pipe\\vantorix");
  ~FakePipeServer();
  FakePipeServer(const FakePipeServer&) = delete;
  FakePipeServer& operator=(const FakePipeServer&) = delete;

  bool ok() const { return server_ >= 0; }
  // Replies to the coming requests, in order.
  void Script(const std::vector<std::string>& replies);
  // Answers the next request not yet scripted with several messages in a
  // row, as a server that sends one more than asked for.
  void ScriptMessages(const std::vector<std::string>& messages);
  // Waits (at most 10 s) until n messages in all have been sent: false on
  // time-out.
  bool AwaitSent(size_t n) const;
  // Answers with `handler` instead.
  void Answer(Handler handler);
  // Every request received so far, and those as texts (up to their NUL).
  std::vector<std::string> Requests() const;
  std::vector<std::string> Texts() const;

 private:
  void Run();

  int server_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable sent_changed_;
  size_t sent_ = 0;
  std::deque<std::vector<std::string>> script_;
  Handler handler_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vtxtest
