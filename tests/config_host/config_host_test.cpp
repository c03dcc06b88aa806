// vtx-config-host end to end on a device directory: its dialogs driven
// through the host as a user drives them, the files afterwards changed in
// exactly the bytes shown and in no other; and the program itself for the
// commands without windows, its help and its usage errors.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QTest>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "cf_plugin.h"
#include "config/channel_config.h"
#include "config_host/host_run.h"
#include "dialog_driver.h"
#include "runtime/rt_demo.h"
#include "support/sim_process.h"
#include "support/test_env.h"
#include "zorpa_cf/cf_resources.h"

namespace {

using dlgtest::Ctl;
using dlgtest::ModalScript;
using dlgtest::PrintTo;

const QString kDeviceTitle = "Advanced Device Specific Configuration";
const QString kAnalogTitle = "Analog Input Device Specific Configuration";

// The line ends are dropped, and a final newline adds no empty entry: "a\nb\n" gives two lines,
// and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes the four bytes in the machine's own order. The caller must keep at + 4 within the string,
// and for the config file must count its leading byte: a field at area offset 36 is at 1 + 36.
void Put32(std::string* bytes, size_t at, uint32_t v) { std::memcpy(bytes->data() + at, &v, 4); }

// Each test gets a fresh demo device and a snapshot of its files. A run, in this process or as a
// program, leaves its output in out_ and err_, and ExpectFiles then compares the directory with
// the snapshot. A test that alters files before the run has to call Remember again.
class ConfigHost : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    // The description plug-in gives the fields their names.
    setenv("LD_LIBRARY_PATH", ZORPA_EX_DIR, 1);
    // Qt reads this when the application object is created, so it has to be set before the first
    // dlgtest::App(). Programs started by the tests inherit it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    RtDemoInstrument instrument;
    instrument.host = "127.0.0.1";
    // The demo stores this as the device's TCPPort, which is why the tests below see "5025" as the
    // old value.
    instrument.port = 5025;
    std::string com_name, error;
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-made
    // site.
    ASSERT_EQ(rt_MakeDemo(env_.path("site"), instrument, false, &com_name, &error), 0) << error;
    dir_ = env_.path("site/config/ZORPA_1");
    Remember();
  }

  // The files as they are now, to compare with afterwards.
  void Remember() {
    // Emptied first, so that a second call leaves no entry from the earlier state.
    stored_.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      stored_[e.path().filename().string()] = vtxtest::ReadFile(e.path().string());
  }

  // Every file but those in `expected` is as stored; those have exactly
  // the bytes given.
  void ExpectFiles(const std::map<std::string, std::string>& expected) {
    // Sizes are compared before the bytes, which keeps the index below within both strings. The
    // comparison goes byte by byte so that a failure names the file and the offset instead of
    // printing two binary texts.
    for (const auto& [name, bytes] : stored_) {
      const std::string now = vtxtest::ReadFile(dir_ + "/" + name);
      const auto it = expected.find(name);
      const std::string& want = it != expected.end() ? it->second : bytes;
      ASSERT_EQ(now.size(), want.size()) << name;
      for (size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i], want[i]) << name << " byte " << i;
    }
  }

  // The host in this process, its dialogs driven by the script.
  int RunHost(ModalScript& script, const std::vector<std::string>& args) {
    dlgtest::App();  // before the script's first tick
    // Stays at -1 if the script ends without the host having returned, so such a run is not taken
    // for a success.
    int rc = -1;
    // The watcher is empty because the args hold no steps here: the dialogs are answered by the
    // ModalScript instead.
    script.Run([&] { rc = InProcess(args, {}); });
    EXPECT_EQ(script.failure(), "");
    return rc;
  }

  // The host in this process on the directory, answering its windows with
  // the steps in args; every window is pictured before a press in it.
  int RunScripted(std::vector<std::string> args, const std::string& shots) {
    // InProcess puts the plug-in option before this, so a call with {"device"} reaches the host as
    // --plugin, its path, the directory, device.
    args.insert(args.begin(), dir_);
    int presses = 0;
    return InProcess(args, [&](QWidget* window, const std::string& step) {
      // The pictures are numbered from 1 within a run, as in host_script_send_1. Steps with --set
      // are not pictured, since the next press shows their effect. The counter may be captured by
      // reference because the host returns before this function does.
      if (step.starts_with("--press")) dlgtest::Shot(window, shots + "_" + std::to_string(++presses));
    });
  }

  // The application object must exist before the host builds a window. Output and errors are
  // collected in strings and replace those of the previous run.
  int InProcess(std::vector<std::string> args, const HostStepWatcher& watch) {
    dlgtest::App();
    args.insert(args.begin(), {"--plugin", ZORPA_CF_PATH});
    std::ostringstream out, err;
    const int rc = host_Run(args, out, err, watch);
    out_ = Lines(out.str());
    err_ = err.str();
    return rc;
  }

  // The program as a process.
  int RunProgram(const std::vector<std::string>& args) {
    // No --plugin is added here, unlike in InProcess, so the program has to find the plug-in by
    // itself unless the args name one. The result is -1 if it is still running at the time bound.
    std::string out;
    const int rc = simtest::RunProgram(VTX_CONFIG_HOST_PATH, args, &out, &err_);
    out_ = Lines(out);
    return rc;
  }

  // Paths are built from this at the time of use, so a test that renames the directory has to
  // change it as well.
  std::string dir_;
  // File name to content. ConfigHostScript edits this copy into the expected state.
  std::map<std::string, std::string> stored_;
  std::vector<std::string> out_;
  // Kept as one text, unlike out_, because the tests search it for a part of a message.
  std::string err_;
};

