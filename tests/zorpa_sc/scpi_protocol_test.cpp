// The power supply's scan and configuration hooks against the real
// hmp-sim, asserted on the lines the simulator received.
#include "zorpa_sc/scpi_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "sim_link.h"
#include "support/test_env.h"
#include "zorpa_sc/instrument_link.h"


namespace {

using linktest::Transport;
using Lines = std::vector<std::string>;

// Tests seed a status with this: a channel that is read comes out as kStatusHasValue alone, while
// one that is passed over or fails keeps both bits.
constexpr uint32_t kBadWithValue = kStatusBad | kStatusHasValue;

// Builds the raw bytes of a configuration that is zero elsewhere. The type sits at hw_offset and
// the output in the byte after it, stored unsigned, so output -1 becomes 255. The enable bit comes
// from analog_flag for digital channels too, so the digital tests rely on both kinds keeping it in
// the same place.
ChannelConfig Channel(uint8_t kind, size_t hw_offset, uint8_t type, int8_t output, bool enabled) {
  ChannelConfig c{};
  c.bytes[24] = kind;
  const uint32_t flags = enabled ? analog_flag::kEnable : 0;
  std::memcpy(c.bytes + kChanFlagsOffset, &flags, sizeof flags);
  c.bytes[hw_offset] = type;
  c.bytes[hw_offset + 1] = static_cast<uint8_t>(output);
  return c;
}
// The kind byte says analog input even when the tests hand the channel to the output hooks, so
// those hooks are exercised on type, output and enable flag, not on the kind.
ChannelConfig Analog(uint8_t type, int8_t output, bool enabled = true) {
  return Channel(kChanTypeAI, kChanAnalogHwOffset, type, output, enabled);
}
ChannelConfig Digital(uint8_t type, int8_t output, bool enabled = true) {
  return Channel(kChanTypeDI, kChanDigitalHwOffset, type, output, enabled);
}

// Base of the tests that need a live link. Each test gets its own simulator and an opened device,
// and compares the exact lines that arrived; both Send and Take go over the same link as the
// hooks, so everything arrives in the order it was sent.
class ScpiTest : public linktest::SimLinkTest {
 protected:
  // Brings up the simulator, then the sockets, then the device, as each step needs the one before.
  // A fatal assertion leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  void Start(Transport transport, const std::vector<std::string>& sim_args = {}) {
    ASSERT_NO_FATAL_FAILURE(StartSim(transport, sim_args));
    const ConnectionSettings s = Settings();
    // The settings have to be in the record before the two calls below receive it.
    std::memcpy(record_.config_area + offsetof(DeviceConfigArea, settings), &s, sizeof s);
    ASSERT_EQ(scpi_StartSockets(&record_), 0);
    ASSERT_EQ(scpi_OpenDevice(&record_), 0) << errno;
    // The *IDN? in this list is the opening's own; the one that Take sends has already been
    // dropped.
    EXPECT_EQ(Take(), Lines({"SYST:MIX", "*IDN?", "*CLS"}));
  }
  // The device is closed before the base class takes down its part. A test may have closed it
  // already, as HooksThatDoNoScanning does, so a second close has to be accepted.
  void TearDown() override {
    scpi_CloseDevice();
    SimLinkTest::TearDown();
  }
  // Lines sent straight to the instrument, to set it up.
  void Send(const std::string& lines) {
    // With no reply buffer nothing is awaited, so this can return before the simulator has handled
    // the lines. Tests that compare lines afterwards call Take once to wait for these and discard
    // them. Every line needs its own newline in the string.
    ASSERT_EQ(link_Transact(lines.data(), static_cast<int>(lines.size()), nullptr, 0), 0);
  }
  // The lines the instrument received since the last call. A query of its
  // own makes sure every line before it has been taken in.
  Lines Take() {
    char reply[kScpiReplySize];
    // EXPECT rather than ASSERT, because an ASSERT can only return from a void function.
    EXPECT_EQ(link_Transact("*IDN?\n", 6, reply, sizeof reply), 0) << errno;
    Lines lines = TakeReceived();
    EXPECT_FALSE(lines.empty());
    // The last line is the query sent above, since nothing follows it on the link; only the lines
    // of the code under test remain.
    if (!lines.empty()) lines.pop_back();
    return lines;
  }

  // Kept as a member because some tests open the device again with the same settings.
  DeviceRecord record_{};
};

class ScpiTransportTest : public ScpiTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(GetParam())); }
};

