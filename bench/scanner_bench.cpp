// The scanner program against the link's limit. This process plays the
// runtime: it lays out the database of a full HMP4040 device (16 AI, 12 DI,
// 16 AO, 8 DO channels, all assigned), starts hmp-sim on TCP loopback and
// ZORPA_sc as the runtime starts it, and asks for scans with wake-up codes.
// A scan is timed from the code written to the scanner's mailslot until the
// signal of its last table (AI) arrives back here.
//
// Figures, each measured side by side in one run:
// - scan / bare client: the same lines sent to the same simulator by a
//   plain client that reads the same replies (taken from the simulator's
//   log of a scan), alternating with the scanner's scans, each going first
//   every other time; ordinary scans (code 300) and forced ones (code 302
//   with nothing changed). The simulator is pinned to one CPU, the scanner
//   and the bare client to one other, so both pay the same wake-ups; the
//   figures are also given in microseconds a line;
// - the scanner's CPU time per scan (all its threads) against its wall time;
// - its peak resident memory and how much it grew over the scans;
// - wake-up latency: the code written to the scanner's mailslot until the
//   first byte of its first line reaches the simulator's port (a relay in
//   front of hmp-sim stamps it), against a plain mailslot round trip
//   between two processes in the scanner's scheduling class, alternating;
// - start-up: from the start of ZORPA_sc until ready (first initialisation
//   and its forced scan done), against the arrival of the instrument's
//   first reply;
// - the bare client measured on its own, with the scanner idle, beside the
//   paired figure: what it alternates with changes it. It runs in the
//   scanner's scheduling class and on the scanner's CPU; it is also
//   measured alone in the normal class, placed by the scheduler;
// - system calls per scan of the scanner (all threads, strace attached for
//   a run of scans) against the bare client's own count of its calls, and
//   the scanner's allocations per scan (a counter preloaded into it);
// - the same pairing against a simulator answering 1, 5 and 10 ms late,
//   with the scheduling class the scanner got.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/wake_mailslot.h"
#include "mailslot_pair.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "runtime/runtime_db.h"
#include "support/scanner_site.h"
#include "support/sim_process.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

using Clock = std::chrono::steady_clock;

using vtxtest::kAI;
using vtxtest::kAO;
using vtxtest::kDO;
constexpr int kOutputs = 4;
constexpr int kWaitMs = 10000;  // bound of every wait for something expected

// This thread's CPU time in ns: the bare client's own cost, for reference.
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// The scanner's end of scan, as the runtime hears it: a subscription to the
// signal of the AI table, which the cycle publishes last, answered with a
// code of our choosing on our own wake-up mailslot.

std::mutex g_code_lock;
std::condition_variable g_code_seen;
int32_t g_last_code = 0;

int OnCode(int32_t code) {
  {
    std::lock_guard<std::mutex> hold(g_code_lock);
    g_last_code = code;
  }
  g_code_seen.notify_all();
  return 0;
}

class ScanWaiter {
 public:
  bool Start() {
    if (wake_Install(OnCode) == nullptr && errno != 0) return false;
    segment_ = db_GetDataSegment(kAI);
    return segment_ != nullptr;
  }
  // Subscribes for the next end of scan; the code to wait for.
  int32_t Arm() {
    // Every round has a code of its own, so a late duplicate of the last
    // one is never taken for this one.
    code_ = 1000 + (next_++ % 20000);
    return shm_Subscribe(segment_, code_) == 0 ? code_ : -1;
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(g_code_lock);
    return g_code_seen.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                                [&] { return g_last_code == code_; });
  }

 private:
  void* segment_ = nullptr;
  int32_t code_ = 0;
  int32_t next_ = 0;
};

// ---------------------------------------------------------------------------
// A relay in front of the simulator's port: forwards both ways and stamps
// the first bytes each way after Arm().

class Relay {
 public:
  ~Relay() { Stop(); }

