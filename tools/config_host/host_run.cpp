/*
 * Runs one plug-in entry point on the records of a device directory and turns the outcome into
 * printed lines, file writes and an exit status. Host::Run goes through its stages in a fixed
 * order: arguments, directory, operands, plug-in, Qt application, script, call and report. The
 * plug-in gets pointers into the buffers of device_, so its edits land there without being copied
 * back. This code writes files only in Finish, the last stage, so a run stopped earlier, for
 * example by an unanswered window, writes nothing back.
 */
#include "config_host/host_run.h"

#include <QApplication>
#include <QVariant>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "config_host/host_device.h"
#include "config_host/host_script.h"
#include "database/db_directory.h"
#include "platform/os_dynlib.h"

namespace {

// Printed as it stands by --help. Nothing ties it to Parse, the control names of the script or the
// exit codes, so a change to those has to be repeated here by hand.
constexpr const char* kHelp =
    "Usage: vtx-config-host [OPTIONS] DEVICE-DIR COMMAND [ARGUMENTS]\n"
    "\n"
    "Plays the configuration tool for one device directory: loads the dialog\n"
    "plug-in ZORPA_cf.so, builds the tool's records from the directory's\n"
    "\"config\" file and channel files (ai, di, ao, do, ci, dc), runs one entry\n"
    "point of the plug-in, prints what it changed field by field, and writes\n"
    "the changed bytes, and only those, back into the files in place (a\n"
    "channel file's stamp is left as it was).\n"
    "\n"
    "Commands (a channel is KIND:N, kind ai, di, ao, do, ci or dc, N from 1):\n"
    "  device              the device dialog: connection type, COM port and bit\n"
    "                      rate, IP address and TCP port; its Command button\n"
    "                      sends a typed command to the instrument\n"
    "  channel KIND:N      the channel dialog of one channel: output and quantity\n"
    "  import KIND:N TEXT  DLL_ImportEx on one channel with TEXT; the device text\n"
    "                      it looks for is the directory's name\n"
    "  export KIND         DLL_ExportEx for the channels of a kind\n"
    "  paste FROM TO       DLL_PasteChannel: channel FROM copied onto channel TO\n"
    "\n"
    "Options:\n"
    "  --plugin PATH       the plug-in (default: ZORPA_cf.so beside this program)\n"
    "  --computer NAME     the computer whose configuration is edited; the port\n"
    "                      list reads its registry (default: this computer)\n"
    "  --com-number N      the default COM port number for a device without a\n"
    "                      port (default 1)\n"
    "  --help              this text\n"
    "\n"
    "Scripted answers: the windows the command opens (its dialog, the dialogs\n"
    "that dialog opens, message boxes) are answered by these steps, in the\n"
    "order given, each in the window then on top, as a user would:\n"
    "  --set NAME=VALUE    picks the item VALUE of the list NAME, or types VALUE\n"
    "                      over the text of the field NAME; the names:\n"
    "                        device dialog: port, baud (list items, as shown),\n"
    "                          ip, tcp-port (fields)\n"
    "                        channel dialogs: output (1 to 4), type (an item as\n"
    "                          shown, such as \"Voltage Protection\")\n"
    "                        Send Command: command (response only shows)\n"
    "  --press BUTTON      clicks the button of that text: OK, Cancel, Command,\n"
    "                      Send, Help, and the radio buttons RS232/USB and\n"
    "                      Ethernet; in a message box OK (or Yes, No)\n"
    "The dialogs check and store what they are given as they do for a user;\n"
    "each step, each message box and what a press leaves in a read-only field\n"
    "are printed. For example:\n"
    "  vtx-config-host DIR device --press Ethernet --set ip=192.168.0.20 --press OK\n"
    "  vtx-config-host DIR channel ao:1 --set type=Current --set output=2 --press OK\n"
    "A window still open after the last step ends the run within seconds, with\n"
    "nothing written, and so does every window when no steps are given and\n"
    "no one can see it (QT_QPA_PLATFORM offscreen or minimal, or no display,\n"
    "where the windows are made offscreen).\n"
    "\n"
    "Exit status: 0 done, 1 a file or the plug-in failed, 2 a usage error,\n"
    "3 a window was left without an answer or a step could not be carried out.\n";

// QApplication keeps a reference to argc and uses argv for as long as it lives, so these have
// static storage instead of being locals of Run.
int g_argc = 1;
// An array and not a string literal, because argv takes pointers to writable characters.
char g_arg0[] = "vtx-config-host";
char* g_argv[] = {g_arg0, nullptr};

// What the command line gave, checked for form only; whether the channels named in operands exist
// is settled by ParseOperands once the directory is loaded.
struct Options {
  std::string plugin;
  std::string computer;
  uint16_t com_number = 1;
  std::string dir;
  std::string command;
  std::vector<std::string> operands;
  std::vector<HostStep> steps;
};

// Filled in by ParseChannel. The command line counts from 1, so "ai:3" becomes the kind of "ai"
// with index 2.
struct Channel {
  int kind = -1;
  int index = -1;  // from 0
};

// True only if the whole text is a decimal number that fits. "12x" fails because parsing stops
// before the end; "-1", "+1", " 1" and the empty string fail too.
bool ParseNumber(const std::string& s, unsigned* value) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Taken from the process's own link, so the result depends neither on the working directory nor on
// how the program was started. A link to /opt/tool/bin/vtx-config-host gives /opt/tool/bin.
std::string ProgramDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// A variable that is set but empty counts as not given.
bool Given(const char* variable) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0';
}

