// The instrument link against the real hmp-sim, over TCP and over its
// pseudo-terminal: replies, faults, time-outs, the traffic counts, and the
// ways an open fails.
#include "zorpa_sc/instrument_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_registry.h"
#include "sim_link.h"

namespace {

using linktest::Counts;
using linktest::Transport;

// The line feed is part of the expected reply, because the tests compare the whole buffer and the
// link hands the line back with its terminator.
constexpr const char* kIdentity = "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n";

// One transaction's results, gathered before any later call can change errno or the buffer.
struct Outcome {
  int rc;
  int err;
  int64_t ms;
  std::string reply;  // the whole buffer, NULs and all
};

// A reply_size of 0 passes a null buffer, which is how the tests send commands without reading.
// The buffer starts full of 'x', so NULs found after a reply must have been written by the link,
// and an untouched buffer can be told from a cleared one.
Outcome Transact(const std::string& command, int reply_size, char fill = 'x') {
  std::string buffer(static_cast<size_t>(reply_size), fill);
  errno = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = link_Transact(command.data(), static_cast<int>(command.size()),
                               reply_size > 0 ? buffer.data() : nullptr, reply_size);
  // Saved straight after the call, since the clock and string work below may change errno.
  const int err = errno;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return {rc, err, ms, buffer};
}

// A reply buffer holding `text` and NULs after it.
std::string Padded(const std::string& text, size_t size) {
  std::string s = text;
  // Also shortens a text longer than the buffer; the expected replies used here all fit, the
  // longest being 99 characters in 100.
  s.resize(size, '\0');
  return s;
}

// The identification, the synchronisation query's reply.
bool IsIdentity(const char* line) { return std::strncmp(line, "HAMEG,", 6) == 0; }

// Each test runs once per transport against its own simulator. SetUp opens nothing, so a test that
// needs the link has to call link_Open itself, and the failure test can begin without one.
class LinkTest : public linktest::SimLinkTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    // An ASSERT inside a helper returns from that helper alone; this wrapper stops SetUp as well
    // when the simulator does not start.
    ASSERT_NO_FATAL_FAILURE(StartSim(GetParam()));
    link_SetSyncQuery("*IDN?\n", IsIdentity);
    settings_ = Settings();
  }
  bool Tcp() const { return GetParam() == Transport::kTcp; }
  // The same time-out is reported with a different error code by each transport, so shared tests
  // compare with this and not with a constant.
  int TimeoutCode() const { return Tcp() ? oserr::kWsaTimedOut : oserr::kTimeout; }
  // Sends without reading. Given queries instead of settings, it leaves their replies waiting on
  // the line, which the synchronisation test uses on purpose.
  void Send(const std::string& lines) { ASSERT_EQ(Transact(lines, 0).rc, 0) << lines; }

  ConnectionSettings settings_{};
};

INSTANTIATE_TEST_SUITE_P(Transports, LinkTest,
                         ::testing::Values(Transport::kTcp, Transport::kSerial),
                         [](const auto& info) { return linktest::TransportName(info.param); });

