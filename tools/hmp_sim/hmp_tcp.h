// hmp-sim's TCP port, and the faults a network peer can show at it: a
// refused connection (the port held bound but not listening, so the kernel
// answers with a reset) and a supply too busy to accept (a listen queue of
// length zero that a connection of our own fills, so further requests go
// unanswered).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace hmpsim {

// "127.0.0.1:5025"
std::string AddressText(const sockaddr_in& a);

class TcpPort {
 public:
  TcpPort() = default;
  ~TcpPort();
  TcpPort(const TcpPort&) = delete;
  TcpPort& operator=(const TcpPort&) = delete;

  // Listens on host (a dotted IPv4 address) and port (0: any free one).
  // false with the reason.
  bool Open(const std::string& host, uint16_t port, std::string* why);
  // Where it listens, with the port it got.
  std::string address() const { return AddressText(addr_); }

  // Refusing connections, or listening again. "" or why it failed.
  std::string Refuse(bool on);
  // Too busy to accept, or accepting again. "" or why it failed.
  std::string Busy(bool on);

  // The listener to wait on while connections are accepted, else -1.
  int accepting_fd() const { return state_ == State::kOpen ? listen_fd_ : -1; }
  // The next waiting connection (non-blocking, close-on-exec) with its peer
  // in *peer, or -1 when none waits. The connection that filled the queue
  // while busy is passed over.
  int Accept(sockaddr_in* peer);

 private:
  enum class State { kOpen, kRefusing, kBusy };

  bool Listen(std::string* why);

  sockaddr_in addr_{};
  int listen_fd_ = -1;
  State state_ = State::kOpen;
  int busy_client_fd_ = -1;
  sockaddr_in busy_client_addr_{};
  bool ignore_busy_peer_ = false;
};

}  // namespace hmpsim
