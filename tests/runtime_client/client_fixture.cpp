#include "runtime_client/client_fixture.h"

#include "runtime_client/rts_devices.h"

namespace clienttest {

size_t ClientTest::Sent(const std::string& request) {
  const std::string sentinel = "pipe: QE, -> ";
  const size_t before = rt_->Count(sentinel);
  EXPECT_EQ(rts_CountDevices(nullptr), 1);
  EXPECT_TRUE(rt_->AwaitCount(sentinel, before + 1)) << rt_->log();
  return rt_->Count("pipe: " + request);
}

}  // namespace clienttest
