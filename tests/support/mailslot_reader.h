// A mailslot a test reads as the process it stands for would: an alarm or
// logger process's records, a scanner's wake-up codes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_security.h"

namespace vtxtest {

class MailslotReader {
 public:
  using Bytes = std::vector<uint8_t>;

  MailslotReader() = default;
  MailslotReader(const MailslotReader&) = delete;
  MailslotReader& operator=(const MailslotReader&) = delete;
  ~MailslotReader() { close(); }

  // Creates \\.\mailslot\<name>; a failure fails the test.
  void open(const std::string& name) {
    OsSecurityAttributes sa{};
    ASSERT_EQ(os_BuildSecurityAttributes(&sa), 0);
    handle_ = os_CreateMailslot(("\\\\.\\mailslot\\" + name).c_str(), 0, 0, &sa);
    ASSERT_GE(handle_, 0) << name << " errno " << errno;
  }
  void close() {
    if (handle_ >= 0) os_CloseHandle(handle_);
    handle_ = -1;
  }
  // Every message waiting.
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    for (;;) {
      Bytes buf(4096);
      uint32_t got = 0;
      if (os_ReadMailslot(handle_, buf.data(), static_cast<uint32_t>(buf.size()), &got, -1) != 0)
        return out;
      buf.resize(got);
      out.push_back(buf);
    }
  }
  // Every message waiting, each a 4-byte wake-up code.
  std::vector<int32_t> codes() {
    std::vector<int32_t> out;
    for (const Bytes& m : take()) {
      EXPECT_EQ(m.size(), 4u);
      int32_t c = 0;
      if (m.size() == 4) std::memcpy(&c, m.data(), 4);
      out.push_back(c);
    }
    return out;
  }

 private:
  int handle_ = -1;
};

}  // namespace vtxtest