// Runs one transaction per row and checks result, buffer, traffic counts and elapsed time. The
// first count grows by the buffer size and not by the bytes received: the seven bytes of
// "12.345\n" add 100. The fifth grows by the length of the command, 11 for "MEAS:VOLT?\n". A
// time-out raises the third and fourth and leaves the first two alone.
TEST_P(LinkTest, EdgeCasesOfATransaction) {
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  Send("INST OUT1\nVOLT 12.345\nOUTP ON\n");
  // 6 + 93 = 99 characters, so a buffer of 100 has exactly one byte left for the terminator.
  const std::string long_reply = "12.345" + std::string(93, '#');
  struct Case {
    const char* name;
    const char* fault;  // control command, or null
    std::string command;
    int reply_size;
    int rc;
    std::string reply;  // the whole buffer when rc is 0
    Counts counts;
    // Bounds on the elapsed time. Four pieces 40 ms apart have three gaps, about 120 ms, hence the
    // floor of 100 for the split reply; the row without a reply has to take about one time-out of
    // a second.
    int64_t min_ms, max_ms;
  } cases[] = {
      {"a setting reads nothing", nullptr, "SYST:MIX\n", 10, 0, std::string(10, 'x'),
       Counts{10, 1, 0, 0, 9, 1, 0}, 0, 500},
      {"a reply up to its line feed", nullptr, "MEAS:VOLT?\n", 100, 0, Padded("12.345\n", 100),
       Counts{100, 1, 0, 0, 11, 1, 0}, 0, 500},
      {"a reply in pieces is joined", "fault split 4 40 times 1", "*IDN?\n", 100, 0,
       Padded(kIdentity, 100), Counts{100, 1, 0, 0, 6, 1, 0}, 100, 900},
      {"an over-long reply is cut and terminated", "fault long 300 times 1", "MEAS:VOLT?\n", 100, 0,
       Padded(long_reply, 100), Counts{100, 1, 0, 0, 11, 1, 0}, 0, 500},
      {"no reply", "fault noreply times 1", "MEAS:CURR?\n", 100, -1, "",
       Counts{0, 0, 1, 1, 11, 1, 0}, 950, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr) {
      ASSERT_EQ(Ctl(c.fault), "ok");
    }
    // Read after the control command and just before the transaction, so the difference covers
    // this transaction alone.
    const Counts before = ReadCounts();
    const Outcome o = Transact(c.command, c.reply_size);
    EXPECT_EQ(o.rc, c.rc);
    // The buffer is compared on success only; for a failure the error code is what counts.
    if (c.rc == 0) {
      EXPECT_EQ(o.reply, c.reply);
    } else {
      EXPECT_EQ(o.err, TimeoutCode());
    }
    EXPECT_EQ(ReadCounts() - before, c.counts) << linktest::ToString(ReadCounts() - before);
    EXPECT_GE(o.ms, c.min_ms);
    EXPECT_LE(o.ms, c.max_ms);
    // The fault is cleared first, so the query below shows the state of the line and not a
    // leftover fault.
    ASSERT_EQ(Ctl("clear"), "ok");
    // Whatever the case left on the line, the next query gets its own reply.
    EXPECT_EQ(Transact("*IDN?\n", 100).reply, Padded(kIdentity, 100));
  }
}

// Each gap of 900 ms is shorter than the time-out of about a second, so a wait restarted by every
// byte would let the reply through after six gaps, 5400 ms. Failing within 1600 ms shows that one
// time-out covers the whole reply.
TEST_P(LinkTest, ATricklingReplyIsBoundedByOneTimeOut) {
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  // One byte of "12.345" and its line feed every 900 ms.
  Send("INST OUT1\nVOLT 12.345\nOUTP ON\n");
  ASSERT_EQ(Ctl("fault split 7 900 times 1"), "ok");
  const Outcome o = Transact("MEAS:VOLT?\n", 100);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, TimeoutCode());
  EXPECT_GE(o.ms, 950);
  EXPECT_LE(o.ms, 1600);
  // The link knows that the rest of a reply may still arrive, and reports itself out of step until
  // a query has been matched again.
  EXPECT_EQ(link_InStep(), 0);
  // The rest of the trickle is never taken for a later reply. Over TCP it
  // dies with the connection; a serial line is back in step once the
  // instrument has sent it all.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Outcome identity;
  // TCP gets a single attempt, which has to succeed. A serial line is asked again while the
  // trickle lasts; its 5400 ms fit well inside the bound of 10 seconds.
  do {
    identity = Transact("*IDN?\n", 100);
    if (identity.rc == 0) break;
  } while (!Tcp() && std::chrono::steady_clock::now() < bound);
  EXPECT_EQ(identity.reply, Padded(kIdentity, 100));
  EXPECT_EQ(Transact("MEAS:VOLT?\n", 100).reply, Padded("12.345\n", 100));
  EXPECT_EQ(link_InStep(), 1);
}

