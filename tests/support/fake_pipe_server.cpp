#include "support/fake_pipe_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_pipe.h"

namespace vtxtest {

namespace {

constexpr uint32_t kPollMs = 5;
constexpr uint32_t kMaxRequest = 70000;

}  // namespace

FakePipeServer::FakePipeServer(const std::string& name) {
  server_ = os_CreatePipeServer(name.c_str(), os_GetSecurityAttributes());
  if (server_ >= 0) thread_ = std::thread([this] { Run(); });
}

FakePipeServer::~FakePipeServer() {
  stop_ = true;
  // The thread still uses server_, so it is joined before the handle is closed.
  if (thread_.joinable()) thread_.join();
  if (server_ >= 0) os_CloseHandle(server_);
}

void FakePipeServer::Script(const std::vector<std::string>& replies) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& r : replies) script_.push_back({r});
}

void FakePipeServer::ScriptMessages(const std::vector<std::string>& messages) {
  std::lock_guard<std::mutex> hold(lock_);
  script_.push_back(messages);
}

bool FakePipeServer::AwaitSent(size_t n) const {
  std::unique_lock<std::mutex> hold(lock_);
  return sent_changed_.wait_for(hold, std::chrono::seconds(10), [&] { return sent_ >= n; });
}

void FakePipeServer::Answer(Handler handler) {
  std::lock_guard<std::mutex> hold(lock_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakePipeServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::vector<std::string> FakePipeServer::Texts() const {
  std::vector<std::string> texts;
  // Without a NUL, find gives npos and substr keeps the whole request.
  for (const std::string& r : Requests()) texts.push_back(r.substr(0, r.find('\0')));
  return texts;
}

void FakePipeServer::Run() {
  std::vector<int> clients;
  std::vector<char> buf(kMaxRequest);
  while (!stop_) {
    const int fd = os_AcceptPipeClient(server_, kPollMs);
    if (fd >= 0) clients.push_back(fd);
    for (int& c : clients) {
      uint32_t n = 0;
      if (os_ReadPipeMessage(c, buf.data(), kMaxRequest, &n, 0) != 0) {
        if (errno != oserr::kTimeout) {
          os_CloseHandle(c);
          c = -1;
        }
        continue;
      }
      const std::string request(buf.data(), n);
      std::vector<std::string> replies = {"-1,50"};
      Handler handler;
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
        handler = handler_;
        if (!handler && !script_.empty()) {
          replies = script_.front();
          script_.pop_front();
        }
      }
      if (handler) replies = {handler(request)};
      for (const std::string& reply : replies) {
        if (os_WritePipeMessage(c, reply.data(), static_cast<uint32_t>(reply.size()), 2000) != 0) {
          os_CloseHandle(c);
          c = -1;
          break;
        }
        std::lock_guard<std::mutex> hold(lock_);
        ++sent_;
        sent_changed_.notify_all();
      }
    }
    std::erase(clients, -1);
  }
  for (const int c : clients) os_CloseHandle(c);
}

}  // namespace vtxtest