TEST_F(ConfigHost, DeviceDialogChangesTheFilesExactlyAsShown) {
  // Must come before the dialog opens, so that its port list offers COM3 as the entry after COM1.
  dlgtest::AddSerialValue("/dev/ttyUSB0", "COM3");
  ModalScript script;
  script.OnDialog(kDeviceTitle, [&](QWidget* d) {
    // The device starts on Ethernet, where the port list is not shown, so the serial choice has to
    // be made before the two lists can be used.
    dlgtest::Click(d, kIdSerialRadio);
    auto* ports = Ctl<QComboBox>(d, kIdPortList);
    ports->setFocus();
    QTest::keyClick(ports, Qt::Key_Down);
    auto* bauds = Ctl<QComboBox>(d, kIdBaudList);
    bauds->setFocus();
    for (int i = 0; i < 5; ++i) QTest::keyClick(bauds, Qt::Key_Down);  // 9600 -> 115200
    dlgtest::Shot(d, "host_device");
    dlgtest::Click(d, kIdOk);
  });
  ASSERT_EQ(RunHost(script, {dir_, "device"}), kHostExitOk) << err_;
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "DLL_ConfigAdvanDevSpecific: changed 1",
                      R"(config Connection: "Ethernet" -> "RS-232/USB")",
                      R"(config ComPort: "COM1" -> "COM3")",
                      R"(config BaudRate: "9600" -> "115200")",
                      "wrote " + dir_ + "/config (5 bytes)",
                  }));
  std::string config = stored_["config"];
  // The file is one leading byte followed by the area. Connection is at area offset 4, ComPort at
  // 28 and BaudRate at 36; only the fourth character of the port's name differs.
  config[1 + 4] = 0;      // Connection
  config[1 + 28 + 3] = '3';  // COM1 -> COM3
  // 9600 is 0x2580 and 115200 is 0x1C200, so three of the four bytes differ. With one byte each
  // for Connection and ComPort that makes the 5 bytes reported above.
  Put32(&config, 1 + 36, 115200);
  ExpectFiles({{"config", config}});
}

TEST_F(ConfigHost, ChannelDialogChangesTheOutputByte) {
  ModalScript script;
  script.OnDialog(kAnalogTitle, [&](QWidget* d) {
    auto* outputs = Ctl<QComboBox>(d, kIdAnalogOutput);
    outputs->setFocus();
    // Two steps down take the output from 1 to 3, the change expected in the report.
    QTest::keyClick(outputs, Qt::Key_Down);
    QTest::keyClick(outputs, Qt::Key_Down);
    dlgtest::Click(d, kIdOk);
  });
  ASSERT_EQ(RunHost(script, {dir_, "channel", "ai:2"}), kHostExitOk) << err_;
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "DLL_ConfigChanDevSpecific: changed 1",
                      R"(ai 2 (OUT1_I) Analogue.Channel: "1" -> "3")",
                      "wrote " + dir_ + "/ai (1 bytes)",
                  }));
  std::string ai = stored_["ai"];
  // Eight bytes come before the records. Channel numbers start at 1, so ai:2 is the second record
  // and one whole record is skipped; the output is the second byte of its hardware area.
  ai[8 + kChannelConfigSize + kChanAnalogHwOffset + 1] = 3;
  ExpectFiles({{"ai", ai}});
}