INSTANTIATE_TEST_SUITE_P(Transports, ScpiTransportTest,
                         ::testing::Values(Transport::kTcp, Transport::kSerial),
                         [](const auto& info) { return linktest::TransportName(info.param); });

class ScpiTcpTest : public ScpiTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(Transport::kTcp)); }
};

// Output 2 gives 12.5 V into 100 ohms, so its current must read 0.125 A, while output 1 was never
// switched on and reads 0. A mixed-up selection would therefore show in the values as well as in
// the lines.
TEST_P(ScpiTransportTest, ConsecutiveChannelsShareASelection) {
  ASSERT_EQ(Ctl("set load 2 100"), "ok");
  Send("INST OUT2\nVOLT 12.5\nCURR 1\nOUTP ON\n");
  Take();
  const ChannelConfig ai[] = {Analog(kHwVoltage, 1), Analog(kHwCurrent, 1), Analog(kHwVoltage, 2),
                              Analog(kHwCurrent, 2)};
  const Lines want = {"INST OUT1", "MEAS:VOLT?", "MEAS:CURR?",
                      "INST OUT2", "MEAS:VOLT?", "MEAS:CURR?"};
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    // Seeded bad and with -1, a value no channel here can measure, so that a channel left unread
    // cannot pass.
    uint32_t status[4] = {kBadWithValue, kBadWithValue, kBadWithValue, kBadWithValue};
    float values[4] = {-1, -1, -1, -1};
    ASSERT_EQ(scpi_ReadAnalogInputs(nullptr, 4, ai, status, values), 0) << errno;
    // Each scan starts with a selection of its own.
    EXPECT_EQ(Take(), want);
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_EQ(values[1], 0.0f);
    EXPECT_EQ(values[2], 12.5f);
    EXPECT_EQ(values[3], 0.125f);
    for (uint32_t s : status) EXPECT_EQ(s, kStatusHasValue);
  }

  // Only neighbours in the table share a selection. Channels are served in table order and not
  // grouped by output, so output 1 is selected twice here.
  const ChannelConfig apart[] = {Analog(kHwVoltage, 1), Analog(kHwVoltage, 2),
                                 Analog(kHwVoltage, 1)};
  uint32_t status[3] = {};
  float values[3] = {};
  ASSERT_EQ(scpi_ReadAnalogInputs(nullptr, 3, apart, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines({"INST OUT1", "MEAS:VOLT?", "INST OUT2", "MEAS:VOLT?", "INST OUT1",
                           "MEAS:VOLT?"}));
}

TEST_F(ScpiTcpTest, ChannelsThatAreNotServed) {
  // Disabled, unassigned, an output no instrument has, an unknown Type
  // (selected, then passed over), and one that is served. All were good:
  // an enabled channel that is not read is bad, never its last value.
  const ChannelConfig ai[] = {
      Analog(kHwVoltage, 1, false), Analog(kHwVoltage, 0), Analog(kHwVoltage, 5),
      Analog(kHwVoltage, -1),       Analog(9, 3),          Analog(kHwVoltageProtection, 3)};
  uint32_t status[6];
  float values[6];
  for (int i = 0; i < 6; ++i) status[i] = kStatusHasValue, values[i] = -1;
  ASSERT_EQ(scpi_ReadAnalogInputs(nullptr, 6, ai, status, values), 0) << errno;
  // Output 3 is selected once for two channels: the unknown type 9 selects it and asks nothing,
  // and the protection channel after it finds it selected. Outputs 0, 5 and -1 cause no line at
  // all.
  EXPECT_EQ(Take(), Lines({"INST OUT3", "VOLT:PROT?"}));
  EXPECT_EQ(status[0], kStatusHasValue);  // disabled: the scan cycle marks it
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(status[i], kBadWithValue) << i;
    EXPECT_EQ(values[i], -1.0f) << i;
  }
  EXPECT_EQ(status[5], kStatusHasValue);
  EXPECT_EQ(values[5], 32.5f);
}