// Leaves three unread replies on the line and then synchronises, which has to skip them and hand
// back the identification. A measurement afterwards shows that no stale line is left in front of
// its reply.
TEST_P(LinkTest, TheSynchronisationDiscardsEveryLineBeforeItsReply) {
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  Send("INST OUT1\nVOLT 7\nOUTP ON\n");
  // Three queries whose replies nobody reads, then the identification.
  Send("MEAS:VOLT?\nVOLT:PROT?\nOUTP:STAT?\n");
  // Sending queries without reading their replies is enough to put the link out of step, although
  // no call failed.
  EXPECT_EQ(link_InStep(), 0);
  const Counts before = ReadCounts();
  char reply[100];
  ASSERT_EQ(link_Synchronise(reply, sizeof reply), 0) << errno;
  EXPECT_EQ(std::string(reply), kIdentity);
  EXPECT_EQ(link_InStep(), 1);
  // The synchronisation counts as one ordinary transaction: 6 bytes sent for "*IDN?\n" and 100 for
  // the buffer. The three discarded lines do not show.
  EXPECT_EQ(ReadCounts() - before, (Counts{100, 1, 0, 0, 6, 1, 0}));
  EXPECT_EQ(Transact("MEAS:VOLT?\n", 100).reply, Padded("7.000\n", 100));

  // An identification longer than the buffer is known by its head; what
  // goes back is cut and terminated, and the rest of the line is dropped.
  ASSERT_EQ(Ctl("fault long 700 on *IDN? times 1"), "ok");
  // Filled with 'x', so the NUL expected at index 99 has to come from the link.
  std::string cut(100, 'x');
  ASSERT_EQ(link_Synchronise(cut.data(), static_cast<int>(cut.size())), 0) << errno;
  // Compares without the line feed, because in the lengthened reply the text goes on where the
  // line feed would have been.
  EXPECT_EQ(cut.substr(0, std::strlen(kIdentity) - 1), std::string(kIdentity, std::strlen(kIdentity) - 1));
  EXPECT_EQ(cut[99], '\0');
  // A length of 99 means that no NUL comes earlier: the kept part fills the buffer up to its
  // terminator.
  EXPECT_EQ(std::strlen(cut.c_str()), 99u);
  EXPECT_EQ(Transact("MEAS:VOLT?\n", 100).reply, Padded("7.000\n", 100));
}

// With the identification suppressed, the call has to wait its full time, fail with the
// transport's time-out code and leave the link out of step. The next ordinary query must still get
// its own reply.
TEST_P(LinkTest, ASynchronisationWithoutItsReplyFails) {
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  ASSERT_EQ(Ctl("fault noreply times 1"), "ok");
  const Counts before = ReadCounts();
  char reply[100];
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(link_Synchronise(reply, sizeof reply), -1);
  EXPECT_EQ(errno, TimeoutCode());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLinkSyncWaitMs));
  // The six bytes were sent, so the send counts grow as usual, while the reply side shows a
  // time-out and a failure instead of a read.
  EXPECT_EQ(ReadCounts() - before, (Counts{0, 0, 1, 1, 6, 1, 0}));
  EXPECT_EQ(link_InStep(), 0);
  EXPECT_EQ(Transact("*IDN?\n", 100).reply, Padded(kIdentity, 100));
}

// A reply that comes late, by more or less than the link's time-out, is
// never taken for another query: every reply the link hands back is the
// one its own query asked for, and the link gets back into step.
class LateReplyTest : public linktest::SimLinkTest,
                      public ::testing::WithParamInterface<std::tuple<Transport, int>> {
 protected:
  void SetUp() override {
    // The parameter is a pair here: the transport comes first and the delay in milliseconds
    // second.
    ASSERT_NO_FATAL_FAILURE(StartSim(std::get<0>(GetParam())));
    link_SetSyncQuery("*IDN?\n", IsIdentity);
    settings_ = Settings();
  }
  ConnectionSettings settings_{};
};

// Two transports times six delays give twelve tests. The delays run from 600 ms, inside the
// time-out, through about one time-out to 4000 ms, when several queries have already failed.
INSTANTIATE_TEST_SUITE_P(
    Delays, LateReplyTest,
    ::testing::Combine(::testing::Values(Transport::kTcp, Transport::kSerial),
                       ::testing::Values(600, 1000, 1500, 2000, 2500, 4000)),
    [](const auto& info) {
      return linktest::TransportName(std::get<0>(info.param)) + "Late" +
             std::to_string(std::get<1>(info.param)) + "ms";
    });