  bool Start(uint16_t target) {
    target_ = target;
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    if (pipe2(stop_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      const char x = 'x';
      if (write(stop_[1], &x, 1) != 1) std::perror("relay stop");
      thread_.join();
    }
    for (int* fd : {&listen_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  uint16_t port() const { return port_; }
  void Arm() {
    to_instrument_ns_ = 0;
    from_instrument_ns_ = 0;
  }
  int64_t to_instrument_ns() const { return to_instrument_ns_.load(); }
  int64_t from_instrument_ns() const { return from_instrument_ns_.load(); }

 private:
  static int Connect(uint16_t port) {
    const int fd = simtest::ConnectLoopback(port);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  // false when the stop pipe fired.
  bool Serve(int client, int upstream) {
    char buf[4096];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (p[2].revents != 0) return false;
      for (int side = 0; side < 2; ++side) {
        if (p[side].revents == 0) continue;
        const ssize_t n = read(p[side].fd, buf, sizeof buf);
        if (n <= 0) return true;
        std::atomic<int64_t>& stamp = side == 0 ? to_instrument_ns_ : from_instrument_ns_;
        int64_t none = 0;
        stamp.compare_exchange_strong(none, NowNs());
        const int to = side == 0 ? upstream : client;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
          if (w <= 0) return true;
          done += w;
        }
      }
    }
  }

  void Run() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int upstream = Connect(target_);
      const bool go_on = upstream < 0 || Serve(client, upstream);
      close(client);
      if (upstream >= 0) close(upstream);
      if (!go_on) return;
    }
  }

  uint16_t target_ = 0;
  uint16_t port_ = 0;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int64_t> to_instrument_ns_{0};
  std::atomic<int64_t> from_instrument_ns_{0};
};

// ---------------------------------------------------------------------------
// The bare client: the lines of one scan and whether each has a reply, sent
// and read on a connection of its own, one write per line as the scanner
// writes them.

struct Exchange {
  std::string line;  // with its line feed
  bool reply;
};

// The exchanges of the simulator's log after its first `skip` lines.
std::vector<Exchange> ExchangesOf(const std::string& log, size_t skip) {
  std::vector<Exchange> out;
  std::istringstream in(log);
  std::string entry;
  for (size_t n = 0; std::getline(in, entry); ++n) {
    if (n < skip) continue;
    const size_t sp = entry.find(' ');
    if (sp == std::string::npos) continue;
    const std::string kind = entry.substr(sp + 1, 3);
    if (kind == "RX ") out.push_back({entry.substr(sp + 4) + "\n", false});
    if (kind == "TX " && !out.empty()) out.back().reply = true;
  }
  return out;
}

size_t LogLines(const std::string& log) {
  size_t n = 0;
  for (char c : log) n += c == '\n' ? 1 : 0;
  return n;
}

class BareClient {
 public:
  ~BareClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(uint16_t port) {
    fd_ = simtest::ConnectLoopback(port);
    const int one = 1;
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  }
  // One scan's lines; false when a reply did not come.
  bool Run(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
      ++calls_;
      if (send(fd_, e.line.data(), e.line.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(e.line.size()))
        return false;
      if (e.reply && !ReadLine()) return false;
    }
    return true;
  }
  // System calls made so far.
  uint64_t calls() const { return calls_; }

 private:
  bool ReadLine() {
    for (;;) {
      const size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        pending_.erase(0, lf + 1);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      calls_ += 2;
      if (poll(&p, 1, kWaitMs) <= 0) return false;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string pending_;
  uint64_t calls_ = 0;
};

// ---------------------------------------------------------------------------
// What /proc tells of the scanner.

// CPU time of all its threads in ns (schedstat), or -1.
int64_t ProcessCpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1.
int64_t StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Context switches and migrations of all the scanner's threads, from
// /proc/<pid>/task/*/sched; -1 where the kernel does not keep them.
struct SchedCounts {
  int64_t switches = -1;
  int64_t migrations = -1;
};

SchedCounts ProcessSched(pid_t pid) {
  SchedCounts out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/sched");
    std::string line;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, line.find_first_of(" \t"));
      int64_t* field = key == "nr_switches"       ? &out.switches
                       : key == "se.nr_migrations" ? &out.migrations
                                                    : nullptr;
      if (field == nullptr) continue;
      if (*field < 0) *field = 0;
      *field += std::atoll(line.c_str() + colon + 1);
    }
  }
  closedir(d);
  return out;
}

// The scheduling policy the scanner runs under (SCHED_RR, SCHED_OTHER...).
int Policy(pid_t pid) { return sched_getscheduler(pid); }