// Whether windows of this application are shown to no one.
bool Headless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

// Serves a single run: parsed options, loaded records and the plug-in handle build up in its
// members and are not reset.
class Host {
 public:
  Host(std::ostream& out, std::ostream& err, HostStepWatcher watch)
      : out_(out), err_(err), watch_(std::move(watch)) {}
  ~Host() {
    // The handle is still null when the run ended before the plug-in was loaded.
    if (plugin_ != nullptr) os_FreeLibrary(plugin_);
  }

  int Run(const std::vector<std::string>& args);

 private:
  // Returns the exit code along with printing, so that a caller can report and leave in one
  // statement.
  int Usage(const std::string& why) {
    err_ << "vtx-config-host: " << why << "\nTry 'vtx-config-host --help'.\n";
    return kHostExitUsage;
  }
  int Failed(const std::string& why) {
    err_ << "vtx-config-host: " << why << "\n";
    return kHostExitFailed;
  }
  int Parse(const std::vector<std::string>& args);
  bool ParseChannel(const std::string& text, Channel* c, std::string* why);
  // Decides both whether steps are accepted and whether a Qt application is made, so a new command
  // that shows windows has to be added here.
  bool OpensWindows() const {
    return opt_.command == "device" || opt_.command == "channel" || opt_.command == "paste";
  }
  void* Entry(const char* name);
  // The entry point the command runs.
  const char* EntryName() const;
  // Runs an entry point that may open windows, answered by the script when
  // there is one; false (the reason shown) when the script failed.
  bool Answer(const std::function<void()>& call);
  int ParseOperands();
  int Execute();
  int Finish();

  std::ostream& out_;
  std::ostream& err_;
  HostStepWatcher watch_;
  Options opt_;
  HostDevice device_;
  Channel first_, second_;  // the command's channels
  int kind_ = -1;           // export's kind
  HMODULE plugin_ = nullptr;
  // Declared before script_, so the script is destroyed while the application still exists.
  std::unique_ptr<QApplication> own_app_;
  std::unique_ptr<HostScript> script_;  // when the windows are answered by steps
};