TEST_P(LateReplyTest, NoReplyIsTakenForAnotherQuery) {
  const int late_ms = std::get<1>(GetParam());
  // A load of 100 on output 1 at 5 V draws 0.05 A, which gives the "0.0500" expected below. The
  // two replies differ, so one taken for the other shows at once.
  ASSERT_EQ(Ctl("set load 1 100"), "ok");
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  ASSERT_EQ(Transact("INST OUT1\nVOLT 5\nOUTP ON\n", 0).rc, 0);
  ASSERT_EQ(Ctl("fault late " + std::to_string(late_ms) + " times 1"), "ok");
  const struct {
    const char* query;
    std::string reply;
  } queries[] = {{"MEAS:VOLT?\n", "5.000\n"}, {"MEAS:CURR?\n", "0.0500\n"}};
  const auto start = std::chrono::steady_clock::now();
  // Polling goes on for three seconds after the late reply is due, so its arrival falls inside the
  // loop.
  const auto end = start + std::chrono::milliseconds(late_ms + 3000);
  int answered_in_a_row = 0;
  // Ends when the time is up and four queries in a row were answered. The counter n also moves on
  // after a failure, so a timed-out voltage query is followed by a current query, just where a
  // late "5.000" would be mistaken for an answer.
  for (int n = 0; std::chrono::steady_clock::now() < end || answered_in_a_row < 4; ++n) {
    // Stops a link that never gets back into step; without this limit the loop would not end.
    ASSERT_LT(std::chrono::steady_clock::now(), end + std::chrono::seconds(10));
    const auto& q = queries[n % 2];
    const Outcome o = Transact(q.query, 100);
    // A failed query is allowed here and merely restarts the run of four. What fails the test is a
    // successful call with the wrong reply.
    if (o.rc != 0) {
      answered_in_a_row = 0;
      continue;
    }
    ASSERT_EQ(o.reply, Padded(q.reply, 100)) << "query " << n << " after " << o.ms << " ms";
    ++answered_in_a_row;
  }
  EXPECT_EQ(link_InStep(), 1);
}

// The generation rises whenever what the instrument was told may have been
// lost, and only then; and after a loss every line, a setting too, goes
// once the link is back in step.
TEST_P(LinkTest, TheGenerationRisesWhenWhatWasToldMayBeLost) {
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  const uint32_t opened = link_Generation();
  Send("INST OUT1\nVOLT 5\n");
  EXPECT_EQ(Transact("MEAS:VOLT?\n", 100).rc, 0);
  EXPECT_EQ(link_Generation(), opened);

  ASSERT_EQ(Ctl("fault noreply times 1"), "ok");
  EXPECT_EQ(Transact("MEAS:VOLT?\n", 100).rc, -1);
  const uint32_t lost = link_Generation();
  EXPECT_NE(lost, opened);
  TakeReceived();
  Send("INST OUT2\n");
  // Over TCP a fresh connection, on the serial line its synchronisation
  // first: both a generation of their own.
  using Lines = std::vector<std::string>;
  const Lines want = Tcp() ? Lines{"INST OUT2"} : Lines{"*IDN?", "INST OUT2"};
  EXPECT_EQ(TakeReceived(), want);
  const uint32_t again = link_Generation();
  EXPECT_NE(again, lost);
  EXPECT_EQ(Transact("MEAS:VOLT?\n", 100).rc, 0);
  EXPECT_EQ(link_Generation(), again);

  // A reply with more behind it is taken, and the step is lost after it.
  ASSERT_EQ(Ctl("fault long 300 times 1"), "ok");
  EXPECT_EQ(Transact("MEAS:VOLT?\n", 100).rc, 0);
  EXPECT_NE(link_Generation(), again);
  const uint32_t cut = link_Generation();
  link_LoseStep();
  EXPECT_NE(link_Generation(), cut);
  const uint32_t before_open = link_Generation();
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  EXPECT_NE(link_Generation(), before_open);
}