// Puts the calling thread in the scanner's scheduling class for its
// lifetime. The class decides where the scheduler places a thread against
// the simulator: a normal-class client is woken on the simulator's CPU and
// pays no cross-CPU wake-ups, which a real-time one, like the scanner, pays
// at every reply. Comparing the scanner with a client that does not pay
// them would charge the placement to the scanner.
class SameClassAs {
 public:
  explicit SameClassAs(pid_t scanner) {
    before_ = sched_getscheduler(0);
    sched_getparam(0, &before_param_);
    const int policy = Policy(scanner);
    sched_param p{};
    if (policy < 0 || sched_getparam(scanner, &p) != 0) return;
    changed_ = policy != before_ && sched_setscheduler(0, policy, &p) == 0;
  }
  ~SameClassAs() {
    if (changed_) sched_setscheduler(0, before_, &before_param_);
  }
  SameClassAs(const SameClassAs&) = delete;
  SameClassAs& operator=(const SameClassAs&) = delete;
  // The class the calling thread runs in now.
  static int Current() { return sched_getscheduler(0); }

 private:
  int before_ = SCHED_OTHER;
  sched_param before_param_{};
  bool changed_ = false;
};

// Where the two clients run against the simulator. A reply costs a
// cross-CPU wake-up when the client runs on another CPU than the
// simulator, and none when it shares the simulator's: left to the
// scheduler, the real-time scanner never shares it and the bare client
// sometimes does, which makes their ratio a lottery. So the simulator is
// pinned to one CPU, and the scanner (every thread) and the bare client to
// one other, the same for both.
struct Placement {
  int sim_cpu = -1;
  int client_cpu = -1;
  bool ok() const { return sim_cpu >= 0 && client_cpu >= 0; }
};
Placement g_placement;

// The first two CPUs this process may run on.
Placement PickCpus() {
  Placement p;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return p;
  for (int cpu = 0; cpu < CPU_SETSIZE && !p.ok(); ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    (p.sim_cpu < 0 ? p.sim_cpu : p.client_cpu) = cpu;
  }
  return p;
}