// Returns kHostExitOk to go on, kHostExitUsage for a mistake, or -1 when the help was printed and
// there is nothing more to do. Options and positional words may be mixed in any order.
int Host::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advancing i makes the loop skip the value. The next word is taken whatever it looks like, so
    // "--press --help" names a button "--help".
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      out_ << kHelp;
      return -1;
    } else if (a == "--plugin") {
      if (!value(&opt_.plugin) || opt_.plugin.empty()) return Usage("--plugin needs a path");
    } else if (a == "--computer") {
      // An empty name is accepted here, unlike an empty plug-in path, and has the same effect as
      // leaving the option out.
      if (!value(&opt_.computer)) return Usage("--computer needs a name");
    } else if (a == "--com-number") {
      std::string v;
      unsigned n = 0;
      // The range is tested on the wider type, so 65536 is refused instead of becoming 0 in the
      // conversion to 16 bits.
      if (!value(&v) || !ParseNumber(v, &n) || n > 65535)
        return Usage("--com-number needs a number from 0 to 65535");
      opt_.com_number = static_cast<uint16_t>(n);
    } else if (a == "--set") {
      std::string v, why;
      HostStep step;
      if (!value(&v)) return Usage("--set needs NAME=VALUE");
      if (!host_ParseSet(v, &step, &why)) return Usage(why);
      opt_.steps.push_back(step);
    } else if (a == "--press") {
      HostStep step;
      // The button's text can't be checked yet, since no window exists; HostScript::Press looks
      // for it when the step's turn comes.
      step.press = true;
      if (!value(&step.name) || step.name.empty()) return Usage("--press needs a button's text");
      step.text = "--press " + step.name;
      // Both kinds of step go into one list, which keeps the order of the command line.
      opt_.steps.push_back(step);
    } else if (a.starts_with("--")) {
      return Usage("unknown option " + a);
    } else {
      // Apart from -h, a word with a single dash lands here, so "-5" can be the text of an import.
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) return Usage("give a device directory and a command");
  opt_.dir = positional[0];
  opt_.command = positional[1];
  opt_.operands.assign(positional.begin() + 2, positional.end());
  // SIZE_MAX marks an unknown command, because 0 is a proper count for "device".
  const size_t wanted = opt_.command == "device"    ? 0
                        : opt_.command == "channel" ? 1
                        : opt_.command == "export"  ? 1
                        : opt_.command == "import"  ? 2
                        : opt_.command == "paste"   ? 2
                                                    : SIZE_MAX;
  if (wanted == SIZE_MAX) return Usage("unknown command " + opt_.command);
  if (opt_.operands.size() != wanted)
    return Usage(opt_.command + " takes " + std::to_string(wanted) + " argument(s)");
  // Import and export are called without the script, so their steps would otherwise be dropped
  // without a word.
  if (!opt_.steps.empty() && !OpensWindows())
    return Usage("--set and --press answer the windows of device, channel and paste; " +
                 opt_.command + " opens none");
  if (opt_.plugin.empty()) opt_.plugin = ProgramDir() + "/ZORPA_cf.so";
  return kHostExitOk;
}

// Needs the directory to be loaded, as the number is checked against the records read from it.
bool Host::ParseChannel(const std::string& text, Channel* c, std::string* why) {
  const size_t colon = text.find(':');
  unsigned n = 0;
  // The order of the tests matters: the colon must be known before the text is split, and the kind
  // is stored as part of the condition. "ai:0" fails on the last test.
  if (colon == std::string::npos || (c->kind = host_KindOfName(text.substr(0, colon))) < 0 ||
      !ParseNumber(text.substr(colon + 1), &n) || n == 0) {
    *why = "a channel is KIND:N (kind ai, di, ao, do, ci or dc; N from 1), not " + text;
    return false;
  }
  // 0 when the directory has no file of this kind, so each number is then refused.
  const size_t count = device_.channels(c->kind).size();
  if (n > count) {
    *why = "no channel " + text + ": the directory has " + std::to_string(count) + " " +
           db_KindName(c->kind) + " channel(s)";
    return false;
  }
  c->index = static_cast<int>(n - 1);
  return true;
}