// The number at the start of the reply counts and what follows it, such as a unit or a line end,
// is ignored. A number out of range is still a success: 1e999 becomes infinity and 1e-50, below
// the smallest float, becomes 0. A reply that does not start with a number fails with errno 13,
// which also keeps an identification from being taken for a reading.
TEST(ScpiParseTest, RepliesReadAsTheInstrumentWritesThem) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* reply;
    int rc;
    float value;
  } floats[] = {
      {"12.500\n", 0, 12.5f},     {" +1.2000E+01\r\n", 0, 12.0f}, {"32.5V\n", 0, 32.5f},
      {"1e999\n", 0, inf},        {"-1e999\n", 0, -inf},        {"1e-50\n", 0, 0.0f},
      {"-0.0050\n", 0, -0.005f},  {"abc\n", -1, 0},              {"\n", -1, 0},
      {"HAMEG,HMP4040,1,2\n", -1, 0},
  };
  for (const Case& c : floats) {
    SCOPED_TRACE(c.reply);
    float value = -7;
    errno = 0;
    ASSERT_EQ(scpi_ParseFloatReply(c.reply, &value), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(errno, 13);
    }
  }
  // Checked apart from the table because NaN compares unequal even to itself.
  float nan = 0;
  ASSERT_EQ(scpi_ParseFloatReply("nan\n", &nan), 0);
  EXPECT_TRUE(std::isnan(nan));
  int state = -1;
  EXPECT_EQ(scpi_ParseIntReply("+1\r\n", &state), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(scpi_ParseIntReply("x\n", &state), -1);
}

