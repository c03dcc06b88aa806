// vtx-runtime as a program: the database it lays out, read back byte by
// byte from the object directory, the scanner it starts, and what is left
// when it ends (nothing), also after the scanner crashed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/rt_demo.h"
#include "runtime/rt_system.h"
#include "support/runtime_process.h"
#include "support/sim_process.h"
#include "support/small_tmpfs.h"
#include "support/test_env.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint16_t U16(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}
uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  return U16(b, off) | (static_cast<uint32_t>(U16(b, off + 2)) << 16);
}
std::string Text(const std::vector<uint8_t>& b, size_t off, size_t width) {
  std::string s;
  for (size_t i = 0; i < width && b.at(off + i) != 0; ++i) s += static_cast<char>(b[off + i]);
  return s;
}

using vtxtest::RuntimeProcess;
constexpr int kWaitMs = RuntimeProcess::kWaitMs;

class RuntimeProcessTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    // What vtx-runtime gives its scanner, unless set already.
    unsetenv("VTX_SAVED_VALUES");
    unsetenv("VTX_BIN");
    site_dir_ = env_.path("site");
    ASSERT_NO_FATAL_FAILURE(MakeDemo(port_));
    objects_ = env_.path("rt-objects");
  }
  // The demo site for an instrument at 127.0.0.1:port, made again over the
  // last one.
  void MakeDemo(uint16_t port) {
    RtDemoInstrument where;
    where.host = "127.0.0.1";
    where.port = port;
    std::string com, error;
    ASSERT_EQ(rt_MakeDemo(site_dir_, where, true, &com, &error), 0) << error;
  }
  std::vector<std::string> Args(const std::string& scanner) const {
    return {"--log", "--object-dir", objects_, "--scanner", scanner, site_dir_ + "/demo.site"};
  }
  std::string Section(const std::string& name) const {
    return objects_ + "/section/Global/" + name;
  }

  uint16_t port_ = 9;  // nothing answers: the stand-in scanner never connects
  std::string site_dir_;
  std::string objects_;
};