TEST_F(ConfigHost, CancelChangesNothing) {
  ModalScript script;
  script.OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
  // Cancel is an ordinary outcome: the exit status is still the one for success, and the report
  // says that there was nothing to write.
  ASSERT_EQ(RunHost(script, {dir_, "device"}), kHostExitOk) << err_;
  EXPECT_EQ(out_, (std::vector<std::string>{"DLL_ConfigAdvanDevSpecific: changed 0",
                                            "no changes"}));
  ExpectFiles({});
}

TEST_F(ConfigHost, DefaultsOfANewDeviceAreWrittenEvenOnCancel) {
  // A device whose configuration area holds only its scan rate.
  std::string config(1 + 704, '\0');
  config[0] = 1;
  // The scan rate is at the start of the area, straight after the leading byte. Everything else
  // stays zero, which the dialog takes as not yet set.
  Put32(&config, 1, 1000);
  vtxtest::WriteFile(dir_ + "/config", config);
  // The snapshot from SetUp still holds the demo's config, so it is taken again after the file was
  // replaced.
  Remember();
  ModalScript script;
  script.OnDialog(kDeviceTitle, [&](QWidget* d) { dlgtest::Click(d, kIdCancel); });
  ASSERT_EQ(RunHost(script, {"--com-number", "4", dir_, "device"}), kHostExitOk) << err_;
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "DLL_ConfigAdvanDevSpecific: changed 1",
                      R"(config ComPort: "" -> "COM4")",
                      R"(config BaudRate: "0" -> "19200")",
                      R"(config TCPPort: "0" -> "5025")",
                      "wrote " + dir_ + "/config (7 bytes)",
                  }));
  // Four characters without a terminator are enough because the area behind them is already zero.
  // They count 4 of the 7 bytes written; 19200 is 0x4B00 and adds one non-zero byte, 5025 is
  // 0x13A1 and adds two.
  std::memcpy(config.data() + 1 + 28, "COM4", 4);
  Put32(&config, 1 + 36, 19200);
  Put32(&config, 1 + 24, 5025);
  ExpectFiles({{"config", config}});
}

TEST_F(ConfigHost, ComputerOptionListsThatComputersPorts) {
  int items = 0;
  ModalScript script;
  script.OnDialog(kDeviceTitle, [&](QWidget* d) {
    // Counted inside the handler, while the dialog exists. If it never opened, the count would
    // stay 0 and the check below would fail.
    items = static_cast<int>(dlgtest::Items(d, kIdPortList).size());
    dlgtest::Click(d, kIdCancel);
  });
  ASSERT_EQ(RunHost(script, {"--computer", "PLANT7", dir_, "device"}), kHostExitOk) << err_;
  // PLANT7's registry cannot be reached: COM1 to COM99.
  EXPECT_EQ(items, 99);
}

TEST_F(ConfigHost, PasteOfDifferentTypesIsRefused) {
  QString message;
  ModalScript script;
  script.OnMessage([&](QMessageBox* box) { message = box->text(); });
  // A refused paste still ends with the success status; the refusal shows in the message and in
  // "done 0".
  ASSERT_EQ(RunHost(script, {dir_, "paste", "ai:1", "do:1"}), kHostExitOk) << err_;
  EXPECT_EQ(message, "Error - Can not paste channels of different types.");
  EXPECT_EQ(out_, (std::vector<std::string>{"DLL_PasteChannel: done 0", "no changes"}));
  ExpectFiles({});
}

// The scripted form, in this process so each window is pictured before a
// button is pressed in it.

struct ScriptCase {
  // Used for the test's name and for the file names of its pictures, so it must differ from case
  // to case.
  const char* name;
  std::vector<std::string> args;  // after the directory
  std::vector<std::string> out;   // "DIR" stands for the directory
  // The files afterwards, from the stored ones.
  std::function<void(std::map<std::string, std::string>*)> change;
};