// The two functions judge independently: the two-field "HAMEG,HMP4030" is no identification, yet
// its model still gives three outputs. Only an HMP4030, in either case of letters, gives three;
// anything else, a null pointer included, falls back to four.
TEST(ScpiParseTest, TheIdentificationNamesTheModel) {
  struct Case {
    const char* reply;
    bool identification;
    int outputs;
  } cases[] = {
      {"HAMEG,HMP4030,021457,HW50020003/SW2.41\n", true, 3},
      {"ROHDE&SCHWARZ,HMP4040,101234,HW50020003/SW2.51\r\n", true, 4},
      {"HAMEG, hmp4030 ,1,2\n", true, 3},
      {"HAMEG,HMP2020,1,2\n", true, 4},  // not understood: four outputs
      {"HAMEG,HMP4030\n", false, 3},
      {"12.000\n", false, 4},
      {"-222,\"Data out of range\"\n", false, 4},
      {"", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(scpi_IsIdentification(c.reply), c.identification);
    EXPECT_EQ(scpi_OutputsOf(c.reply), c.outputs);
  }
  EXPECT_EQ(scpi_OutputsOf(nullptr), 4);
}

// One lost reply is hidden by the second attempt, which selects the output again before it asks.
// Two lost replies use up both attempts: the handler returns -1 with the time-out as errno, and
// the channel keeps the status it came with.
TEST_F(ScpiTcpTest, AQueryIsTriedTwice) {
  const ChannelConfig ai[] = {Analog(kHwVoltageProtection, 1)};
  uint32_t status[1] = {kBadWithValue};
  float values[1] = {-1};
  ASSERT_EQ(Ctl("fault noreply times 1"), "ok");
  ASSERT_EQ(scpi_ReadAnalogInputs(nullptr, 1, ai, status, values), 0) << errno;
  EXPECT_EQ(values[0], 32.5f);
  EXPECT_EQ(status[0], kStatusHasValue);
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT:PROT?", "INST OUT1", "VOLT:PROT?"}));

  status[0] = kBadWithValue;
  ASSERT_EQ(Ctl("fault noreply times 2"), "ok");
  errno = 0;
  EXPECT_EQ(scpi_ReadAnalogInputs(nullptr, 1, ai, status, values), -1);
  EXPECT_EQ(errno, oserr::kWsaTimedOut);
  EXPECT_EQ(status[0], kBadWithValue);
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT:PROT?", "INST OUT1", "VOLT:PROT?"}));
}

// A reply that arrives but cannot be parsed is not asked for again. The fault spoils a single
// reply, so a second attempt would have succeeded; the -1 shows that there was none.
TEST_F(ScpiTcpTest, RepliesThatDoNotParse) {
  const ChannelConfig ai[] = {Analog(kHwVoltage, 1)};
  const ChannelConfig di[] = {Digital(kHwOutputStatus, 1)};
  uint32_t status[1] = {kBadWithValue};
  float values[1] = {-1};
  ASSERT_EQ(Ctl("fault garbage times 1"), "ok");
  errno = 0;
  EXPECT_EQ(scpi_ReadAnalogInputs(nullptr, 1, ai, status, values), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(status[0], kBadWithValue);
  ASSERT_EQ(Ctl("fault garbage times 1"), "ok");
  errno = 0;
  EXPECT_EQ(scpi_ReadDigitalInputs(nullptr, 1, di, status, nullptr), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(status[0], kBadWithValue);
}

TEST_F(ScpiTcpTest, DigitalInputsTakeTheLowestBitOfTheReply) {
  Send("INST OUT1\nOUTP ON\n");
  Take();
  const ChannelConfig di[] = {Digital(kHwOutputStatus, 1), Digital(kHwOutputStatus, 2),
                              Digital(kHwFuseActivation, 2), Digital(kHwFuseTripStatus, 2),
                              Digital(7, 3)};
  // The seeds differ so that each bit's handling shows. A reading clears the bad bit and sets or
  // clears kStatusState, as for output 2, which is off and loses the state it was seeded with. It
  // leaves kStatusHasValue as it was: the third channel starts without it and ends at 0.
  uint32_t status[5] = {kBadWithValue, kBadWithValue | kStatusState, kStatusState, kBadWithValue,
                        kStatusHasValue | kStatusState};
  ASSERT_EQ(scpi_ReadDigitalInputs(nullptr, 5, di, status, nullptr), 0) << errno;
  EXPECT_EQ(Take(), Lines({"INST OUT1", "OUTP:STAT?", "INST OUT2", "OUTP:STAT?", "FUSE:STAT?",
                           "FUSE:TRIP?", "INST OUT3"}));
  EXPECT_EQ(status[0], kStatusHasValue | kStatusState);
  EXPECT_EQ(status[1], kStatusHasValue);
  EXPECT_EQ(status[2], 0u);
  EXPECT_EQ(status[3], kStatusHasValue);
  EXPECT_EQ(status[4], kBadWithValue | kStatusState);  // unknown Type: not read, so bad
}

// The remembered arrays of an output kind, as the scan cycle keeps them.
template <size_t N>
struct Remembered {
  uint32_t status[N];
  float values[N];
  // Puts pointers to this object's arrays into the global scan_bindings, where the write handlers
  // look for the values to compare with. The object must stay alive while handlers run. Digital
  // outputs have no values, only the state bit in their status.
  void Bind(int kind) {
    scan_bindings[kind].count = N;
    scan_bindings[kind].remembered_status = status;
    scan_bindings[kind].remembered_values = kind == kKindAO ? values : nullptr;
  }
  // What the cycle remembers at the end of a scan.
  void Keep(const uint32_t* s, const float* v) {
    // The full N elements are copied, so the caller's arrays must be at least that long.
    std::memcpy(status, s, sizeof status);
    if (v != nullptr) std::memcpy(values, v, sizeof values);
  }
  // Without this the global binding would point into a finished test's stack. The binding is found
  // by its status pointer, so only the one that belongs to this object is reset, whichever kind it
  // was bound to.
  ~Remembered() {
    for (KindBinding& b : scan_bindings) {
      if (b.remembered_status == status) b = KindBinding{};
    }
  }
};

// Each write is decided by comparing the table with the remembered arrays, or by the force flag
// from the configuration hook. The steps below change one cause at a time and check that only the
// channels concerned are sent.
TEST_P(ScpiTransportTest, AnalogOutputsWriteWhatChanged) {
  const ChannelConfig ao[] = {Analog(kHwVoltage, 2), Analog(kHwCurrent, 2),
                              Analog(kHwVoltage, 1, false), Analog(7, 3), Analog(kHwFuseDelay, 4)};
  uint32_t status[5];
  float values[5] = {12.5f, 1.0f, 3.0f, 4.0f, 0.25f};
  for (uint32_t& s : status) s = kBadWithValue;
  Remembered<5> remembered{};
  for (uint32_t& s : remembered.status) s = kBadWithValue;
  remembered.Bind(kKindAO);

  // After the configuration hook every assigned channel is written.
  ASSERT_EQ(scpi_ForceAnalogWrites(nullptr, 5, ao), 0);
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 5, ao, status, values), 0) << errno;
  // Each setting is followed by a reading of the error queue, which tells whether it was accepted.
  // The unknown type 7 does not even select output 3, unlike an unknown type among the inputs.
  EXPECT_EQ(Take(), Lines({"INST OUT2", "VOLT 12.500000", "SYST:ERR?", "CURR 1.000000",
                           "SYST:ERR?", "INST OUT4", "FUSE:DEL 0.250000", "SYST:ERR?"}));
  EXPECT_EQ(status[0], kStatusHasValue);
  EXPECT_EQ(status[1], kStatusHasValue);
  EXPECT_EQ(status[2], kBadWithValue);  // disabled: kept
  EXPECT_EQ(status[3], kBadWithValue);  // unknown Type: never sent, so bad
  EXPECT_EQ(status[4], kStatusHasValue);
  // Stands in for the scan cycle. The handler does not update the remembered arrays itself, so
  // without this the next call would still see every value as changed.
  remembered.Keep(status, values);

  // Nothing changed: nothing is sent.
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 5, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(status[0], kStatusHasValue);
  EXPECT_EQ(status[2], kBadWithValue);

  // A new set-point, and a channel whose last write failed.
  values[1] = 0.5f;
  // The value is still 0.25; the bad bit in the remembered status is what makes the handler send
  // it again.
  remembered.status[4] |= kStatusBad;
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 5, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines({"INST OUT2", "CURR 0.500000", "SYST:ERR?", "INST OUT4",
                           "FUSE:DEL 0.250000", "SYST:ERR?"}));
  remembered.Keep(status, values);

  // Negative zero differs from zero bit for bit.
  values[0] = 0.0f;
  remembered.values[0] = -0.0f;
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 5, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines({"INST OUT2", "VOLT 0.000000", "SYST:ERR?"}));
}