void* Host::Entry(const char* name) {
  void* fn = os_GetProcAddress(plugin_, name);
  if (fn == nullptr) err_ << "vtx-config-host: the plug-in has no " << name << "\n";
  return fn;
}

// The last return stands for "paste": Parse has already turned away unknown commands. The final
// branch of Execute relies on the same thing.
const char* Host::EntryName() const {
  if (opt_.command == "device") return "DLL_ConfigAdvanDevSpecific";
  if (opt_.command == "channel") return "DLL_ConfigChanDevSpecific";
  if (opt_.command == "import") return "DLL_ImportEx";
  if (opt_.command == "export") return "DLL_ExportEx";
  return "DLL_PasteChannel";
}

int Host::Run(const std::vector<std::string>& args) {
  // Help comes back as -1 and is turned into a successful exit.
  if (const int rc = Parse(args); rc != kHostExitOk) return rc < 0 ? kHostExitOk : rc;
  std::string error;
  if (!device_.Load(opt_.dir, &error)) return Failed(error);
  // Comes after Load, which supplies the channel counts, and before the plug-in is loaded, so a
  // mistyped channel is reported without running any plug-in code.
  if (const int rc = ParseOperands(); rc != kHostExitOk) return rc;
  plugin_ = os_LoadLibrary(opt_.plugin.c_str());
  if (plugin_ == nullptr) return Failed("cannot load " + opt_.plugin);

  const bool windows = OpensWindows();
  // Qt allows one application object per process, so one that the caller already has is used as it
  // is.
  if (windows && QCoreApplication::instance() == nullptr) {
    // Without a display the windows are made offscreen: for the steps, or
    // to say that no one can answer them.
    if (!Given("QT_QPA_PLATFORM") && !Given("DISPLAY") && !Given("WAYLAND_DISPLAY"))
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt chooses its platform in this constructor, so the environment variable has to be set
    // before it.
    own_app_ = std::make_unique<QApplication>(g_argc, g_argv);
    QApplication::setApplicationDisplayName("vtx-config-host");
  }
  if (QCoreApplication* app = QCoreApplication::instance())
    app->setProperty(kHostComputerProperty, QString::fromStdString(opt_.computer));
  // An application of the caller's has its own way to answer windows.
  const bool unseen = own_app_ != nullptr && Headless();
  // With no steps but unseen windows the script is still made, so that a window nobody can see
  // ends the run with a message instead of waiting. With visible windows and no steps script_
  // stays null, and the user answers.
  if (windows && (!opt_.steps.empty() || unseen))
    script_ = std::make_unique<HostScript>(opt_.steps, out_, watch_, EntryName(), unseen);
  const int rc = Execute();
  if (rc != kHostExitOk) return rc;
  return Finish();
}

// The "device" command has no operands and passes through. For export the name of the kind is
// enough, even when the directory has no file for it.
int Host::ParseOperands() {
  std::string why;
  if (opt_.command == "export") {
    kind_ = host_KindOfName(opt_.operands[0]);
    if (kind_ < 0) return Usage("a kind is ai, di, ao, do, ci or dc, not " + opt_.operands[0]);
    return kHostExitOk;
  }
  if (opt_.command == "channel" || opt_.command == "import" || opt_.command == "paste") {
    if (!ParseChannel(opt_.operands[0], &first_, &why)) return Usage(why);
  }
  if (opt_.command == "paste" && !ParseChannel(opt_.operands[1], &second_, &why)) return Usage(why);
  return kHostExitOk;
}

// The return value concerns the script alone; what the plug-in reported is left to the caller.
bool Host::Answer(const std::function<void()>& call) {
  if (!script_) {
    call();
    return true;
  }
  script_->Run(call);
  if (script_->failure().isEmpty()) return true;
  // Failed is used here only to print. Its exit code is dropped, because the callers return
  // kHostExitUnanswered for this case.
  Failed(script_->failure().toStdString());
  Failed("nothing was written");
  return false;
}