TEST_F(RuntimeProcessTest, LaysOutTheDatabaseAsTheLayoutsSayAndRemovesItAtTheEnd) {
  setenv("RT_FAKE_MODE", "serve", 1);
  setenv("RT_FAKE_REPORT", env_.path("fake-report").c_str(), 1);
  RuntimeProcess rt(Args(RT_FAKE_SCANNER_PATH));
  ASSERT_TRUE(rt.Await("scanner: ready")) << rt.log();

  // qv_device: the segment head, the database header, one record and its
  // trailing sixth code.
  const std::vector<uint8_t> dev = Bytes(Section("qv_device"));
  ASSERT_GE(dev.size(), 128u + 4 + 790);
  EXPECT_EQ(U16(dev, 0), 0x4AFC);
  EXPECT_EQ(U32(dev, 4), dev.size() - 108);
  EXPECT_EQ(U32(dev, 8), 76u);
  EXPECT_EQ(U32(dev, 32), 108u);
  EXPECT_EQ(Text(dev, 76, 32), "qv_device");
  const uint32_t length = U32(dev, 112);
  EXPECT_EQ(length, 4u + 790);
  EXPECT_EQ(U32(dev, 120), 128 + length);
  EXPECT_EQ(U32(dev, 124), 128 + length + 140);
  EXPECT_EQ(dev.size(), 128 + length + 140 + 384);
  EXPECT_EQ(U32(dev, 128), 1u);
  const size_t r = 132;
  EXPECT_EQ(Text(dev, r + 0, 9), "ZORPA");
  EXPECT_EQ(Text(dev, r + 9, 25), "HMP4040 DEMO");
  EXPECT_EQ(U16(dev, r + 34), 1);
  EXPECT_EQ(Text(dev, r + 36, 12), "ZORPA_1");
  EXPECT_EQ(std::string(dev.begin() + r + 48, dev.begin() + r + 58),
            std::string("AIDIAODO\0\0", 10));
  EXPECT_EQ(std::string(dev.begin() + r + 788, dev.begin() + r + 790), "ST");
  // The configuration area is the device's config file from its byte 1.
  const std::vector<uint8_t> config = Bytes(site_dir_ + "/config/ZORPA_1/config");
  ASSERT_EQ(config.size(), 705u);
  EXPECT_TRUE(std::equal(config.begin() + 1, config.end(), dev.begin() + r + 60));
  EXPECT_EQ(dev.at(r + 784), 1);  // the stand-in scanner's ready flag

  // A value table, its configurations and its stamp, the channel file's time.
  const std::vector<uint8_t> ai = Bytes(Section("qv_AI"));
  EXPECT_EQ(U16(ai, 0), 0x4AFC);
  EXPECT_EQ(U32(ai, 112), 20u + 8 * 4);
  EXPECT_EQ(Text(ai, 128, 2), "AI");
  EXPECT_EQ(U16(ai, 130), 8);
  EXPECT_EQ(U16(ai, 132), 4);
  struct stat st {};
  ASSERT_EQ(stat((site_dir_ + "/config/ZORPA_1/ai").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int32_t>(U32(ai, 140)), static_cast<int32_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(U16(ai, 144), st.st_mtim.tv_nsec / 1000000);
  const std::vector<uint8_t> ai_file = Bytes(site_dir_ + "/config/ZORPA_1/ai");
  const std::vector<uint8_t> ai_conf = Bytes(Section("qv_AI_conf"));
  ASSERT_EQ(U32(ai_conf, 112), 4u * 216);
  EXPECT_TRUE(std::equal(ai_file.begin() + 8, ai_file.end(), ai_conf.begin() + 128));
  EXPECT_EQ(Text(Bytes(Section("qv_AI_event")), 76, 32), "qv_AI_event");

  // The processors: ALARM and SYSER, run by vtx-runtime; SYSER's channel
  // carries the device's print name as its Description.
  const std::vector<uint8_t> proc = Bytes(Section("qv_datproc"));
  ASSERT_EQ(U32(proc, 128), 2u);
  EXPECT_EQ(Text(proc, 132, 9), "ALARM");
  EXPECT_EQ(proc.at(132 + 37), 1);
  EXPECT_EQ(U32(proc, 132 + 40), static_cast<uint32_t>(rt.pid()));
  EXPECT_EQ(Text(proc, 192, 9), "SYSER");
  EXPECT_EQ(Text(proc, 192 + 34, 2), "SY");
  const std::vector<uint8_t> sy_conf = Bytes(Section("qv_SY_conf"));
  EXPECT_EQ(sy_conf.at(128 + 24), 3);  // a digital output
  EXPECT_EQ(Text(sy_conf, 128 + 8, 16), "HMP4040 DEMO");
  const std::vector<uint8_t> errors = Bytes(Section("qv_errors"));
  EXPECT_EQ(U32(errors, 112), 4u + 443 * 8);
  EXPECT_EQ(U32(errors, 128), 8u);
  EXPECT_EQ(U32(Bytes(Section("qv_loggers")), 128), 0u);
  const std::vector<uint8_t> mutex = Bytes(objects_ + "/mutex/Global/Global/qv_device.mut");
  ASSERT_EQ(mutex.size(), 64u);
  EXPECT_EQ(Text(mutex, 0, 4), "VTXM");

  // The scanner was started in the runtime's environment; its retained
  // outputs are kept beside the site, which outlives the run.
  std::ifstream report(env_.path("fake-report"));
  std::string root, objects, saved;
  std::getline(report, root);
  std::getline(report, objects);
  std::getline(report, saved);
  EXPECT_EQ(root, site_dir_ + "/config");
  EXPECT_EQ(objects, objects_);
  EXPECT_EQ(saved, site_dir_ + "/SAVED_VALUES");
  EXPECT_TRUE(std::filesystem::is_directory(saved));

  rt.Send("stop");
  EXPECT_TRUE(rt.Await("sent stop (31)")) << rt.log();
  EXPECT_TRUE(rt.Await("scanner: ended with exit status 0")) << rt.log();
  EXPECT_EQ(rt.Wait(), 0) << rt.log();
  EXPECT_FALSE(std::filesystem::exists(objects_));
}

TEST_F(RuntimeProcessTest, ASignalStopsTheScannerWithTheStopCodeFirst) {
  setenv("RT_FAKE_MODE", "serve", 1);
  RuntimeProcess rt(Args(RT_FAKE_SCANNER_PATH));
  ASSERT_TRUE(rt.Await("scanner: ready")) << rt.log();
  kill(rt.pid(), SIGINT);
  EXPECT_TRUE(rt.Await("sent stop (31)")) << rt.log();
  EXPECT_TRUE(rt.Await("scanner: ended with exit status 0")) << rt.log();
  EXPECT_EQ(rt.Wait(), 0) << rt.log();
  EXPECT_FALSE(std::filesystem::exists(objects_));
}

TEST_F(RuntimeProcessTest, ACrashedScannerIsReportedAndNothingIsLeft) {
  setenv("RT_FAKE_MODE", "crash", 1);
  RuntimeProcess rt(Args(RT_FAKE_SCANNER_PATH));
  EXPECT_TRUE(rt.Await("scanner: killed by signal " + std::to_string(SIGABRT))) << rt.log();
  EXPECT_EQ(rt.Wait(), 1) << rt.log();
  // The scanner's own wake-up mailslot went with the directory.
  EXPECT_FALSE(std::filesystem::exists(objects_));
}

// An object directory on a disk that fills up half-way through the layout:
// a clear error, the segments made so far removed, and the directory too.
TEST_F(RuntimeProcessTest, AFullObjectDirectoryIsReportedAndNothingIsLeft) {
  vtxtest::SmallTmpfs disk;
  const std::string root = env_.path("small");
  if (!disk.Mount(root, 64 * 1024)) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  objects_ = root + "/objects";
  RuntimeProcess rt(Args(RT_FAKE_SCANNER_PATH));
  EXPECT_TRUE(rt.Await("no room left in the object directory (error 112)")) << rt.log();
  EXPECT_TRUE(rt.Await("segments laid out before were removed")) << rt.log();
  EXPECT_EQ(rt.Wait(), 2) << rt.log();
  EXPECT_FALSE(std::filesystem::exists(objects_));
  EXPECT_EQ(vtxtest::FilesBelow(root), "");
}

TEST_F(RuntimeProcessTest, RefusesAnObjectDirectoryThatExists) {
  std::filesystem::create_directories(objects_);
  RuntimeProcess rt(Args(RT_FAKE_SCANNER_PATH));
  EXPECT_TRUE(rt.Await("error 183 (already exists)")) << rt.log();
  EXPECT_EQ(rt.Wait(), 2);
  EXPECT_TRUE(std::filesystem::exists(objects_));  // not ours to remove
}

TEST_F(RuntimeProcessTest, KeepsASavedValuesDirectoryAlreadyGiven) {
  setenv("RT_FAKE_MODE", "serve", 1);
  setenv("RT_FAKE_REPORT", env_.path("fake-report").c_str(), 1);
  setenv("VTX_SAVED_VALUES", env_.path("elsewhere").c_str(), 1);
  RuntimeProcess rt(Args(RT_FAKE_SCANNER_PATH));
  ASSERT_TRUE(rt.Await("scanner: ready")) << rt.log();
  rt.Send("stop");
  EXPECT_EQ(rt.Wait(), 0) << rt.log();
  std::ifstream report(env_.path("fake-report"));
  std::string line;
  for (int i = 0; i < 3; ++i) std::getline(report, line);
  EXPECT_EQ(line, env_.path("elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(site_dir_ + "/SAVED_VALUES"));
}

TEST_F(RuntimeProcessTest, MakeDemoRefusesWhatTheScannerCannotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"HostName",
       {"--instrument", "localhost:5025"},
       "--instrument localhost:5025: the host 'localhost' is a name"},
      {"NoPort", {"--instrument", "10.0.0.5"}, "'10.0.0.5' has no ':PORT'"},
      {"BadPort", {"--instrument", "10.0.0.5:70000"}, "the port '70000' is not"},
      {"NoInstrument", {}, "needs either --instrument HOST:PORT or --serial DEVICE"},
      {"Both", {"--instrument", "10.0.0.5:5025", "--serial", "/dev/ttyUSB0"}, "either"},
      {"BaudWithTcp", {"--instrument", "10.0.0.5:5025", "--baud", "9600"}, "--baud goes with"},
      {"BadBaud", {"--serial", "/dev/ttyUSB0", "--baud", "fast"}, "--baud fast: a bit rate"},
  };
  const std::string dir = env_.path("new-demo");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--make-demo", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RuntimeProcess rt(args);
    EXPECT_TRUE(rt.Await(c.error)) << c.name << ": " << rt.log();
    EXPECT_EQ(rt.Wait(), 2) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
  }
  RuntimeProcess rt({"--make-demo", dir, "--instrument", "10.0.0.5:5025"});
  EXPECT_TRUE(rt.Await(dir + "/demo.site")) << rt.log();
  EXPECT_EQ(rt.Wait(), 0);
}

#ifdef ZORPA_SC_PATH
// The scanner ends quietly when it finds no device record for the prefix
// of its file name; vtx-runtime, which laid the record out, says why.
TEST_F(RuntimeProcessTest, SaysWhyTheScannerEndedBeforeItWasReady) {
  struct Case {
    const char* name;
    const char* file;
    const char* why;
  };
  const Case cases[] = {
      {"OtherDriver", "OTHER_sc",
       "scanner: ended before it was ready: it found no device record for driver OTHER (its "
       "file name before the '_') number 1; the site's device is driver ZORPA number 1"},
      {"NoPrefix", "scanner",
       "scanner: ended before it was ready: its file name scanner has no driver prefix"},
  };
  for (const Case& c : cases) {
    const std::string link = env_.path(c.file);
    std::filesystem::create_symlink(ZORPA_SC_PATH, link);
    RuntimeProcess rt(Args(link));
    EXPECT_TRUE(rt.Await(c.why)) << c.name << ": " << rt.log();
    EXPECT_EQ(rt.Wait(), 1) << c.name;
  }
}

// A vtx-runtime killed outright leaves no scanner running: its parent-death
// signal stops it the orderly way.
TEST_F(RuntimeProcessTest, AKilledRuntimeTakesItsScannerWithIt) {
  // The orphaned scanner becomes this process's child, so its end can be
  // waited for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A real supply's timing: the signal may come in the middle of a scan.
  simtest::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:0", "--latency", "30:15"})) << sim.error();
  ASSERT_NO_FATAL_FAILURE(MakeDemo(sim.port()));
  RuntimeProcess rt(Args(ZORPA_SC_PATH));
  ASSERT_TRUE(rt.Await("scanner: ready")) << rt.log();
  const std::string& log = rt.log();
  const size_t at = log.find(", process ");
  ASSERT_NE(at, std::string::npos) << log;
  const pid_t scanner = static_cast<pid_t>(std::stol(log.substr(at + 10)));

  kill(rt.pid(), SIGKILL);
  EXPECT_EQ(rt.Wait(), 256 + SIGKILL);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, scanner, 0));
  ASSERT_GE(pidfd, 0) << "the scanner ended before it was watched";
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = poll(&p, 1, kWaitMs) == 1;
  close(pidfd);
  if (!ended) kill(scanner, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(scanner, &status, 0), scanner);
  EXPECT_TRUE(ended) << "the scanner outlived its runtime";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// `cmake --install` puts the scanner, its plug-in and the tools side by side