class ConfigHostScript : public ConfigHost, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ConfigHostScript, AnswersTheDialogsAsAUserWould) {
  const ScriptCase& c = GetParam();
  dlgtest::AddSerialValue("/dev/ttyUSB0", "COM3");
  ASSERT_EQ(RunScripted(c.args, std::string("host_script_") + c.name), kHostExitOk) << err_;
  std::vector<std::string> want = c.out;
  for (std::string& line : want) {
    // Replaces the first DIR in a line, which is enough since the expected lines have one at most.
    if (const size_t at = line.find("DIR"); at != std::string::npos) line.replace(at, 3, dir_);
  }
  EXPECT_EQ(out_, want);
  // The snapshot itself is edited and then passed as the expected files, so the comparison covers
  // the changed file and the untouched ones alike. A case without a change function expects the
  // directory to be as it was.
  if (c.change) c.change(&stored_);
  ExpectFiles(stored_);
}

// The start of the line the host prints for each step it carries out: the window's title in
// quotes, then the step. A message box has a form of its own and does not use these.
const char* const kDeviceLine = "\"Advanced Device Specific Configuration\": ";
const char* const kDigitalLine = "\"Digital Device Specific Configuration\": ";

// The byte counts follow from the values. In MessageAnswered 5025 is 0x13A1 and 5026 is 0x13A2, so
// one byte changes, to 0xa2. In DigitalChannel the type is the first byte of the hardware area and
// the output the second, which makes two.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConfigHostScript,
    ::testing::Values(
        ScriptCase{"SerialPort",
                   {"device", "--press", "RS232/USB", "--set", "port=COM3", "--set", "baud=115200",
                    "--press", "OK"},
                   {std::string(kDeviceLine) + "--press RS232/USB",
                    std::string(kDeviceLine) + "--set port=COM3",
                    std::string(kDeviceLine) + "--set baud=115200",
                    std::string(kDeviceLine) + "--press OK",
                    "DLL_ConfigAdvanDevSpecific: changed 1",
                    R"(config Connection: "Ethernet" -> "RS-232/USB")",
                    R"(config ComPort: "COM1" -> "COM3")",
                    R"(config BaudRate: "9600" -> "115200")", "wrote DIR/config (5 bytes)"},
                   [](std::map<std::string, std::string>* f) {
                     // The same five bytes as when the dialog is driven by keys: both ways must
                     // store the same result.
                     std::string& config = (*f)["config"];
                     config[1 + 4] = 0;
                     config[1 + 28 + 3] = '3';
                     Put32(&config, 1 + 36, 115200);
                   }},
        // The dialog's own check stops OK; its message is answered and the
        // field typed again.
        ScriptCase{"MessageAnswered",
                   {"device", "--set", "tcp-port=", "--press", "OK", "--press", "OK", "--set",
                    "tcp-port=5026", "--press", "OK"},
                   {std::string(kDeviceLine) + "--set tcp-port=",
                    std::string(kDeviceLine) + "--press OK",
                    R"(message box "Please enter an integer.": --press OK)",
                    std::string(kDeviceLine) + "--set tcp-port=5026",
                    std::string(kDeviceLine) + "--press OK",
                    "DLL_ConfigAdvanDevSpecific: changed 1", R"(config TCPPort: "5025" -> "5026")",
                    "wrote DIR/config (1 bytes)"},
                   [](std::map<std::string, std::string>* f) { (*f)["config"][1 + 24] = '\xa2'; }},
        ScriptCase{"DigitalChannel",
                   {"channel", "do:1", "--set", "output=2", "--set", "type=Fuse Activation",
                    "--press", "OK"},
                   {std::string(kDigitalLine) + "--set output=2",
                    std::string(kDigitalLine) + "--set type=Fuse Activation",
                    std::string(kDigitalLine) + "--press OK",
                    "DLL_ConfigChanDevSpecific: changed 1",
                    R"(do 1 (OUT1_SW) Digital.Channel: "1" -> "2")",
                    R"(do 1 (OUT1_SW) Digital.Type: "Output Status" -> "Fuse Activation")",
                    "wrote DIR/do (2 bytes)"},
                   [](std::map<std::string, std::string>* f) {
                     (*f)["do"][8 + kChanDigitalHwOffset] = 1;
                     (*f)["do"][8 + kChanDigitalHwOffset + 1] = 2;
                   }},
        ScriptCase{"PasteRefusedAndAnswered",
                   {"paste", "ai:1", "di:1", "--press", "OK"},
                   {R"(message box "Error - Can not paste channels of different types.": --press OK)",
                    "DLL_PasteChannel: done 0", "no changes"},
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Send Command answers with what the instrument replied; the instrument
// plays a real supply's timing.
TEST_F(ConfigHost, ScriptedSendCommandShowsTheReply) {
  simtest::SimProcess sim;
  // Port 0 lets the system choose a free one, so the real number is known only after the start and
  // is then typed into the dialog as its first step.
  ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:0", "--latency", simtest::kRealLatency})) << sim.error();
  const std::string port = std::to_string(sim.port());
  // The first Cancel closes Send Command and the second the device dialog. The port typed for this
  // test is therefore dropped, and the files must stay as they were although the command was sent
  // to it.
  ASSERT_EQ(RunScripted({"device", "--set", "tcp-port=" + port, "--press", "Command", "--set",
                         "command=*IDN?", "--press", "Send", "--set", "command=OUTP:STAT ON",
                         "--press", "Send", "--press", "Cancel", "--press", "Cancel"},
                        "host_script_send"),
            kHostExitOk)
      << err_;
  const std::string send = "\"Send Command\": ";
  // A query brings back a line, while OUTP:STAT ON sends no answer and leaves the response empty.
  // In the raw string \n is a backslash and an n: the host prints the reply's line end in that
  // form, so the report keeps one line a step.
  EXPECT_EQ(out_, (std::vector<std::string>{
                      std::string(kDeviceLine) + "--set tcp-port=" + port,
                      std::string(kDeviceLine) + "--press Command",
                      send + "--set command=*IDN?",
                      send + "--press Send",
                      send + R"(response shows "HAMEG,HMP4040,000000001,HW50020001/SW2.51\n")",
                      send + "--set command=OUTP:STAT ON",
                      send + "--press Send",
                      send + R"(response shows "")",
                      send + "--press Cancel",
                      std::string(kDeviceLine) + "--press Cancel",
                      "DLL_ConfigAdvanDevSpecific: changed 0",
                      "no changes",
                  }));
  ExpectFiles({});
}

// The program as a process.

TEST_F(ConfigHost, ImportClearsTheAssignment) {
  ASSERT_EQ(RunProgram({dir_, "import", "ai:1", "ZORPA_1;ai;1;OUT1_V"}), kHostExitOk) << err_;
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "DLL_ImportEx: result 0",
                      R"(ai 1 (OUT1_V) Analogue.Channel: "1" -> "0")",
                      "wrote " + dir_ + "/ai (1 bytes)",
                  }));
  std::string ai = stored_["ai"];
  // ai:1 is the first record, so no record is skipped after the eight leading bytes. The cleared
  // byte is the output number, which goes from 1 to 0, so the copy no longer claims an output.
  ai[8 + kChanAnalogHwOffset + 1] = 0;
  ExpectFiles({{"ai", ai}});
}