int Host::Execute() {
  HostDeviceRecord* record = device_.record();
  void* entry = Entry(EntryName());
  // Tested before the branches below, each of which casts this pointer to the function type of its
  // command. The cast checks nothing, so name and type must be kept matched by hand.
  if (entry == nullptr) return kHostExitFailed;
  if (opt_.command == "device") {
    auto* fn = reinterpret_cast<DllConfigAdvanDevSpecificFn*>(entry);
    HostDeviceInfo info{};
    info.com_number = opt_.com_number;
    int changed = 0;
    // The changed flag is only printed; what gets reported and written is decided in Finish by
    // comparing bytes.
    if (!Answer([&] { fn(nullptr, record, &changed, &info); })) return kHostExitUnanswered;
    out_ << EntryName() << ": changed " << changed << "\n";
  } else if (opt_.command == "channel") {
    const Channel& c = first_;
    auto* fn = reinterpret_cast<DllConfigChanDevSpecificFn*>(entry);
    int changed = 0;
    if (!Answer([&] { fn(nullptr, 0, c.kind, 0, &device_.channels(c.kind)[c.index], &changed); }))
      return kHostExitUnanswered;
    out_ << EntryName() << ": changed " << changed << "\n";
  } else if (opt_.command == "import") {
    const Channel& c = first_;
    auto* fn = reinterpret_cast<DllImportExFn*>(entry);
    const HostExportContext context{record, 0, c.kind, 0};
    out_ << EntryName() << ": result " << fn(&context, c.index, opt_.operands[1].c_str()) << "\n";
  } else if (opt_.command == "export") {
    auto* fn = reinterpret_cast<DllExportExFn*>(entry);
    const HostExportContext context{record, 0, kind_, 0};
    // Filled with zeros, and printed below up to the first zero or the end of the buffer, so that
    // a text filling it completely is not read past its end.
    std::vector<char> text(kExportTextSize, '\0');
    int value = 0;
    const int result = fn(&context, 0, &value, text.data());
    out_ << EntryName() << ": result " << result << ", out " << value << ", text \""
         << std::string(text.data(), strnlen(text.data(), text.size())) << "\"\n";
  } else {
    const Channel& from = first_;
    const Channel& to = second_;
    auto* fn = reinterpret_cast<DllPasteChannelFn*>(entry);
    int done = 0;
    if (!Answer([&] {
          // The destination comes before the source, the reverse of the command line: for "paste
          // ai:1 ai:2" the record of ai:2 is passed first.
          fn(nullptr, nullptr, nullptr, nullptr, &device_.channels(to.kind)[to.index],
             &device_.channels(from.kind)[from.index], &done);
        }))
      return kHostExitUnanswered;
    out_ << EntryName() << ": done " << done << "\n";
  }
  return kHostExitOk;
}

int Host::Finish() {
  // Must come before WriteBack, which makes the stored copies equal to the live ones.
  const std::vector<std::string> changes = device_.Changes();
  if (changes.empty()) out_ << "no changes\n";
  for (const std::string& line : changes) out_ << line << "\n";
  std::vector<std::string> written;
  std::string error;
  // Called even when there are no changes; it then opens no file for writing and adds no line.
  const bool ok = device_.WriteBack(&written, &error);
  // Printed before the result is looked at, so after a failure the user still sees which files
  // were already written.
  for (const std::string& line : written) out_ << line << "\n";
  return ok ? kHostExitOk : Failed(error);
}

}  // namespace

int host_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const HostStepWatcher& watch) {
  // A local object, so the plug-in is unloaded and an application made for this run is gone before
  // the function returns.
  Host host(out, err, watch);
  return host.Run(args);
}
