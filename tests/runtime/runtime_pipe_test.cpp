// vtx-runtime's side of the runtime-server pipe: the capture files it
// leaves in the configuration root, and its pipe server among clients that
// do not play by the rules: one that never reads its replies, more
// connections than it serves, descriptors run out, a message without its
// length. The scans go on at their rate through all of it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/db_directory.h"
#include "platform/os_event.h"
#include "platform/os_pipe.h"
#include "runtime/pipe/rt_pipe_answers.h"
#include "runtime/pipe/rt_pipe_server.h"
#include "runtime/rt_demo.h"
#include "support/runtime_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

RtPipeModel DemoModel() {
  RtPipeModel m;
  RtPipeDevice d;
  d.name = "ZORPA";
  d.print_name = "HMP4040 DEMO";
  d.directory = "ZORPA_1";
  d.codes = {"AI", "DI", "AO", "DO", "", "ST"};
  d.counts = {4, 3, 3, 2, 0, 10};
  m.devices.push_back(d);
  m.processors.push_back({"ALARM", "ALARM", "", 'D', 0, true});
  m.loggers.push_back({"LOG1", "trend", 1, true});
  return m;
}

// A name planted where the runtime stages a capture file sends nothing
// anywhere else, and the files are the runtime's own, for its user and the
// administrators, as every file the system writes.
TEST(RuntimeCaptureFiles, AreWrittenWholeWithTheSecurityAttributesAndFollowNoPlantedName) {
  vtxtest::IsolatedEnv env;
  const std::string root = env.path("config");
  fs::create_directories(root);
  const std::string victim = env.path("victim");
  vtxtest::WriteFile(victim, "not the runtime's");
  for (const char* name : {"DATPROC.TXT", "DEVCAP.TXT", "LOGCAP.TXT"})
    fs::create_symlink(victim, root + "/" + name + std::string(".new"));

  std::string error;
  ASSERT_EQ(rt_WriteCaptureFiles(root, DemoModel(), &error), 0) << error;
  EXPECT_EQ(vtxtest::ReadFile(victim), "not the runtime's");
  EXPECT_NE(vtxtest::ReadFile(root + "/DEVCAP.TXT").find("\nZORPA,1,HMP4040 DEMO,AI:4,DI:3,AO:3,DO:2,,ST:10\n"),
            std::string::npos);
  for (const char* name : {"DATPROC.TXT", "DEVCAP.TXT", "LOGCAP.TXT"}) {
    struct stat st {};
    ASSERT_EQ(lstat((root + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
  }
}

// vtx-runtime serving the demo site with the stand-in scanner, which counts
// the scan requests it receives; this process is the pipe's client.
class RuntimePipeServer : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    const std::string site = env_.path("site");
    RtDemoInstrument where;
    where.host = "127.0.0.1";
    where.port = 9;
    std::string com, error;
    ASSERT_EQ(rt_MakeDemo(site, where, true, &com, &error), 0) << error;
    objects_ = env_.path("rt-objects");
    setenv("RT_FAKE_MODE", "serve", 1);
    rt_ = std::make_unique<vtxtest::RuntimeProcess>(std::vector<std::string>{
        "--log", "--object-dir", objects_, "--scanner", RT_FAKE_SCANNER_PATH, site + "/demo.site"});
    ASSERT_TRUE(rt_->Await("scanner: ready")) << rt_->log();
    setenv("VTXOS_OBJECT_DIR", objects_.c_str(), 1);
    ASSERT_EQ(db_OpenDevices(), 0);
    device_ = db_FindDevice("ZORPA", 1);
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    for (const int fd : connections_) os_CloseHandle(fd);
    if (rt_ != nullptr) {
      rt_->Send("stop");
      EXPECT_EQ(rt_->Wait(), 0) << rt_->log();
    }
  }
  int Connect() {
    const int fd = os_OpenPipe("\\\\.\\pipe\\vantorix");
    if (fd >= 0) connections_.push_back(fd);
    return fd;
  }
  // The scan requests counted so far (the stand-in keeps the count in its
  // record's last-scan field).
  int Scans() const { return device_->scan_duration_ms; }
  // Whether `more` further scan requests arrive within wait_ms: at 500 ms
  // a scan, 4 take 2 s. The runtime's log is read meanwhile, so that its
  // output never holds it up.
  bool ScansGoOn(int more = 4, int wait_ms = 4000) {
    const int target = Scans() + more;
    const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Scans() < target && Clock::now() < end) rt_->Await("(a line never written)", 20);
    return Scans() >= target;
  }
  // One exchange on a connection, waiting at most wait_ms for the reply.
  static std::string Exchange(int fd, const std::string& request, uint32_t wait_ms = 5000) {
    const std::string text = request + std::string(1, '\0');
    if (os_WritePipeMessage(fd, text.data(), static_cast<uint32_t>(text.size()), 1000) != 0)
      return "(not sent: " + std::to_string(errno) + ")";
    char reply[256];
    uint32_t n = 0;
    if (os_ReadPipeMessage(fd, reply, sizeof reply, &n, wait_ms) != 0)
      return "(no reply: " + std::to_string(errno) + ")";
    return std::string(reply, strnlen(reply, n));
  }
  // The processor time the runtime has used, in ms.
  long CpuMs() const {
    std::ifstream in("/proc/" + std::to_string(rt_->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stol(field);
      if (i == 15) system = std::stol(field);
    }
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
  }

  std::string objects_;
  std::unique_ptr<vtxtest::RuntimeProcess> rt_;
  DeviceRecord* device_ = nullptr;
  std::vector<int> connections_;
};

// Clients that send request after request and read no reply: the replies
// that find no room are not waited for, and each such connection is
// dropped with the reason.
TEST_F(RuntimePipeServer, ClientsThatNeverReadDelayNoScan) {
  // Replies of 70000 bytes: a few fill what a connection holds.
  rt_->Send("fault TL oversize");
  ASSERT_TRUE(rt_->Await("replies to TL are now 70000 bytes long")) << rt_->log();
  const std::string request = std::string("TL,*,1") + '\0';
  constexpr int kClients = 4;
  for (int i = 0; i < kClients; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    // Until the runtime takes no more of its requests.
    for (int sent = 0; sent < 20000; ++sent)
      if (os_WritePipeMessage(fd, request.data(), static_cast<uint32_t>(request.size()), 200) != 0)
        break;
  }
  EXPECT_TRUE(ScansGoOn()) << Scans() << " scans\n" << rt_->log();
  EXPECT_TRUE(rt_->AwaitCount("pipe: closed a connection: the client read no reply for 500 ms",
                              kClients))
      << rt_->log();
  for (const int fd : connections_) {
    // The replies that were sent may be read; then the connection ends.
    char reply[256];
    uint32_t n = 0;
    int replies = 0;
    while (os_ReadPipeMessage(fd, reply, sizeof reply, &n, 5000) == 0) ++replies;
    EXPECT_EQ(errno, 109) << "after " << replies << " replies";
  }
  // Another client is served as ever.
  const int other = Connect();
  ASSERT_GE(other, 0);
  EXPECT_EQ(Exchange(other, "QE,"), "1");
}

// More clients than it serves: the ones beyond its bound wait in the
// pipe's backlog, unanswered, and are served once others close.
TEST_F(RuntimePipeServer, HoldsABoundedNumberOfConnections) {
  for (size_t i = 0; i < kRtMaxPipeClients + 8; ++i) ASSERT_GE(Connect(), 0) << i;
  EXPECT_TRUE(rt_->Await("pipe: " + std::to_string(kRtMaxPipeClients) + " connections held"))
      << rt_->log();
  EXPECT_EQ(Exchange(connections_.front(), "QE,"), "1");
  const int last = connections_.back();
  EXPECT_EQ(Exchange(last, "QE,", 300), "(no reply: 1460)") << "beyond the bound";
  EXPECT_TRUE(ScansGoOn());
  for (int i = 0; i < 10; ++i) os_CloseHandle(connections_[static_cast<size_t>(i)]);
  connections_.erase(connections_.begin(), connections_.begin() + 10);
  char reply[16];
  uint32_t n = 0;
  ASSERT_EQ(os_ReadPipeMessage(last, reply, sizeof reply, &n, 5000), 0) << errno;
  EXPECT_EQ(std::string(reply, strnlen(reply, n)), "1");
}

// With its descriptors used up, the runtime cannot take a waiting client:
// it says so and rests instead of trying again at once, and takes the
// client once descriptors are free again.
TEST_F(RuntimePipeServer, RunningOutOfDescriptorsCostsNoSpin) {
  size_t open = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(rt_->pid()) + "/fd"))
    ++open;
  rlimit lim{};
  ASSERT_EQ(prlimit(rt_->pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  lim.rlim_cur = open + 4;
  ASSERT_EQ(prlimit(rt_->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  for (int i = 0; i < 12; ++i) ASSERT_GE(Connect(), 0) << i;
  EXPECT_TRUE(rt_->Await("pipe: cannot take a new connection: error 4 (too many open files)"))
      << rt_->log();
  const long before = CpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuMs() - before, 300) << "ms of processor time in a second";
  for (int i = 0; i < 8; ++i) os_CloseHandle(connections_[static_cast<size_t>(i)]);
  connections_.erase(connections_.begin(), connections_.begin() + 8);
  char reply[16];
  uint32_t n = 0;
  const std::string request = std::string("QE,") + '\0';
  ASSERT_EQ(os_WritePipeMessage(connections_.back(), request.data(), 4, 1000), 0);
  ASSERT_EQ(os_ReadPipeMessage(connections_.back(), reply, sizeof reply, &n, 5000), 0) << errno;
  EXPECT_EQ(std::string(reply, strnlen(reply, n)), "1");
  lim.rlim_cur = lim.rlim_max;
  EXPECT_EQ(prlimit(rt_->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
}

// A peer that sends the request text alone, without the length in front
// of it, is told nothing but the log says why it was dropped.
TEST_F(RuntimePipeServer, SaysWhyItDropsAMessageWithoutItsLength) {
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "QE,", 4, 0), 4);
  EXPECT_TRUE(rt_->Await("pipe: closed a connection: a message of 4 bytes whose first 4 bytes "
                         "give a length of 2901329; a message is a 4-byte little-endian length "
                         "and then that many bytes of the request"))
      << rt_->log();
  char byte = 0;
  EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "closed";
  EXPECT_EQ(Exchange(Connect(), "QE,"), "1");
}

}  // namespace