TEST_P(ScpiTransportTest, DigitalOutputsWriteWhatChanged) {
  const ChannelConfig dout[] = {Digital(kHwOutputStatus, 1), Digital(kHwFuseActivation, 1),
                                Digital(kHwFuseTripStatus, 2), Digital(kHwOutputStatus, 3, false)};
  // For an output kStatusState is the state asked for: set gives ON and clear gives OFF, so the
  // fuse channel with status 0 is sent as FUSE:STAT OFF.
  uint32_t status[4] = {kStatusState, 0, kStatusState, kStatusState};
  Remembered<4> remembered{};
  for (uint32_t& s : remembered.status) s = kStatusBad;
  remembered.Bind(kKindDO);

  ASSERT_EQ(scpi_ForceDigitalWrites(nullptr, 4, dout), 0);
  ASSERT_EQ(scpi_WriteDigitalOutputs(nullptr, 4, dout, status, nullptr), 0) << errno;
  // The trip state cannot be set: only its output is selected.
  EXPECT_EQ(Take(), Lines({"INST OUT1", "OUTP:STAT ON", "SYST:ERR?", "FUSE:STAT OFF", "SYST:ERR?",
                           "INST OUT2"}));
  EXPECT_EQ(status[0], kStatusState);
  EXPECT_EQ(status[1], 0u);
  EXPECT_EQ(status[2], kStatusState);
  EXPECT_EQ(status[3], kStatusState | kStatusBad);  // disabled: marked bad
  remembered.Keep(status, nullptr);

  ASSERT_EQ(scpi_WriteDigitalOutputs(nullptr, 4, dout, status, nullptr), 0) << errno;
  // The trip channel's output is not selected this time either: its selection above came from the
  // force flag, and nothing is due for it now.
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(status[0], kStatusState);
  EXPECT_EQ(status[3], kStatusState | kStatusBad);

  status[1] |= kStatusState;
  ASSERT_EQ(scpi_WriteDigitalOutputs(nullptr, 4, dout, status, nullptr), 0) << errno;
  EXPECT_EQ(Take(), Lines({"INST OUT1", "FUSE:STAT ON", "SYST:ERR?"}));
  EXPECT_EQ(status[1], kStatusState);
}

TEST_F(ScpiTcpTest, AFailedWriteKeepsTheForceFlag) {
  const ChannelConfig ao[] = {Analog(kHwVoltage, 1)};
  uint32_t status[1] = {kStatusHasValue};
  float values[1] = {2.0f};
  Remembered<1> remembered{};
  // Remembered and wanted values are equal from the start, so the force flag is the only possible
  // reason for a write in this test.
  remembered.Keep(status, values);
  remembered.Bind(kKindAO);
  ASSERT_EQ(scpi_ForceAnalogWrites(nullptr, 1, ao), 0);
  // Closes the link underneath the driver, so the write fails before any line leaves and the flag
  // has to survive until the device is open again.
  link_Close();
  errno = 0;
  EXPECT_EQ(scpi_WriteAnalogOutputs(nullptr, 1, ao, status, values), -1);
  EXPECT_EQ(errno, oserr::kInvalidHandle);
  // Re-initialised: the unchanged output is written all the same.
  ASSERT_EQ(scpi_OpenDevice(&record_), 0) << errno;
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 1, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(),
            Lines({"SYST:MIX", "*IDN?", "*CLS", "INST OUT1", "VOLT 2.000000", "SYST:ERR?"}));
  // Written once, the flag is clear again.
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 1, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines{});
}

