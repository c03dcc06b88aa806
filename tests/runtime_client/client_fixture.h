// The runtime-server client against the world it talks to: vtx-runtime
// playing the runtime server for the demo site (with loggers), started
// without a scanner in an object directory that this test process then
// shares as a client on the same computer; or a server the test scripts
// itself (support/fake_pipe_server.h) for replies no real server sends.
// The client's trace lines go to the process's debug output, switched on
// for the debugger output file of the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "database/debug_output.h"
#include "database/product_name.h"
#include "platform/os_registry.h"
#include "runtime/rt_demo.h"
#include "runtime_client/rts_connection.h"
#include "support/runtime_process.h"
#include "support/test_env.h"

namespace clienttest {

namespace fs = std::filesystem;

inline constexpr const char* kTraceName = "RTSTEST";

// Two active loggers and one that is not.
inline const std::vector<std::string> kLoggers = {
    "logger LOG1 trend 1 on", "logger LOG2 trend 2 on", "logger LOG3 alarm 1 off"};

// A REG_SZ value under HKEY_LOCAL_MACHINE\<key> of the registry root
// `root` (this computer's when empty).
inline void SetMachineText(const std::string& key, const std::string& name,
                           const std::string& text) {
  HKEY k = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, "", 0, KEY_ALL_ACCESS, nullptr,
                              &k, &disposition),
            0);
  ASSERT_EQ(
      os_RegSetValueEx(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                       static_cast<uint32_t>(text.size() + 1)),
      0);
  os_RegCloseKey(k);
}

inline void DeleteMachineValue(const std::string& key, const std::string& name) {
  HKEY k = nullptr;
  if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k) != 0) return;
  os_RegDeleteValue(k, name.c_str());
  os_RegCloseKey(k);
}

inline constexpr const char* kRuntimeKey = "SOFTWARE\\Quenvald\\Vantorix";

class ClientTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    for (const char* v : {"VTX_DEVICES", "VTX_PROCESSORS", "VTX_LOGGERS", "VTX_BIN",
                          "VTX_CURRENT_CONFIG", "VTX_SAVED_VALUES"})
      unsetenv(v);
    SetMachineText(std::string("SOFTWARE\\Quenvald\\") + prod_GetProductName(),
                   std::string(kTraceName) + "_Debug", "ON");
    debug_Create(kTraceName);
    rts_TestForgetConnections();
  }
  void TearDown() override { debug_Destroy(); }

  // The demo site with `lines` added (and its own table lines dropped when
  // `own_tables` is false), served by vtx-runtime without a scanner; this
  // process becomes its client.
  void StartRuntime(const std::vector<std::string>& lines = kLoggers, bool own_tables = true) {
    site_ = env_.path("site");
    RtDemoInstrument where;
    where.host = "127.0.0.1";
    where.port = 9;
    std::string com, error;
    ASSERT_EQ(rt_MakeDemo(site_, where, true, &com, &error), 0) << error;
    std::string text;
    std::istringstream in(vtxtest::ReadFile(site_ + "/demo.site"));
    for (std::string line; std::getline(in, line);)
      if (own_tables || line.rfind("table", 0) != 0) text += line + "\n";
    for (const std::string& l : lines) text += l + "\n";
    vtxtest::WriteFile(site_ + "/demo.site", text);
    root_ = site_ + "/config";
    objects_ = env_.path("rt-objects");
    rt_ = std::make_unique<vtxtest::RuntimeProcess>(
        std::vector<std::string>{"--log", "--object-dir", objects_, site_ + "/demo.site"});
    ASSERT_TRUE(rt_->Await("runtime: database of")) << rt_->log();
    setenv("VTXOS_OBJECT_DIR", objects_.c_str(), 1);
    setenv("VTX_CURRENT_CONFIG", root_.c_str(), 1);
  }
  // Waits for vtx-runtime's line of an exchange: "<request> -> <reply>".
  bool AwaitPipe(const std::string& exchange) { return rt_->Await("pipe: " + exchange); }
  // The number of exchanges logged so far whose request begins with
  // `request`, after a request on the same connection has made sure that
  // those before it were logged.
  size_t Sent(const std::string& request);

  std::string Trace() const { return vtxtest::ReadFile(env_.path("debugger.txt")); }

  std::string site_, root_, objects_;
  std::unique_ptr<vtxtest::RuntimeProcess> rt_;
  int sentinels_ = 0;
};

}  // namespace clienttest