// and the README beside them; the installed scanner, which finds its
// plug-in beside it and nowhere else, serves the installed simulator.
TEST_F(RuntimeProcessTest, TheInstalledProgramsReachAScan) {
  const std::string prefix = env_.path("prefix");
  {
    RuntimeProcess install({"--install", VTX_BUILD_DIR, "--prefix", prefix}, VTX_CMAKE_COMMAND);
    install.Await("no such line: read to the end");
    ASSERT_EQ(install.Wait(), 0) << install.log();
  }
  const std::string bin = prefix + "/bin/";
  for (const std::string& file :
       {bin + "ZORPA_sc", bin + "ZORPA_ex.so", bin + "ZORPA_cf.so", bin + "hmp-sim",
        bin + "vtx-runtime", bin + "vtx-config-host", prefix + "/" VTX_INSTALL_DOCDIR "/README.md"})
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;

  RuntimeProcess sim({"--tcp", "127.0.0.1:0", "--latency", "30:15", "--do", "set load 1 100"},
                     bin + "hmp-sim");
  ASSERT_TRUE(sim.Await("listening tcp 127.0.0.1:")) << sim.log();
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(sim.log().substr(sim.log().rfind(':') + 1)));
  {
    RuntimeProcess demo({"--make-demo", site_dir_ + "-installed", "--instrument",
                         "127.0.0.1:" + std::to_string(port)},
                        bin + "vtx-runtime");
    ASSERT_EQ(demo.Wait(), 0);
  }
  std::filesystem::create_directories(env_.path("empty-bin"));
  setenv("VTX_BIN", env_.path("empty-bin").c_str(), 1);
  RuntimeProcess rt({"--log", "--object-dir", objects_, "--scanner", bin + "ZORPA_sc",
                     site_dir_ + "-installed/demo.site"},
                    bin + "vtx-runtime");
  EXPECT_TRUE(rt.Await("AI.4 OUT1_OVP 32.500 V")) << rt.log();
  // The port text of the statistics comes from the plug-in.
  EXPECT_TRUE(rt.Await("ST statistics: status ENABLED 127.0.0.1")) << rt.log();
  rt.Send("stop");
  EXPECT_TRUE(rt.Await("scanner: ended with exit status 0")) << rt.log();
  EXPECT_EQ(rt.Wait(), 0) << rt.log();
}

