// hmp-sim's control socket: a Unix stream socket only our own user may
// reach, whose clients send one control command a line (LF or CR LF) and
// get each answered in turn. What a command does is the server's.
#pragma once

#include <poll.h>

#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace hmpsim {

class ControlSocket {
 public:
  // Carries out one command line; its answer, ending in a line feed.
  using Handler = std::function<std::string(std::string_view line)>;

  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Listens at `path`, replacing a socket an earlier run left there. false
  // with the reason.
  bool Open(const std::string& path, std::string* why);

  // Sends what is answered and lets go of the clients that are done.
  void Flush();
  // Adds the listener and the clients to the descriptors to wait on...
  void AddPolls(std::vector<pollfd>* fds);
  // ... and, once waited, accepts and reads what is ready, answering each
  // line through `handler`.
  void Serve(const std::vector<pollfd>& fds, const Handler& handler);

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool discarding = false;
    bool eof = false;
    bool dead = false;
  };

  void Accept();
  void Read(Client& c, const Handler& handler);
  void FlushClient(Client& c);

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::list<Client> clients_;
  size_t first_poll_ = 0;        // where AddPolls began
  std::vector<Client*> polled_;  // the clients it added, in order
};

}  // namespace hmpsim