// Output 1 gives 5 V into 100 ohms, so 0.05 A. If the late voltage reply were taken as the answer
// to the current query, the current would read 5. The second scan shows that the link is back in
// step, with no extra lines and the same values.
TEST_P(ScpiTransportTest, ALateReplyDoesNotShiftTheChannels) {
  ASSERT_EQ(Ctl("set load 1 100"), "ok");
  Send("INST OUT1\nVOLT 5\nOUTP ON\n");
  Take();
  const ChannelConfig ai[] = {Analog(kHwVoltage, 1), Analog(kHwCurrent, 1)};
  ASSERT_EQ(Ctl("fault late 1200 times 1"), "ok");
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    uint32_t status[2] = {kBadWithValue, kBadWithValue};
    float values[2] = {-1, -1};
    ASSERT_EQ(scpi_ReadAnalogInputs(nullptr, 2, ai, status, values), 0) << errno;
    EXPECT_EQ(values[0], 5.0f);
    EXPECT_EQ(values[1], 0.05f);
    EXPECT_EQ(status[0], kStatusHasValue);
    EXPECT_EQ(status[1], kStatusHasValue);
    // The retry goes over a fresh connection, or after the serial line's
    // synchronisation, and selects its output again first.
    const Lines first =
        GetParam() == Transport::kTcp
            ? Lines{"INST OUT1", "MEAS:VOLT?", "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"}
            : Lines{"INST OUT1", "MEAS:VOLT?", "*IDN?", "INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"};
    const Lines later = {"INST OUT1", "MEAS:VOLT?", "MEAS:CURR?"};
    EXPECT_EQ(Take(), scan == 0 ? first : later);
  }
}

// Builds a German locale in the test's own directory (none may be
// installed), so that a host's decimal comma can be tried.
bool UseGermanLocale(const std::string& dir) {
  std::string name;
  // The last condition matters: a locale that loads but still uses a decimal point would let the
  // test pass without trying anything.
  return vtxtest::MakeLocale(dir, "de_DE", &name) &&
         std::setlocale(LC_ALL, name.c_str()) != nullptr &&
         std::strcmp(std::localeconv()->decimal_point, ",") == 0;
}

// Code that followed the locale would send "VOLT 12,500000", and would stop reading "12.500" at
// the point and return 12. Both directions are checked, first the setting and then the
// measurements.
TEST_F(ScpiTcpTest, NumbersAreCLocaleWhateverTheProcessLocale) {
  ASSERT_TRUE(UseGermanLocale(env_.root())) << vtxtest::kNoLocale;
  char printed[16];
  std::snprintf(printed, sizeof printed, "%f", 12.5);
  ASSERT_STREQ(printed, "12,500000");  // the locale is in force
  const ChannelConfig ao[] = {Analog(kHwVoltage, 2)};
  uint32_t status[1] = {kBadWithValue};
  float values[1] = {12.5f};
  ASSERT_EQ(scpi_ForceAnalogWrites(nullptr, 1, ao), 0);
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 1, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines({"INST OUT2", "VOLT 12.500000", "SYST:ERR?"}));
  // No selection is needed: the write above left output 2 selected, so the current limit and the
  // switching on apply to it.
  Send("CURR 1\nOUTP ON\n");
  ASSERT_EQ(Ctl("set load 2 100"), "ok");
  const ChannelConfig ai[] = {Analog(kHwVoltage, 2), Analog(kHwCurrent, 2)};
  uint32_t in_status[2] = {};
  float in_values[2] = {};
  ASSERT_EQ(scpi_ReadAnalogInputs(nullptr, 2, ai, in_status, in_values), 0) << errno;
  EXPECT_EQ(in_values[0], 12.5f);
  EXPECT_EQ(in_values[1], 0.125f);
  // The locale belongs to the whole process and would otherwise carry over into the tests that run
  // after this one.
  std::setlocale(LC_ALL, "C");
}

