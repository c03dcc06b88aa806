/*
 * Checks the event log written as text, a line per event, holding source, type, category, id, user
 * and message. The fixture reads the log back from its own tree; the last two tests point
 * VTXOS_EVENTLOG elsewhere or unset it, to reach the failure and the syslog route.
 */
#include "platform/os_eventlog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"
#include "platform/os_process.h"
#include "support/test_env.h"

namespace {

class OsEventLog : public vtxtest::IsolatedTest {
 protected:
  std::string log() const { return vtxtest::ReadFile(env_.path("eventlog.txt")); }
};

TEST_F(OsEventLog, OneLinePerEventWithTypeIdUserAndText) {
  ASSERT_EQ(os_ReportEvent(".", "Vantorix", kOsEventError, 0, 102, "operator", "first"), 0);
  ASSERT_EQ(os_ReportEvent(nullptr, "Vantorix", kOsEventWarning, 3, 7, nullptr, "second"), 0);
  // Type 0x40 has no name and is printed as decimal 64; an empty user reads as "-", like a null
  // one.
  ASSERT_EQ(os_ReportEvent("", "Vantorix", 0x40, 0, 102, "", ""), 0);
  EXPECT_EQ(log(),
            "Vantorix: error 0 102 operator: first\n"
            "Vantorix: warning 3 7 -: second\n"
            "Vantorix: 64 0 102 -: \n");
}

TEST_F(OsEventLog, ControlCharactersAndFormatsCannotShapeTheRecord) {
  // Line feeds, carriage return, tab and escape each become one space, so an event cannot start a
  // second line; the % sequences must come out unchanged.
  ASSERT_EQ(os_ReportEvent(".", "Pro\nduct", kOsEventError, 0, 102, "u\r",
                           "line one\nline two\t%s%n%x\x1b[2J"),
            0);
  EXPECT_EQ(log(), "Pro duct: error 0 102 u : line one line two %s%n%x [2J\n");
}

TEST_F(OsEventLog, OwnComputerIsLocalAndAnotherIsUnreachable) {
  char host[256];
  uint32_t size = sizeof(host);
  ASSERT_EQ(os_GetComputerName(host, &size), 1);
  std::string upper(host, size);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(os_ReportEvent(("\\\\" + upper).c_str(), "V", kOsEventError, 0, 1, nullptr, "x"), 0);
  EXPECT_EQ(os_ReportEvent(upper.c_str(), "V", kOsEventError, 0, 1, nullptr, "y"), 0);

  errno = 0;
  EXPECT_EQ(os_ReportEvent("\\\\no-such-host-here", "V", kOsEventError, 0, 1, nullptr, "z"), -1);
  EXPECT_EQ(errno, oserr::kBadNetPath);
  EXPECT_EQ(log(), "V: error 0 1 -: x\nV: error 0 1 -: y\n");
}

TEST_F(OsEventLog, UnwritableFileFailsWithTheCode) {
  setenv("VTXOS_EVENTLOG", env_.path("missing/dir/log.txt").c_str(), 1);
  errno = 0;
  EXPECT_EQ(os_ReportEvent(".", "V", kOsEventError, 0, 1, nullptr, "x"), -1);
  EXPECT_EQ(errno, oserr::kFileNotFound);
}

TEST_F(OsEventLog, SyslogTakesTextAsDataAndKeepsErrno) {
  unsetenv("VTXOS_EVENTLOG");
  // An arbitrary value that the successful call must leave in place.
  errno = 4711;
  EXPECT_EQ(
      os_ReportEvent(".", "vtx-test", kOsEventInformation, 0, 102, nullptr, "%s%s%s%n test event"),
      0);
  EXPECT_EQ(errno, 4711);
}

}  // namespace