// A build that lacks some of what is installed (one that built only the
// scanner) installs nothing and says what to build.
TEST_F(RuntimeProcessTest, AnInstallFromAnIncompleteBuildLeavesThePrefixAsItWas) {
  const std::string build = env_.path("partial-build");
  {
    RuntimeProcess configure({"-S", VTX_SOURCE_DIR, "-B", build, "-G", VTX_CMAKE_GENERATOR},
                             VTX_CMAKE_COMMAND);
    configure.Await("no such line: read to the end");
    ASSERT_EQ(configure.Wait(), 0) << configure.log();
  }
  std::filesystem::create_directories(build + "/bin");
  std::filesystem::copy_file(std::string(VTX_BUILD_DIR) + "/bin/ZORPA_sc", build + "/bin/ZORPA_sc");
  const std::string prefix = env_.path("prefix");
  RuntimeProcess install({"--install", build, "--prefix", prefix}, VTX_CMAKE_COMMAND);
  EXPECT_TRUE(install.Await("Build what is installed first")) << install.log();
  EXPECT_NE(install.Wait(), 0);
  EXPECT_NE(install.log().find(build + "/bin/ZORPA_cf.so"), std::string::npos) << install.log();
  EXPECT_EQ(install.log().find(build + "/bin/ZORPA_sc\n"), std::string::npos) << install.log();
  EXPECT_FALSE(std::filesystem::exists(prefix)) << vtxtest::FilesBelow(prefix);
}