// How a reply is split off the bytes as they come, in pieces of every size.
TEST(LinkReplyTest, TheFirstLineThatIsNotStaleIsTheReply) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t room;
    bool drop_stale;
    LinkReplyState state;
    std::string reply;
    // Pieces up to this size end at the reply's line feed: what follows
    // is not read, as the link reads no further.
    size_t ends_at_reply = 0;
  } cases[] = {
      {"a line", "12.345\n", 99, true, kLinkReplyDone, "12.345\n"},
      {"stale identifications first", "HAMEG,a,b,c\nHAMEG,d,e,f\n0\n", 99, true,
       kLinkReplyDone, "0\n"},
      {"an identification asked for", "HAMEG,a,b,c\n", 99, false, kLinkReplyDone,
       "HAMEG,a,b,c\n"},
      {"bytes after the reply", "1\n2\n", 99, true, kLinkReplyOutOfStep, "1\n", 2},
      {"the room filled", "123456789", 5, true, kLinkReplyOutOfStep, "12345"},
      {"no line feed yet", "12", 99, true, kLinkReplyMore, "12"},
  };
  auto is_identity = [](const char* line) { return std::strncmp(line, "HAMEG,", 6) == 0; };
  for (const Case& c : cases) {
    for (size_t piece = 1; piece <= c.bytes.size(); ++piece) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::string buffer(c.room + 1, '\0');
      LinkReplyReader r;
      link_BeginReply(&r, buffer.data(), c.room, c.drop_stale ? +is_identity : nullptr);
      LinkReplyState state = kLinkReplyMore;
      for (size_t at = 0; at < c.bytes.size() && state == kLinkReplyMore;) {
        const size_t n = std::min<size_t>({piece, c.bytes.size() - at, r.room - r.got});
        std::memcpy(buffer.data() + r.got, c.bytes.data() + at, n);
        at += n;
        state = link_AddReplyBytes(&r, static_cast<uint32_t>(n));
      }
      EXPECT_EQ(state, piece <= c.ends_at_reply ? kLinkReplyDone : c.state);
      EXPECT_EQ(std::string(buffer.c_str()), c.reply);
      EXPECT_EQ(buffer.find_first_not_of('\0', c.reply.size()), std::string::npos);
    }
  }
}

// Goes through failures without a working instrument: a query with nothing open, a connection kind
// the link rejects, and a rejected open after a good one.
TEST_P(LinkTest, EveryFailureLeavesItsCode) {
  // Nothing open yet: the send fails.
  Counts before = ReadCounts();
  Outcome o = Transact("*IDN?\n", 100);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, oserr::kInvalidHandle);
  // Nothing was sent, so the byte count stays 0; the failure shows in the fourth and the last
  // count.
  EXPECT_EQ(ReadCounts() - before, (Counts{0, 0, 0, 1, 0, 0, 1}));

  ConnectionSettings other = settings_;
  other.connection = 2;
  errno = 0;
  EXPECT_EQ(link_Open(&other), -1);
  EXPECT_EQ(errno, oserr::kInvalidParameter);

  // A failed open leaves nothing open, even after a working link.
  ASSERT_EQ(link_Open(&settings_), 0);
  EXPECT_EQ(link_Open(&other), -1);
  // An invalid handle, and not a reply, shows that the rejected open had closed the earlier link
  // too.
  EXPECT_EQ(Transact("*IDN?\n", 100).err, oserr::kInvalidHandle);
}

// A second open without a close in between has to replace the first and still work, and a closed
// link has to fail its queries until it is opened again.
TEST_P(LinkTest, OpeningTwiceInARowAndClosing) {
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  EXPECT_EQ(Transact("*IDN?\n", 100).reply, Padded(kIdentity, 100));
  link_Close();
  EXPECT_EQ(Transact("*IDN?\n", 100).rc, -1);
  link_Close();  // closing a closed link does nothing
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  EXPECT_EQ(Transact("*IDN?\n", 100).reply, Padded(kIdentity, 100));
}

class TcpLinkTest : public linktest::SimLinkTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSim(Transport::kTcp));
    settings_ = Settings();
  }
  ConnectionSettings settings_{};
};