TEST_F(ConfigHost, ImportIntoADigitalInputChangesNothing) {
  ASSERT_EQ(RunProgram({dir_, "import", "di:2", "ZORPA_1"}), kHostExitOk) << err_;
  // Result 0 is the same answer as for the import that did change a channel, so only "no changes"
  // and the files tell the two apart.
  EXPECT_EQ(out_, (std::vector<std::string>{"DLL_ImportEx: result 0", "no changes"}));
  ExpectFiles({});
}

TEST_F(ConfigHost, PasteCopiesTheRecordIntoItsPlace) {
  ASSERT_EQ(RunProgram({dir_, "paste", "ao:1", "ao:3"}), kHostExitOk) << err_;
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "DLL_PasteChannel: done 1",
                      R"(ao 3 (OUT2_VSET) Tag: "OUT2_VSET" -> "OUT1_VSET")",
                      R"(ao 3 (OUT2_VSET) Description: "OUTPUT 2 VOLTAGE SET" -> "OUTPUT 1 VOLTAGE SET")",
                      R"(ao 3 (OUT2_VSET) Analogue.Channel: "2" -> "1")",
                      "wrote " + dir_ + "/ao (3 bytes)",
                  }));
  std::string ao = stored_["ao"];
  // The third record starts two record sizes after the first, and the whole record is copied. Only
  // three bytes differ: the digit 2 becomes 1 in the tag, in the description and in the output
  // number, which is the count reported above.
  std::memcpy(ao.data() + 8 + 2 * kChannelConfigSize, ao.data() + 8, kChannelConfigSize);
  ExpectFiles({{"ao", ao}});
}