// The real scanner accepts the database: it reads the simulated supply,
// takes a set-point and stops on the stop code.
TEST_F(RuntimeProcessTest, TheScannerServesTheDatabase) {
  simtest::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:0", "--do", "set load 1 100"})) << sim.error();
  ASSERT_NO_FATAL_FAILURE(MakeDemo(sim.port()));
  setenv("VTXOS_EVENTLOG", env_.path("eventlog").c_str(), 1);
  setenv("VTXOS_DEBUGGER_OUTPUT", env_.path("debugger").c_str(), 1);
  RuntimeProcess rt(Args(ZORPA_SC_PATH));
  ASSERT_TRUE(rt.Await("AI.4 OUT1_OVP 32.500 V")) << rt.log();
  rt.Send("set AO 2 0.5");
  rt.Send("set AO 1 12.5");
  rt.Send("set DO 1 on");
  EXPECT_TRUE(rt.Await("alarm: AI.1 OUT1_V alarm raised high, priority 100, value 12.500"))
      << rt.log();
  EXPECT_TRUE(rt.Await("AI.2 OUT1_I 0.125 A")) << rt.log();
  rt.Send("stop");
  EXPECT_TRUE(rt.Await("scanner: ended with exit status 0")) << rt.log();
  EXPECT_EQ(rt.Wait(), 0) << rt.log();
  EXPECT_FALSE(std::filesystem::exists(objects_));
}

// The demo's outputs are retained: set-points and switches saved when the
// scanner stops come back at its next start and are written to the
// supply, here a fresh one whose outputs are off at 0 V.
TEST_F(RuntimeProcessTest, RetainedSetPointsComeBackAfterARestart) {
  uint16_t port = 0;
  {
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:0", "--do", "set load 1 100"})) << sim.error();
    port = sim.port();
    ASSERT_NO_FATAL_FAILURE(MakeDemo(port));
    RuntimeProcess rt(Args(ZORPA_SC_PATH));
    ASSERT_TRUE(rt.Await("AI.4 OUT1_OVP 32.500 V")) << rt.log();
    rt.Send("set AO 2 0.5");
    rt.Send("set AO 1 7.5");
    rt.Send("set DO 1 on");
    ASSERT_TRUE(rt.Await("AI.1 OUT1_V 7.500 V")) << rt.log();
    rt.Send("stop");
    ASSERT_EQ(rt.Wait(), 0) << rt.log();
  }
  for (const char* file : {"ZORPA_1_ao.bin", "ZORPA_1_ao.tag", "ZORPA_1_do.bin", "ZORPA_1_do.tag"})
    EXPECT_TRUE(std::filesystem::is_regular_file(site_dir_ + "/SAVED_VALUES/" + file)) << file;

  simtest::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:" + std::to_string(port), "--do", "set load 1 100"}))
      << sim.error();
  RuntimeProcess rt(Args(ZORPA_SC_PATH));
  EXPECT_TRUE(rt.Await("AO.1 OUT1_VSET 7.500 V")) << rt.log();
  EXPECT_TRUE(rt.Await("AO.2 OUT1_ISET 0.500 A")) << rt.log();
  EXPECT_TRUE(rt.Await("DI.1 OUT1_ON on")) << rt.log();
  EXPECT_TRUE(rt.Await("AI.1 OUT1_V 7.500 V")) << rt.log();
  rt.Send("stop");
  EXPECT_EQ(rt.Wait(), 0) << rt.log();
}
#endif

}  // namespace