// Each row makes the connection fail in another way and expects its own code. Only the unanswered
// connection may take about one time-out; the other two have to fail within 500 ms.
TEST_F(TcpLinkTest, ConnectFailures) {
  struct Case {
    const char* name;
    const char* fault;
    const char* address;
    int err;
    int64_t min_ms, max_ms;
  } cases[] = {
      {"refused", "refuse on", "127.0.0.1", oserr::kWsaConnRefused, 0, 500},
      {"unanswered", "busy on", "127.0.0.1", oserr::kWsaTimedOut, 950, 1800},
      {"not an address", nullptr, "127.0.0.300", oserr::kWsaAddrNotAvail, 0, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr) {
      ASSERT_EQ(Ctl(c.fault), "ok");
    }
    // A fresh copy for each row, so that a changed address does not reach the next one.
    ConnectionSettings s = settings_;
    std::strcpy(s.ip_address, c.address);
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link_Open(&s), -1);
    EXPECT_EQ(errno, c.err);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
    EXPECT_EQ(Transact("*IDN?\n", 100).err, oserr::kInvalidHandle);
    // Both switches are turned off whichever the row used, so every row starts from a simulator
    // that accepts connections.
    ASSERT_EQ(Ctl("refuse off"), "ok");
    ASSERT_EQ(Ctl("busy off"), "ok");
  }
}

TEST_F(TcpLinkTest, OnlyTheLowSixteenBitsOfThePortCount) {
  // Adding 0x10000 leaves the low sixteen bits as they were: 5025 would become 70561, which is
  // 5025 again once cut to sixteen bits.
  settings_.tcp_port += 0x10000u;
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  EXPECT_EQ(Transact("*IDN?\n", 100).reply, Padded(kIdentity, 100));
}

// A connection lost in the middle of a reply is a failure with its own code: the fourth count
// grows while the time-out count stays 0.
TEST_F(TcpLinkTest, AConnectionClosedBeforeTheLineFeedFails) {
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  ASSERT_EQ(Ctl("drop midreply"), "ok");
  const Counts before = ReadCounts();
  const Outcome o = Transact("*IDN?\n", 100);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, oserr::kWsaConnReset);
  EXPECT_EQ(ReadCounts() - before, (Counts{0, 0, 0, 1, 6, 1, 0}));
}

class SerialLinkTest : public linktest::SimLinkTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSim(Transport::kSerial));
    settings_ = Settings();
  }
  ConnectionSettings settings_{};
};

// A port in use and a baud rate of 0 fail with different codes. Each failure is followed by a good
// open, which would not work if the failed attempt kept hold of the port.
TEST_F(SerialLinkTest, OpenFailures) {
  ASSERT_EQ(Ctl("busy on"), "ok");
  errno = 0;
  EXPECT_EQ(link_Open(&settings_), -1);
  EXPECT_EQ(errno, oserr::kAccessDenied);
  ASSERT_EQ(Ctl("busy off"), "ok");
  // Free again: the next attempt opens it.
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  EXPECT_EQ(Transact("*IDN?\n", 100).reply, Padded(kIdentity, 100));

  ConnectionSettings zero = settings_;
  zero.baud_rate = 0;
  errno = 0;
  EXPECT_EQ(link_Open(&zero), -1);
  EXPECT_EQ(errno, oserr::kInvalidParameter);
  EXPECT_EQ(Transact("*IDN?\n", 100).err, oserr::kInvalidHandle);
  // The failed attempt released the port.
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
}

TEST_F(SerialLinkTest, ASixCharacterPortName) {
  // The name fills its field; its terminator lies in the reserved bytes.
  HKEY key = nullptr;
  // The port name is looked up through this key: the value's name is the device path, here the
  // simulator's pseudo-terminal, and its data is the name given to the port.
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const std::string port = "COM123";
  ASSERT_EQ(os_RegSetValueEx(key, sim_.pty().c_str(), 0, REG_SZ,
                             reinterpret_cast<const uint8_t*>(port.c_str()),
                             static_cast<uint32_t>(port.size() + 1)),
            0);
  os_RegCloseKey(key);
  // Copies the six characters without a NUL, so the byte after the field must already be zero for
  // the name to end there.
  std::memcpy(settings_.com_port, port.data(), 6);
  ASSERT_EQ(link_Open(&settings_), 0) << errno;
  EXPECT_EQ(Transact("*IDN?\n", 100).reply, Padded(kIdentity, 100));
}

}  // namespace