TEST_F(ScpiTcpTest, HooksThatDoNoScanning) {
  errno = 0;
  EXPECT_EQ(scpi_NotSupported(nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 50);
  EXPECT_EQ(scan_driver_hooks.kinds[kKindCI].configure, scpi_NotSupported);
  EXPECT_EQ(scan_driver_hooks.kinds[kKindCI].max_channels, 0);
  EXPECT_EQ(scpi_AfterInitialise(), 1);
  EXPECT_EQ(scpi_CloseDevice(), 0);
  char reply[kScpiReplySize];
  // After the close a query fails; the link does not open itself again.
  EXPECT_EQ(link_Transact("*IDN?\n", 6, reply, sizeof reply), -1);  // closed
}

TEST_F(ScpiTcpTest, AnOpenThatFailsLeavesItsCode) {
  ASSERT_EQ(Ctl("refuse on"), "ok");
  errno = 0;
  // The device is already open here, so the refusal also shows that opening it makes a new
  // connection instead of keeping the old one.
  EXPECT_EQ(scpi_OpenDevice(&record_), -1);
  EXPECT_EQ(errno, oserr::kWsaConnRefused);
}


// A set-point the instrument refuses leaves its channel bad with the
// instrument's error number on the table, and is not offered again until
// the runtime asks for another value.
TEST_P(ScpiTransportTest, ARefusedSettingIsBadAndNotRepeated) {
  const ChannelConfig ao[] = {Analog(kHwVoltage, 1), Analog(kHwCurrent, 1)};
  uint32_t status[2] = {kStatusHasValue, kStatusHasValue};
  // The supply refuses 40 V but accepts 1 A, so one call covers both outcomes. A refusal is no
  // failure of the link: the handler still returns 0 and goes on to the next channel.
  float values[2] = {40.0f, 1.0f};
  Remembered<2> remembered{};
  for (uint32_t& s : remembered.status) s = kBadWithValue;
  remembered.Bind(kKindAO);
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 2, ao, status, values), 0) << errno;
  // The queue is read a second time after the refusal, until it is empty. Otherwise a leftover
  // entry could be blamed on the current setting that follows.
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT 40.000000", "SYST:ERR?", "SYST:ERR?",
                           "CURR 1.000000", "SYST:ERR?"}));
  EXPECT_EQ(status[0], kBadWithValue);
  EXPECT_EQ(status[1], kStatusHasValue);
  // The supply reports -222; the number is kept without its sign.
  EXPECT_EQ(scan_bindings[kKindAO].handler_error, 222);
  remembered.Keep(status, values);

  // The remembered status is bad, which after a failed write means sending again. A refused value
  // must be told apart from that: it stays bad, keeps its error number and is sent no more until
  // the value changes.
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 2, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(status[0], kBadWithValue);
  EXPECT_EQ(scan_bindings[kKindAO].handler_error, 222);
  remembered.Keep(status, values);

  values[0] = 12.0f;
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 2, ao, status, values), 0) << errno;
  EXPECT_EQ(Take(), Lines({"INST OUT1", "VOLT 12.000000", "SYST:ERR?"}));
  EXPECT_EQ(status[0], kStatusHasValue);
  EXPECT_EQ(scan_bindings[kKindAO].handler_error, 0);
}

// A setting counts as taken only when it and the reading of the error
// queue after it went through in step with nothing lost between them. One
// that is not (lost with the line, its reading late or lost, a line not
// understood) is bad and fails the handler, its reading never repeated; a
// line not understood leaves every channel of the kind in doubt. The
// device initialised again writes it.
struct SettingCase {
  const char* name;
  Transport transport;
  const char* fault;
  int err;
  // A line not understood: the queue is read on to its end (-113, then
  // 0), and every channel of the kind is in doubt.
  bool misunderstood;
};
// GoogleTest calls this to show the parameter; without it the struct would be printed as raw
// bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class ScpiSettingTest : public ScpiTest, public ::testing::WithParamInterface<SettingCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().transport, {"--latency", "20"}));
  }
};

