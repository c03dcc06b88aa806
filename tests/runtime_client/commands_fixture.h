// What the command tests share: a configuration root of the test's own for
// the capture files, those files written line by line, and the connection
// table closed after each test, so no test meets another's connection.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime_client/client_fixture.h"
#include "runtime_client/rts_connection.h"

namespace clienttest {

class CommandsTest : public ClientTest {
 protected:
  void TearDown() override {
    rts_CloseAllConnections();
    ClientTest::TearDown();
  }
  // A configuration root of the test's own, with no server to ask.
  void UseConfigRoot() {
    root_ = env_.path("config");
    std::filesystem::create_directories(root_);
    setenv("VTX_CURRENT_CONFIG", root_.c_str(), 1);
  }
  void WriteCapture(const std::string& file, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    vtxtest::WriteFile(root_ + "/" + file, text);
  }
};

}  // namespace clienttest