bool PinTask(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread of a process; threads it starts later inherit the CPU.
bool PinProcess(pid_t pid, int cpu) {
  if (pid <= 0 || cpu < 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ok = PinTask(std::atoi(e->d_name), cpu) && ok;
  closedir(d);
  return ok;
}

// Pins the calling thread for its lifetime.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu) {
    CPU_ZERO(&before_);
    pinned_ = cpu >= 0 && sched_getaffinity(0, sizeof before_, &before_) == 0 && PinTask(0, cpu);
  }
  ~PinnedThread() {
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// strace from PATH, or "" when it is not installed.
std::string FindStrace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/strace";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// strace -f -c attached to a process: counts the system calls of all its
// threads from Attach() until Finish().
class SyscallCount {
 public:
  ~SyscallCount() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Attach(const std::string& strace, pid_t target, const std::string& out) {
    out_ = out;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    const std::string pid = std::to_string(target);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      execl(strace.c_str(), strace.c_str(), "-f", "-c", "-o", out.c_str(), "-p", pid.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    // strace says on standard error when it has attached to every thread.
    bool attached = false;
    std::string said;
    for (;;) {
      pollfd p{err[0], POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      char buf[256];
      const ssize_t n = read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
      if (said.find("attached") != std::string::npos && said.find('\n') != std::string::npos) {
        attached = true;
        break;
      }
    }
    err_ = err[0];
    return pid_ > 0 && attached;
  }
  // The calls counted, or -1.
  int64_t Finish() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (err_ >= 0) close(err_);
    err_ = -1;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      // "100.00  seconds  usecs/call  calls  [errors]  total"
      if (!w.empty() && w.back() == "total" && w.size() >= 5) return std::atoll(w[3].c_str());
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string out_;
};

// ---------------------------------------------------------------------------
// The site: database, device directory, simulator and scanner.

// Every channel the instrument has, output by output, enabled.
std::vector<ChannelConfig> FullKind(uint8_t type, int per_output) {
  const uint32_t enable = (type & 1) != 0 ? digital_flag::kEnable : analog_flag::kEnable;
  std::vector<ChannelConfig> out;
  for (int o = 1; o <= kOutputs; ++o)
    for (int t = 0; t < per_output; ++t)
      out.push_back(
          vtxtest::SiteChannel(type, static_cast<uint8_t>(t), static_cast<int8_t>(o), enable));
  return out;
}

class Site {
 public:
  explicit Site(const vtxbench::BenchEnv& env) : env_(env) {}
  ~Site() {
    StopScanner();
    sim_.Stop();
  }

  bool Prepare() {
    device_dir_ = vtxtest::MakeSiteDirs(env_.root());
    if (device_dir_.empty()) return false;
    ctl_ = env_.path("ctl.sock");
    if (!MapAllocCounter()) return false;
    if (!sim_.Start({"--tcp", "127.0.0.1:0", "--control", ctl_})) {
      std::fprintf(stderr, "hmp-sim: %s\n", sim_.error().c_str());
      return false;
    }
    PinProcess(sim_.pid(), g_placement.sim_cpu);

    if (!db_.Build(vtxtest::SiteDatabase({16, 12, 16, 8}, false))) {
      std::fprintf(stderr, "database: %s\n", db_.error().c_str());
      return false;
    }
    device_ = db_FindDevice("ZORPA", 1);
    if (device_ == nullptr) return false;

    // Set-points the instrument takes: 5 V, 0.5 A, 30 V protection, a
    // 100 ms fuse delay; every output on, every fuse armed.
    DbValueTableView ao{}, dout{};
    if (db_CheckValueTable(db_GetDataSegment(kAO), &ao) != 0 ||
        db_CheckValueTable(db_GetDataSegment(kDO), &dout) != 0)
      return false;
    const float setpoints[4] = {5.0f, 0.5f, 30.0f, 100.0f};
    for (uint32_t i = 0; i < ao.channel_count; ++i) ao.values[i] = setpoints[i % 4];
    for (uint32_t i = 0; i < dout.channel_count; ++i) dout.status[i] |= kStatusState;

    return WriteChannels("ai", FullKind(kChanTypeAI, 4)) &&
           WriteChannels("di", FullKind(kChanTypeDI, 3)) &&
           WriteChannels("ao", FullKind(kChanTypeAO, 4)) &&
           WriteChannels("do", FullKind(kChanTypeDO, 2)) && WriteSaveConfig();
  }

  // Starts ZORPA_sc connecting to `port`; the start time in ns.
  bool StartScanner(uint16_t port, int64_t* started_ns = nullptr) {
    if (!WriteDeviceConfig(port)) return false;
    device_->ready = 0;
    device_->next_scan = Timestamp{};
    // Only the scanner counts its allocations. It is tied to this process,
    // so a benchmark stopped by its time bound leaves no real-time scanner
    // running.
    setenv("LD_PRELOAD", ALLOC_COUNTER_PATH, 1);
    setenv("VTXBENCH_ALLOC_COUNTER", alloc_file_.c_str(), 1);
    const int64_t t0 = NowNs();
    pid_ = simtest::Spawn(ZORPA_SC_PATH, {"1"});
    unsetenv("LD_PRELOAD");
    unsetenv("VTXBENCH_ALLOC_COUNTER");
    if (pid_ <= 0) {
      pid_ = -1;
      return false;
    }
    if (started_ns != nullptr) *started_ns = t0;
    return true;
  }

  // Waits until the first initialisation is done; the time in ns, or -1.
  int64_t WaitReady() {
    const int64_t until = NowNs() + int64_t{kWaitMs} * 1000000;
    while (NowNs() < until) {
      if (device_->ready == 1 && device_->busy == 0 && device_->next_scan.seconds != 0) {
        const int64_t t = NowNs();
        slot_ = wake_OpenSlot(("qv_" + std::to_string(pid_) + ".slt").c_str());
        return slot_ >= 0 ? t : -1;
      }
      int code = 0;
      if (pid_ > 0 && os_WaitProcess(pid_, 0, &code) == 0) {
        std::fprintf(stderr, "ZORPA_sc ended with %d\n", code);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return -1;
  }

  // Writes a wake-up code to the scanner's mailslot.
  bool Send(int32_t code) {
    return slot_ >= 0 && os_WriteMailslot(slot_, &code, sizeof code) == sizeof code;
  }

  void StopScanner() {
    if (slot_ >= 0) {
      Send(kWakeStop);
      os_CloseHandle(slot_);
      slot_ = -1;
    }
    if (pid_ > 0) {
      int code = 0;
      if (os_WaitProcess(pid_, kWaitMs, &code) != 0) {
        kill(pid_, SIGKILL);
        os_WaitProcess(pid_, kWaitMs, &code);
      }
      pid_ = -1;
    }
  }

  std::string Log() { return simtest::Control(ctl_, "log"); }
  uint16_t sim_port() const { return sim_.port(); }
  pid_t scanner() const { return pid_; }
  // Allocations the scanners started here have made so far.
  uint64_t allocations() const {
    return alloc_count_ != nullptr ? alloc_count_->load(std::memory_order_relaxed) : 0;
  }
  const vtxbench::BenchEnv& env() const { return env_; }

 private:
  bool MapAllocCounter() {
    alloc_file_ = env_.path("allocations");
    const int fd = open(alloc_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    void* view = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return false;
    alloc_count_ = static_cast<std::atomic<uint64_t>*>(view);
    return true;
  }

  bool WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(device_dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
    return out.good();
  }
  bool WriteChannels(const std::string& kind, const std::vector<ChannelConfig>& channels) {
    return WriteFile(kind, vtxtest::ChannelFile(channels));
  }
  bool WriteDeviceConfig(uint16_t port) {
    return WriteFile("config", vtxtest::ConfigFile(vtxtest::TcpArea(port)));
  }
  bool WriteSaveConfig() { return WriteFile("saveconfig", vtxtest::SaveConfigFile(false, 60000)); }

  const vtxbench::BenchEnv& env_;
  std::string device_dir_, ctl_;
  simtest::SimProcess sim_;
  vtxrt::RuntimeDbLayout db_;
  DeviceRecord* device_ = nullptr;
  pid_t pid_ = -1;
  int slot_ = -1;
  std::string alloc_file_;
  std::atomic<uint64_t>* alloc_count_ = nullptr;
};

Site* g_site = nullptr;
ScanWaiter g_waiter;

// One scan asked for with `code`: its wall time in ns, or -1.
int64_t TimedScan(int32_t code) {
  if (g_waiter.Arm() < 0) return -1;
  const int64_t t0 = NowNs();
  if (!g_site->Send(code) || !g_waiter.Wait()) return -1;
  return NowNs() - t0;
}

// Samples per figure; a few hundred scans take a few seconds.
int64_t g_scans = 300;
int64_t g_wakeups = 300;
int64_t g_starts = 8;

// ---------------------------------------------------------------------------

// The figures of one pairing.
struct Paired {
  double scan_median = 0, bare_median = 0, bare_alone_median = 0;
  double bare_normal_alone_median = 0;  // the bare client alone, normal class
  int bare_policy = -1;                 // the bare client's class in the pairing
  double cpu_us_per_scan = 0, cpu_pct = 0, bare_cpu_pct = 0;
  double bare_cpu_us_per_run = 0;
  double lines = 0, allocations_per_scan = 0, bare_calls_per_scan = 0;
  double rss_growth_kib = 0;
  int policy = -1;  // the scanner's scheduling policy
  double switches_per_scan = -1, migrations_per_scan = -1;
  bool pinned = false;  // the scanner and the bare client on the same CPU
};

// Scans asked for with `code` on the scanner running now, alternating with
// the bare client's runs of the same lines on `port` (taken from `log`, the
// log of the simulator both talk to), then the bare client alone. NULL, or
// why it failed.
const char* Pair(int32_t code, uint16_t port, const std::function<std::string()>& log,
                 int64_t samples, Paired* out) {
  const size_t before = LogLines(log());
  if (TimedScan(code) < 0) return "no scan";
  const std::vector<Exchange> exchanges = ExchangesOf(log(), before);
  BareClient bare;
  if (exchanges.empty() || !bare.Connect(port)) return "no lines to replay";
  // The bare client alone in the normal class first, where it shares the
  // simulator's CPU, for comparison with the figures of earlier runs.
  std::vector<double> normal_alone;
  for (int64_t i = 0; i < samples; ++i) {
    const int64_t t0 = NowNs();
    if (!bare.Run(exchanges)) return "bare client failed";
    normal_alone.push_back(static_cast<double>(NowNs() - t0));
  }
  out->bare_normal_alone_median = vtxbench::Median(normal_alone);
  // From here on the bare client runs where the scanner runs, in its class.
  const pid_t pid = g_site->scanner();
  out->pinned = PinProcess(pid, g_placement.client_cpu);
  const PinnedThread pinned(g_placement.client_cpu);
  const SameClassAs same_class(pid);
  out->bare_policy = SameClassAs::Current();
  // Warm both paths, then alternate, each going first every other time.
  for (int i = 0; i < 5; ++i)
    if (TimedScan(code) < 0 || !bare.Run(exchanges)) return "warm-up failed";
  const int64_t rss_before = StatusKb(pid, "VmRSS");
  const int64_t cpu_before = ProcessCpuNs(pid);
  const uint64_t allocs_before = g_site->allocations();
  const SchedCounts sched_before = ProcessSched(pid);
  std::vector<double> scan, plain, alone;
  double scan_total = 0, bare_total = 0;
  int64_t bare_cpu = 0;
  for (int64_t i = 0; i < samples; ++i) {
    const bool scan_first = (i & 1) == 0;
    int64_t sc = scan_first ? TimedScan(code) : 0;
    const int64_t c0 = ThreadCpuNs();
    const int64_t t0 = NowNs();
    const bool ok = bare.Run(exchanges);
    const int64_t b = NowNs() - t0;
    bare_cpu += ThreadCpuNs() - c0;
    if (!scan_first) sc = TimedScan(code);
    if (sc < 0 || !ok) return "scan or bare client failed";
    scan.push_back(static_cast<double>(sc));
    plain.push_back(static_cast<double>(b));
    scan_total += static_cast<double>(sc);
    bare_total += static_cast<double>(b);
  }
  const int64_t cpu_after = ProcessCpuNs(pid);
  const uint64_t allocs_after = g_site->allocations();
  const SchedCounts sched_after = ProcessSched(pid);
  out->rss_growth_kib = static_cast<double>(StatusKb(pid, "VmRSS") - rss_before);
  const uint64_t calls_before = bare.calls();
  for (int64_t i = 0; i < samples; ++i) {
    const int64_t t0 = NowNs();
    if (!bare.Run(exchanges)) return "bare client failed";
    alone.push_back(static_cast<double>(NowNs() - t0));
  }
  const auto n = static_cast<double>(samples);
  out->bare_calls_per_scan = static_cast<double>(bare.calls() - calls_before) / n;
  out->scan_median = vtxbench::Median(scan);
  out->bare_median = vtxbench::Median(plain);
  out->bare_alone_median = vtxbench::Median(alone);
  out->lines = static_cast<double>(exchanges.size());
  out->cpu_us_per_scan = static_cast<double>(cpu_after - cpu_before) / 1000.0 / n;
  out->cpu_pct = 100.0 * static_cast<double>(cpu_after - cpu_before) / scan_total;
  // Loopback TCP charges much of the delivery to the sender's CPU time:
  // the bare client's share is the floor of what any client pays.
  out->bare_cpu_pct = 100.0 * static_cast<double>(bare_cpu) / bare_total;
  out->bare_cpu_us_per_run = static_cast<double>(bare_cpu) / 1000.0 / n;
  out->allocations_per_scan = static_cast<double>(allocs_after - allocs_before) / n;
  out->policy = Policy(pid);
  if (sched_before.switches >= 0 && sched_after.switches >= 0)
    out->switches_per_scan = static_cast<double>(sched_after.switches - sched_before.switches) / n;
  if (sched_before.migrations >= 0 && sched_after.migrations >= 0)
    out->migrations_per_scan =
        static_cast<double>(sched_after.migrations - sched_before.migrations) / n;
  return nullptr;
}

void Report(benchmark::State& state, const Paired& p) {
  state.SetIterationTime(p.scan_median * 1e-9);
  state.counters["lines"] = p.lines;
  state.counters["scan_us"] = p.scan_median / 1000.0;
  state.counters["bare_us"] = p.bare_median / 1000.0;
  state.counters["bare_alone_us"] = p.bare_alone_median / 1000.0;
  state.counters["bare_normal_alone_us"] = p.bare_normal_alone_median / 1000.0;
  state.counters["bare_policy"] = p.bare_policy;
  state.counters["ratio"] = p.scan_median / p.bare_median;
  // Microseconds a line: what a scan of another size would cost.
  state.counters["scan_us_per_line"] = p.scan_median / 1000.0 / p.lines;
  state.counters["bare_us_per_line"] = p.bare_median / 1000.0 / p.lines;
  state.counters["bare_normal_us_per_line"] = p.bare_normal_alone_median / 1000.0 / p.lines;
  state.counters["sim_cpu"] = g_placement.sim_cpu;
  state.counters["client_cpu"] = p.pinned ? g_placement.client_cpu : -1;
  state.counters["ratio_alone"] = p.scan_median / p.bare_alone_median;
  state.counters["cpu_us_per_scan"] = p.cpu_us_per_scan;
  state.counters["cpu_pct"] = p.cpu_pct;
  state.counters["bare_cpu_pct"] = p.bare_cpu_pct;
  // CPU per scan against the bare client's CPU per run of the same lines.
  state.counters["bare_cpu_us_per_run"] = p.bare_cpu_us_per_run;
  state.counters["cpu_vs_bare"] = p.cpu_us_per_scan / p.bare_cpu_us_per_run;
  state.counters["allocs_per_scan"] = p.allocations_per_scan;
  state.counters["bare_calls_per_scan"] = p.bare_calls_per_scan;
  state.counters["rt_policy"] = p.policy;
  if (p.switches_per_scan >= 0) state.counters["switches_per_scan"] = p.switches_per_scan;
  if (p.migrations_per_scan >= 0) state.counters["migrations_per_scan"] = p.migrations_per_scan;
}

// System calls per scan: strace attached for a run of scans.
void CountCalls(benchmark::State& state, int32_t code) {
  const std::string strace = FindStrace();
  if (strace.empty()) return;
  const int64_t scans = std::max<int64_t>(20, g_scans / 5);
  SyscallCount count;
  if (!count.Attach(strace, g_site->scanner(), g_site->env().path("strace.txt"))) return;
  for (int64_t i = 0; i < scans; ++i)
    if (TimedScan(code) < 0) return;
  const int64_t calls = count.Finish();
  if (calls >= 0)
    state.counters["calls_per_scan"] = static_cast<double>(calls) / static_cast<double>(scans);
}

bool EnsureScanner(uint16_t port) {
  if (g_site->scanner() > 0) return true;
  return g_site->StartScanner(port) && g_site->WaitReady() >= 0;
}

void BM_ScanVsBareClient(benchmark::State& state) {
  const bool forced = state.range(0) != 0;
  const int32_t code = forced ? kWakeReconfigure : kWakeScan;
  for (auto _ : state) {
    if (!EnsureScanner(g_site->sim_port())) {
      state.SkipWithError("ZORPA_sc did not start");
      return;
    }
    Paired p;
    if (const char* why = Pair(code, g_site->sim_port(), [] { return g_site->Log(); }, g_scans, &p)) {
      state.SkipWithError(why);
      return;
    }
    Report(state, p);
    state.counters["rss_peak_kib"] = static_cast<double>(StatusKb(g_site->scanner(), "VmHWM"));
    state.counters["rss_growth_kib"] = p.rss_growth_kib;
    CountCalls(state, code);
  }
}

// The same pairing against an instrument that takes `latency` ms a command;
// with rt 0 the scanner is moved to the normal class once ready, for
// comparison.
void BM_ScanAtLatency(benchmark::State& state) {
  const int latency = static_cast<int>(state.range(0));
  const bool real_time = state.range(1) != 0;
  for (auto _ : state) {
    g_site->StopScanner();
    simtest::SimProcess sim;
    const std::string ctl = g_site->env().path("ctl-" + std::to_string(latency) + ".sock");
    if (!sim.Start({"--tcp", "127.0.0.1:0", "--latency", std::to_string(latency), "--control", ctl})) {
      state.SkipWithError("hmp-sim did not start");
      return;
    }
    PinProcess(sim.pid(), g_placement.sim_cpu);
    if (!EnsureScanner(sim.port())) {
      state.SkipWithError("ZORPA_sc did not start");
      return;
    }
    if (!real_time) {
      const sched_param normal{};
      sched_setscheduler(g_site->scanner(), SCHED_OTHER, &normal);
      // Every thread: the class was set before they were started.
      const std::string dir = "/proc/" + std::to_string(g_site->scanner()) + "/task";
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
          if (e->d_name[0] != '.') sched_setscheduler(std::atoi(e->d_name), SCHED_OTHER, &normal);
        closedir(d);
      }
    }
    // A scan of 36 lines takes 36 latencies: fewer samples as it grows.
    const int64_t samples = std::max<int64_t>(10, g_scans / (4 * latency));
    Paired p;
    const char* why =
        Pair(kWakeScan, sim.port(), [&] { return simtest::Control(ctl, "log"); }, samples, &p);
    g_site->StopScanner();
    if (why != nullptr) {
      state.SkipWithError(why);
      return;
    }
    Report(state, p);
  }
}

void BM_WakeUpLatency(benchmark::State& state) {
  for (auto _ : state) {
    g_site->StopScanner();
    Relay relay;
    vtxbench::MailslotPair pair;
    if (!relay.Start(g_site->sim_port()) || !pair.Start()) {
      state.SkipWithError("relay or mailslot peer did not start");
      return;
    }
    if (!g_site->StartScanner(relay.port()) || g_site->WaitReady() < 0) {
      state.SkipWithError("ZORPA_sc did not start");
      return;
    }
    // Both ends of the round trip in the scanner's class, as the bare
    // client: two normal-class processes ping-pong on one CPU, which the
    // real-time scanner's threads never do.
    const SameClassAs same_class(g_site->scanner());
    const int policy = Policy(g_site->scanner());
    sched_param param{};
    if (policy >= 0 && sched_getparam(g_site->scanner(), &param) == 0)
      sched_setscheduler(pair.peer(), policy, &param);
    state.counters["pair_policy"] = SameClassAs::Current();
    std::vector<double> wake, round_trip;
    for (int64_t i = 0; i < g_wakeups + 5; ++i) {
      const int64_t rt = pair.RoundTrip();
      if (g_waiter.Arm() < 0) break;
      relay.Arm();
      const int64_t t0 = NowNs();
      if (rt < 0 || !g_site->Send(kWakeScan) || !g_waiter.Wait() || relay.to_instrument_ns() == 0) {
        state.SkipWithError("wake-up or round trip failed");
        return;
      }
      if (i < 5) continue;  // warm-up
      wake.push_back(static_cast<double>(relay.to_instrument_ns() - t0));
      round_trip.push_back(static_cast<double>(rt));
    }
    g_site->StopScanner();
    const double wake_median = vtxbench::Median(wake);
    const double rt_median = vtxbench::Median(round_trip);
    state.SetIterationTime(wake_median * 1e-9);
    state.counters["wake_us"] = wake_median / 1000.0;
    state.counters["round_trip_us"] = rt_median / 1000.0;
    state.counters["ratio"] = wake_median / rt_median;
  }
}

void BM_StartUpToReady(benchmark::State& state) {
  for (auto _ : state) {
    g_site->StopScanner();
    Relay relay;
    if (!relay.Start(g_site->sim_port())) {
      state.SkipWithError("relay did not start");
      return;
    }
    std::vector<double> ready, first_reply;
    for (int64_t i = 0; i < g_starts; ++i) {
      relay.Arm();
      int64_t t0 = 0;
      if (!g_site->StartScanner(relay.port(), &t0)) {
        state.SkipWithError("ZORPA_sc did not start");
        return;
      }
      const int64_t t1 = g_site->WaitReady();
      if (t1 < 0 || relay.from_instrument_ns() == 0) {
        state.SkipWithError("ZORPA_sc did not become ready");
        return;
      }
      ready.push_back(static_cast<double>(t1 - t0));
      first_reply.push_back(static_cast<double>(relay.from_instrument_ns() - t0));
      g_site->StopScanner();
    }
    const double ready_median = vtxbench::Median(ready);
    const double reply_median = vtxbench::Median(first_reply);
    state.SetIterationTime(ready_median * 1e-9);
    state.counters["ready_ms"] = ready_median / 1e6;
    state.counters["first_reply_ms"] = reply_median / 1e6;
    state.counters["ratio"] = ready_median / reply_median;
  }
}

}  // namespace

BENCHMARK(BM_ScanVsBareClient)
    ->ArgName("forced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanAtLatency)
    ->ArgNames({"latency_ms", "rt"})
    ->Args({1, 1})
    ->Args({5, 1})
    ->Args({10, 1})
    ->Args({5, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WakeUpLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartUpToReady)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (vtxbench::IsEchoPeer(argc, argv)) return vtxbench::RunEchoPeer();
  benchmark::Initialize(&argc, argv);
  // Our own option: --samples=N sets the scans and wake-ups per figure.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--samples=", 10) == 0) {
      g_scans = g_wakeups = std::max<int64_t>(10, std::atoll(argv[i] + 10));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  vtxbench::BenchEnv env;
  g_placement = PickCpus();
  Site site(env);
  if (!site.Prepare()) return 1;
  g_site = &site;
  if (!g_waiter.Start()) {
    std::fprintf(stderr, "no wake-up mailslot: error %d\n", errno);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  site.StopScanner();
  wake_Uninstall();
  return 0;
}