TEST_P(ScpiSettingTest, ASettingIsTakenOnlyWhenConfirmed) {
  const SettingCase& c = GetParam();
  const ChannelConfig ao[] = {Analog(kHwVoltage, 1), Analog(kHwVoltage, 2)};
  uint32_t status[2] = {kStatusHasValue, kStatusHasValue};
  float values[2] = {1.5f, 3.0f};
  Remembered<2> remembered{};
  remembered.Keep(status, values);
  // Only output 2 is due for writing. Output 1 is unchanged and good, so any change to its status
  // comes from the handling of the fault.
  remembered.status[1] |= kStatusBad;  // a new value for output 2
  remembered.Bind(kKindAO);
  ASSERT_EQ(Ctl(c.fault), "ok");
  errno = 0;
  EXPECT_EQ(scpi_WriteAnalogOutputs(nullptr, 2, ao, status, values), -1);
  EXPECT_EQ(errno, c.err);
  EXPECT_EQ(status[1], kBadWithValue);
  // A damaged selection shows why all channels are put in doubt: with INST OUT2 lost, the 3 V
  // meant for output 2 goes to the output selected before it, so the value on another channel can
  // no longer be relied on.
  EXPECT_EQ(status[0], c.misunderstood ? kBadWithValue : kStatusHasValue);
  // A reading that failed went once, never again.
  const std::string log = Ctl("log");
  // Counted in the simulator's log over its control channel, since Take would send a query over
  // the link that the fault has just disturbed.
  size_t readings = 0;
  for (size_t at = log.find(" RX SYST:ERR?"); at != std::string::npos;
       at = log.find(" RX SYST:ERR?", at + 1))
    ++readings;
  EXPECT_EQ(readings, c.misunderstood ? 2u : 1u) << log;

  ASSERT_EQ(Ctl("clear"), "ok");
  ASSERT_EQ(scpi_OpenDevice(&record_), 0) << errno;
  // Output 1 has not been written so far, as its value matched the remembered one; forcing makes
  // the handler send both.
  ASSERT_EQ(scpi_ForceAnalogWrites(nullptr, 2, ao), 0);
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 2, ao, status, values), 0) << errno;
  EXPECT_EQ(status[0], kStatusHasValue);
  EXPECT_EQ(status[1], kStatusHasValue);
  const std::vector<simtest::SimState> states = simtest::StatesOf(Ctl("log"));
  ASSERT_FALSE(states.empty());
  // Checks what the simulated outputs are set to, not only which lines arrived, so a voltage that
  // landed on the wrong output would be caught.
  EXPECT_EQ(states.back().outputs[0].volts, 1.5);
  EXPECT_EQ(states.back().outputs[1].volts, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ScpiSettingTest,
    ::testing::Values(
        SettingCase{"TcpResetAtTheSetting", Transport::kTcp, "fault drop on VOLT 3 times 1",
                    oserr::kWsaConnReset, false},
        SettingCase{"SerialDropoutOfTheSetting", Transport::kSerial,
                    "fault dropout 300 on VOLT times 1", oserr::kTimeout, false},
        SettingCase{"TcpLateReading", Transport::kTcp, "fault late 1500 on SYST:ERR? times 1",
                    oserr::kWsaTimedOut, false},
        SettingCase{"SerialLateReading", Transport::kSerial,
                    "fault late 1500 on SYST:ERR? times 1", oserr::kTimeout, false},
        SettingCase{"TcpLostReading", Transport::kTcp, "fault noreply on SYST:ERR? times 1",
                    oserr::kWsaTimedOut, false},
        SettingCase{"SerialDamagedSelection", Transport::kSerial,
                    "fault damage on INST OUT2 times 1", 113, true},
        SettingCase{"TcpDamagedSetting", Transport::kTcp, "fault damage on VOLT times 1", 113,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// An HMP4030 has no output 4: its channels there are never selected (the
// instrument would refuse and the next setting would go to the output
// selected before) and are bad.
class ScpiModelTest : public ScpiTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(GetParam(), {"--model", "HMP4030"})); }
};

INSTANTIATE_TEST_SUITE_P(Transports, ScpiModelTest,
                         ::testing::Values(Transport::kTcp, Transport::kSerial),
                         [](const auto& info) { return linktest::TransportName(info.param); });

// A channel on the missing output is marked bad and keeps its last value, and both handlers still
// return 0. The single Take at the end covers the read and the forced write together: the write
// must have added no line, neither a selection nor a reading of the error queue.
TEST_P(ScpiModelTest, AThreeOutputSupplyServesNoChannelOnOutputFour) {
  EXPECT_EQ(scpi_Outputs(), 3);
  const ChannelConfig ai[] = {Analog(kHwVoltage, 4), Analog(kHwVoltageProtection, 3)};
  uint32_t status[2] = {kStatusHasValue, kBadWithValue};
  float values[2] = {1.0f, -1.0f};
  ASSERT_EQ(scpi_ReadAnalogInputs(nullptr, 2, ai, status, values), 0) << errno;
  EXPECT_EQ(status[0], kBadWithValue);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(status[1], kStatusHasValue);
  const ChannelConfig ao[] = {Analog(kHwVoltage, 4)};
  uint32_t out_status[1] = {kStatusHasValue};
  float out_values[1] = {5.0f};
  ASSERT_EQ(scpi_ForceAnalogWrites(nullptr, 1, ao), 0);
  ASSERT_EQ(scpi_WriteAnalogOutputs(nullptr, 1, ao, out_status, out_values), 0) << errno;
  EXPECT_EQ(out_status[0], kBadWithValue);
  EXPECT_EQ(Take(), Lines({"INST OUT3", "VOLT:PROT?"}));
}

}  // namespace
