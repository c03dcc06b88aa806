/*
 * Counts logged requests by their beginning, once a further exchange has brought the log up to
 * date.
 */
#include "runtime_client/client_fixture.h"

#include "runtime_client/rts_connection.h"

namespace clienttest {

size_t ClientTest::Sent(const std::string& request) {
  const std::string sentinel = "pipe: QE, -> ";
  // Taken before the call, so an older QE line cannot end the wait.
  const size_t before = rt_->Count(sentinel);
  char reply[16];
  uint32_t length = sizeof reply;
  EXPECT_EQ(rts_CallText(nullptr, "QE,", reply, &length), 1);
  EXPECT_TRUE(rt_->AwaitCount(sentinel, before + 1)) << rt_->log();
  return rt_->Count("pipe: " + request);
}

}  // namespace clienttest