TEST_F(ConfigHost, ExportChangesNothing) {
  ASSERT_EQ(RunProgram({dir_, "export", "ai"}), kHostExitOk) << err_;
  EXPECT_EQ(out_, (std::vector<std::string>{R"(DLL_ExportEx: result 0, out 0, text "")",
                                            "no changes"}));
  ExpectFiles({});
}

TEST_F(ConfigHost, WithoutTheDescriptionLibraryChangesAreShownAsBytes) {
  // Its name names no description library.
  const std::string other = env_.path("site/config/OTHER_1");
  // The library is looked up by the directory's name, so a rename is enough to be without it. dir_
  // has to follow, as the arguments and the expected path are built from it.
  std::filesystem::rename(dir_, other);
  dir_ = other;
  ASSERT_EQ(RunProgram({dir_, "import", "ai:1", "OTHER_1"}), kHostExitOk) << err_;
  // Without field names the 16 hardware bytes are shown as 32 hex digits. The 01 in second place
  // is the output number that the import clears, the same byte as in ImportClearsTheAssignment.
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "DLL_ImportEx: result 0",
                      // The hardware area without its description: fixed data.
                      R"(ai 1 (OUT1_V) Analogue: "00010000000000000000000000000000" -> )"
                      R"("00000000000000000000000000000000")",
                      "wrote " + dir_ + "/ai (1 bytes)",
                  }));
}

// A file of the directory put in place as a symbolic link to a file
// elsewhere, or as a FIFO: nothing is written through the link and nothing
// waits on the FIFO.
struct PlantedCase {
  // The command in each row is chosen to reach the planted file: import writes the ai file, paste
  // the ao file, and export, which changes nothing, still has to read config.
  const char* name;
  const char* file;
  bool fifo;  // else a symbolic link to a copy outside the directory
  std::vector<std::string> args;  // after the directory
  const char* says;               // "DIR" stands for the directory
};

class ConfigHostPlanted : public ConfigHost, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(ConfigHostPlanted, NeitherWritesThroughNorWaits) {
  const PlantedCase& c = GetParam();
  const std::string place = dir_ + "/" + c.file;
  const std::string target = env_.path(std::string("elsewhere_") + c.file);
  // Taken from the snapshot, since the file itself is removed next; mkfifo and create_symlink both
  // fail on a name that exists.
  const std::string bytes = stored_[c.file];
  std::filesystem::remove(place);
  if (c.fifo) {
    ASSERT_EQ(mkfifo(place.c_str(), 0600), 0);
  } else {
    vtxtest::WriteFile(target, bytes);
    std::filesystem::create_symlink(target, place);
  }
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), dir_);
  // Run as a program so that a wait on the FIFO is cut off at the time bound and shows as -1
  // instead of hanging the test.
  EXPECT_EQ(RunProgram(args), kHostExitFailed) << "(-1: still running at the time bound) " << err_;
  std::string says = c.says;
  // The text must contain DIR: replace throws when find has found nothing.
  says.replace(says.find("DIR"), 3, dir_);
  EXPECT_NE(err_.find(says), std::string::npos) << err_;
  // Only for links, as opening the FIFO to compare it would itself wait for a writer. The link
  // must still be there and its target unchanged, so the file was neither replaced nor written
  // through.
  if (!c.fifo) {
    EXPECT_TRUE(std::filesystem::is_symlink(place));
    // Compared inside EXPECT_TRUE so that a failure prints the short note and not two binary
    // texts.
    EXPECT_TRUE(vtxtest::ReadFile(target) == bytes) << "written through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigHostPlanted,
    ::testing::Values(
        PlantedCase{"SymlinkedInputs", "ai", false, {"import", "ai:1", "ZORPA_1"},
                    "cannot open DIR/ai for writing: error 5"},
        PlantedCase{"SymlinkedOutputs", "ao", false, {"paste", "ao:1", "ao:3"},
                    "cannot open DIR/ao for writing: error 5"},
        PlantedCase{"SymlinkedConfig", "config", false,
                    {"device", "--set", "tcp-port=5026", "--press", "OK"},
                    "cannot open DIR/config for writing: error 5"},
        PlantedCase{"FifoForConfig", "config", true, {"export", "ai"},
                    "cannot read DIR/config: error 5"}),
    [](const auto& info) { return std::string(info.param.name); });

// A window that no step answers, or a step that cannot be carried out,
// ends the program in its bound with a reason, and nothing is written.
struct UnansweredCase {
  const char* name;
  std::vector<std::string> args;  // after the directory
  const char* says;
  // The default lets the rows leave this out; WithoutDisplay is the one that sets it.
  bool no_display = false;  // nor a platform chosen
};

class ConfigHostUnanswered : public ConfigHost,
                             public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(ConfigHostUnanswered, EndsWithAReasonAndWritesNothing) {
  const UnansweredCase& c = GetParam();
  // Undoes the platform chosen in SetUp and hides any display of the machine running the tests. It
  // has to happen before the start, as the program inherits the environment.
  if (c.no_display) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), dir_);
  // A status of its own, distinct from a failure to read or write, tells the caller that the steps
  // did not fit the windows.
  EXPECT_EQ(RunProgram(args), kHostExitUnanswered) << "(-1: still running at the time bound) " << err_;
  EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
  // The message promises that nothing was written, and ExpectFiles then holds the program to it on
  // disk.
  EXPECT_NE(err_.find("vtx-config-host: nothing was written"), std::string::npos) << err_;
  ExpectFiles({});
}

// The rows fall into three groups: no steps were given at all, the steps ran out with a window
// still open, or a step did not fit what was on top. The text differs between the first two: only
// without steps does it add that windows are shown to no one. In NoWindowCame the paste succeeds
// in memory but is not stored.
INSTANTIATE_TEST_SUITE_P(
    Windows, ConfigHostUnanswered,
    ::testing::Values(
        UnansweredCase{"PasteMessage", {"paste", "ai:1", "di:1"},
                       "no one answers the message box \"Error - Can not paste channels of "
                       "different types.\" (windows here are shown to no one); answer it with "
                       "--press OK"},
        UnansweredCase{"DeviceDialog", {"device"},
                       "no one answers the dialog \"Advanced Device Specific Configuration\" "
                       "(windows here are shown to no one); give its answers with --set and --press"},
        UnansweredCase{"WithoutDisplay", {"channel", "ai:1"},
                       "no one answers the dialog \"Analog Input Device Specific Configuration\"",
                       true},
        UnansweredCase{"OpenAfterTheSteps", {"device", "--set", "ip=10.0.0.9"},
                       "no one answers the dialog \"Advanced Device Specific Configuration\"; give "
                       "its answers"},
        UnansweredCase{"MessageAfterTheSteps", {"device", "--set", "tcp-port=", "--press", "OK"},
                       "no one answers the message box \"Please enter an integer.\"; answer it with "
                       "--press OK"},
        UnansweredCase{"NoSuchItem", {"channel", "ai:1", "--set", "output=5", "--press", "OK"},
                       "--set output=5: the list output has no item \"5\"; its items: \"1\", \"2\", "
                       "\"3\", \"4\""},
        UnansweredCase{"ControlNotShown", {"device", "--set", "port=COM1", "--press", "OK"},
                       "--set port=COM1: the dialog \"Advanced Device Specific Configuration\" does "
                       "not show port now"},
        UnansweredCase{"ControlOfAnotherDialog", {"channel", "di:1", "--set", "ip=1"},
                       "--set ip=1: the dialog \"Digital Device Specific Configuration\" has no "
                       "control ip; its controls: output, type"},
        UnansweredCase{"FieldRefusesTheText", {"device", "--set", "tcp-port=50x", "--press", "OK"},
                       "--set tcp-port=50x: the field tcp-port does not take \"50x\" (it shows "
                       "\"5025\")"},
        UnansweredCase{"NoSuchButton", {"channel", "di:1", "--press", "Apply"},
                       "--press Apply: the dialog \"Digital Device Specific Configuration\" has no "
                       "button Apply; its buttons: OK, Cancel"},
        UnansweredCase{"SetOnAMessageBox", {"paste", "ai:1", "di:1", "--set", "output=1"},
                       "--set output=1 found the message box \"Error - Can not paste channels of "
                       "different types.\" on top; answer it first (--press OK)"},
        // The paste is done without a window, but the script meant another.
        UnansweredCase{"NoWindowCame", {"paste", "ao:1", "ao:3", "--press", "OK"},
                       "DLL_PasteChannel returned before --press OK had a window to act on"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigHost, HelpDocumentsTheCommands) {
  ASSERT_EQ(RunProgram({"--help"}), kHostExitOk);
  std::string text;
  // Lines() took the line ends off; they are put back so that words from neighbouring lines do not
  // run together and match by accident.
  for (const std::string& l : out_) text += l + "\n";
  for (const char* word : {"device", "channel KIND:N", "import KIND:N TEXT", "export KIND",
                           "paste FROM TO", "--plugin", "--computer", "--com-number",
                           "--set NAME=VALUE", "--press BUTTON"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
}

// A command line that is wrong in itself gives the usage status; a directory or plug-in that
// cannot be read or loaded gives the failure status.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "DIR" stands for the device directory
  int status;
  const char* says;
};

class ConfigHostUsage : public ConfigHost, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ConfigHostUsage, RefusesWithAReason) {
  std::vector<std::string> args = GetParam().args;
  // Only an argument that is exactly DIR is replaced. The list is a copy, since the parameter is
  // constant and shared.
  for (std::string& a : args)
    if (a == "DIR") a = dir_;
  EXPECT_EQ(RunProgram(args), GetParam().status);
  EXPECT_NE(err_.find(GetParam().says), std::string::npos) << err_;
  ExpectFiles({});
}

// Channel numbers start at 1, so ai:0 is refused as malformed, while ai:5 is well formed and fails
// against the 4 channels of the demo. A kind without a file counts as having 0 channels.
// StepsWithoutWindows is refused before the export, because no window could use the step.
INSTANTIATE_TEST_SUITE_P(
    Errors, ConfigHostUsage,
    ::testing::Values(
        UsageCase{"NoArguments", {}, kHostExitUsage, "give a device directory and a command"},
        UsageCase{"UnknownCommand", {"DIR", "edit"}, kHostExitUsage, "unknown command edit"},
        UsageCase{"UnknownOption", {"--verbose", "DIR", "device"}, kHostExitUsage,
                  "unknown option --verbose"},
        UsageCase{"MissingOperand", {"DIR", "import", "ai:1"}, kHostExitUsage,
                  "import takes 2 argument(s)"},
        UsageCase{"BadKind", {"DIR", "channel", "xy:1"}, kHostExitUsage, "a channel is KIND:N"},
        UsageCase{"ChannelZero", {"DIR", "channel", "ai:0"}, kHostExitUsage,
                  "a channel is KIND:N"},
        UsageCase{"ChannelBeyond", {"DIR", "channel", "ai:5"}, kHostExitUsage,
                  "the directory has 4 ai channel(s)"},
        UsageCase{"NoSuchKindFile", {"DIR", "paste", "ci:1", "ai:1"}, kHostExitUsage,
                  "the directory has 0 ci channel(s)"},
        UsageCase{"BadComNumber", {"--com-number", "70000", "DIR", "device"}, kHostExitUsage,
                  "--com-number needs a number"},
        UsageCase{"NoDirectory", {"/nonexistent/ZORPA_9", "device"}, kHostExitFailed,
                  "cannot read /nonexistent/ZORPA_9/config"},
        UsageCase{"UnknownControl", {"DIR", "device", "--set", "colour=red"}, kHostExitUsage,
                  "--set takes NAME=VALUE, NAME one of port, baud, ip, tcp-port"},
        UsageCase{"PressWithoutButton", {"DIR", "device", "--press"}, kHostExitUsage,
                  "--press needs a button's text"},
        UsageCase{"StepsWithoutWindows", {"DIR", "export", "ai", "--press", "OK"}, kHostExitUsage,
                  "--set and --press answer the windows of device, channel and paste"},
        UsageCase{"NoPlugin", {"--plugin", "/nonexistent/ZORPA_cf.so", "DIR", "export", "ai"},
                  kHostExitFailed, "cannot load /nonexistent/ZORPA_cf.so"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
