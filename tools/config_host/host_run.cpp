/*
 * Runs one plug-in entry point on a device directory from start to finish. Run parses the options,
 * loads the directory into device_, resolves the channel or kind operands against it, loads the
 * plug-in and calls the entry point, which edits the records in device_ directly. Finish then
 * prints the differences and writes them back. The steps depend on this order: operands are
 * checked against the loaded channel counts, and a step that fails ends the run before anything is
 * written. Each step returns an exit status, with the message already printed.
 */
#include "config_host/host_run.h"

#include <QApplication>
#include <QVariant>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>

#include "config_host/host_device.h"
#include "database/db_directory.h"
#include "platform/os_dynlib.h"

namespace {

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
    "Windows need a display; QT_QPA_PLATFORM=offscreen runs without one.\n"
    "Exit status: 0 done, 1 a file or the plug-in failed, 2 a usage error.\n";

// QApplication keeps references to argc and argv for its whole life, so they have static storage
// here. The name is a char array because argv needs writable characters.
int g_argc = 1;
char g_arg0[] = "vtx-config-host";
char* g_argv[] = {g_arg0, nullptr};

struct Options {
  std::string plugin;
  std::string computer;
  uint16_t com_number = 1;
  std::string dir;
  std::string command;
  std::vector<std::string> operands;
};

// Both members stay -1 until ParseChannel succeeds, so a command that takes no channel leaves them
// so.
struct Channel {
  int kind = -1;
  int index = -1;  // from 0
};

// The entire text must be digits: "12x", "-1", an empty string and a number too large for unsigned
// are refused.
bool ParseNumber(const std::string& s, unsigned* value) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Following the link gives the directory of the real executable, however the program was started,
// through PATH or through a symbolic link.
std::string ProgramDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

class Host {
 public:
  Host(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  // The plug-in stays loaded through the report and the write-back. The handle is null when the
  // run ended before loading or the load failed.
  ~Host() {
    if (plugin_ != nullptr) os_FreeLibrary(plugin_);
  }

  int Run(const std::vector<std::string>& args);

 private:
  // Usage and Failed print the message and return the matching status, so callers can return their
  // result directly.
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
  void* Entry(const char* name);
  int ParseOperands();
  int Execute();
  int Finish();

  std::ostream& out_;
  std::ostream& err_;
  Options opt_;
  HostDevice device_;
  Channel first_, second_;  // the command's channels
  int kind_ = -1;           // export's kind
  HMODULE plugin_ = nullptr;
  std::unique_ptr<QApplication> own_app_;
};

// Returns kHostExitOk to go on, -1 when the help was printed and the run should end well, or the
// usage status. Options may stand before, between or after the positional arguments.
int Host::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and moves i past it, so the loop does not read the value as an
    // option or operand. A value that starts with "--" is accepted as it is.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      out_ << kHelp;
      return -1;
    } else if (a == "--plugin") {
      // An empty path is refused because an empty plugin means that the default is filled in
      // below.
      if (!value(&opt_.plugin) || opt_.plugin.empty()) return Usage("--plugin needs a path");
    } else if (a == "--computer") {
      if (!value(&opt_.computer)) return Usage("--computer needs a name");
    } else if (a == "--com-number") {
      std::string v;
      unsigned n = 0;
      // The limit is tested on the wider type, before the cast to 16 bits could cut the number.
      if (!value(&v) || !ParseNumber(v, &n) || n > 65535)
        return Usage("--com-number needs a number from 0 to 65535");
      opt_.com_number = static_cast<uint16_t>(n);
    } else if (a.starts_with("--")) {
      return Usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) return Usage("give a device directory and a command");
  opt_.dir = positional[0];
  opt_.command = positional[1];
  opt_.operands.assign(positional.begin() + 2, positional.end());
  // SIZE_MAX marks an unknown command, which is reported before the number of operands is
  // compared.
  const size_t wanted = opt_.command == "device"    ? 0
                        : opt_.command == "channel" ? 1
                        : opt_.command == "export"  ? 1
                        : opt_.command == "import"  ? 2
                        : opt_.command == "paste"   ? 2
                                                    : SIZE_MAX;
  if (wanted == SIZE_MAX) return Usage("unknown command " + opt_.command);
  if (opt_.operands.size() != wanted)
    return Usage(opt_.command + " takes " + std::to_string(wanted) + " argument(s)");
  if (opt_.plugin.empty()) opt_.plugin = ProgramDir() + "/ZORPA_cf.so";
  return kHostExitOk;
}

// "ai:2" gives the kind of "ai" and index 1. Needs a loaded device_, because the number is checked
// against the records that were read. On failure c may already hold the kind, so it is of use only
// when the result is true.
bool Host::ParseChannel(const std::string& text, Channel* c, std::string* why) {
  const size_t colon = text.find(':');
  unsigned n = 0;
  // The missing colon is tested first, so the text is split only where there is one. Zero is
  // excluded because n - 1 would wrap.
  if (colon == std::string::npos || (c->kind = host_KindOfName(text.substr(0, colon))) < 0 ||
      !ParseNumber(text.substr(colon + 1), &n) || n == 0) {
    *why = "a channel is KIND:N (kind ai, di, ao, do, ci or dc; N from 1), not " + text;
    return false;
  }
  const size_t count = device_.channels(c->kind).size();
  if (n > count) {
    *why = "no channel " + text + ": the directory has " + std::to_string(count) + " " +
           db_KindName(c->kind) + " channel(s)";
    return false;
  }
  c->index = static_cast<int>(n - 1);
  return true;
}

// Reports a missing entry point itself, which is why Execute returns the failure status without a
// message.
void* Host::Entry(const char* name) {
  void* fn = os_GetProcAddress(plugin_, name);
  if (fn == nullptr) err_ << "vtx-config-host: the plug-in has no " << name << "\n";
  return fn;
}

int Host::Run(const std::vector<std::string>& args) {
  // The -1 that follows the help text becomes a successful exit.
  if (const int rc = Parse(args); rc != kHostExitOk) return rc < 0 ? kHostExitOk : rc;
  std::string error;
  if (!device_.Load(opt_.dir, &error)) return Failed(error);
  // Operands are checked before the plug-in is loaded, so a mistyped channel is reported even when
  // the plug-in is absent.
  if (const int rc = ParseOperands(); rc != kHostExitOk) return rc;
  plugin_ = os_LoadLibrary(opt_.plugin.c_str());
  if (plugin_ == nullptr) return Failed("cannot load " + opt_.plugin);

  // The import and export commands run without a QApplication of their own and so need no display.
  const bool windows = opt_.command == "device" || opt_.command == "channel" || opt_.command == "paste";
  // Qt allows one application object per process, so an existing one is used and stays with its
  // owner.
  if (windows && QCoreApplication::instance() == nullptr) {
    own_app_ = std::make_unique<QApplication>(g_argc, g_argv);
    QApplication::setApplicationDisplayName("vtx-config-host");
  }
  // For import and export there may be no application at all, and then the computer name is not
  // passed on.
  if (QCoreApplication* app = QCoreApplication::instance())
    app->setProperty(kHostComputerProperty, QString::fromStdString(opt_.computer));
  const int rc = Execute();
  // After a failed entry point Finish is skipped, so the files stay as they were.
  if (rc != kHostExitOk) return rc;
  return Finish();
}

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
  // Only paste has a second channel; for device no test here applies and there is nothing to
  // resolve.
  if (opt_.command == "paste" && !ParseChannel(opt_.operands[1], &second_, &why)) return Usage(why);
  return kHostExitOk;
}

int Host::Execute() {
  HostDeviceRecord* record = device_.record();
  if (opt_.command == "device") {
    auto* fn = reinterpret_cast<DllConfigAdvanDevSpecificFn*>(Entry("DLL_ConfigAdvanDevSpecific"));
    if (fn == nullptr) return kHostExitFailed;
    HostDeviceInfo info{};
    info.com_number = opt_.com_number;
    // The flag is just printed. Finish compares the bytes themselves, so a change is found and
    // written whatever the plug-in reports.
    int changed = 0;
    fn(nullptr, record, &changed, &info);
    out_ << "DLL_ConfigAdvanDevSpecific: changed " << changed << "\n";
  } else if (opt_.command == "channel") {
    const Channel& c = first_;
    auto* fn = reinterpret_cast<DllConfigChanDevSpecificFn*>(Entry("DLL_ConfigChanDevSpecific"));
    if (fn == nullptr) return kHostExitFailed;
    int changed = 0;
    // The address is that of the element in device_'s vector, so the dialog edits the copy that
    // Finish later compares and writes.
    fn(nullptr, 0, c.kind, 0, &device_.channels(c.kind)[c.index], &changed);
    out_ << "DLL_ConfigChanDevSpecific: changed " << changed << "\n";
  } else if (opt_.command == "import") {
    const Channel& c = first_;
    auto* fn = reinterpret_cast<DllImportExFn*>(Entry("DLL_ImportEx"));
    if (fn == nullptr) return kHostExitFailed;
    const HostExportContext context{record, 0, c.kind, 0};
    out_ << "DLL_ImportEx: result " << fn(&context, c.index, opt_.operands[1].c_str()) << "\n";
  } else if (opt_.command == "export") {
    auto* fn = reinterpret_cast<DllExportExFn*>(Entry("DLL_ExportEx"));
    if (fn == nullptr) return kHostExitFailed;
    const HostExportContext context{record, 0, kind_, 0};
    // The buffer starts zeroed, and strnlen below stops at its end, so a text that fills it
    // without a NUL is still read within bounds.
    std::vector<char> text(kExportTextSize, '\0');
    int value = 0;
    const int result = fn(&context, 0, &value, text.data());
    out_ << "DLL_ExportEx: result " << result << ", out " << value << ", text \""
         << std::string(text.data(), strnlen(text.data(), text.size())) << "\"\n";
  } else {
    const Channel& from = first_;
    const Channel& to = second_;
    auto* fn = reinterpret_cast<DllPasteChannelFn*>(Entry("DLL_PasteChannel"));
    if (fn == nullptr) return kHostExitFailed;
    int done = 0;
    // The destination goes before the source, the reverse of the order on the command line.
    fn(nullptr, nullptr, nullptr, nullptr, &device_.channels(to.kind)[to.index],
       &device_.channels(from.kind)[from.index], &done);
    out_ << "DLL_PasteChannel: done " << done << "\n";
  }
  return kHostExitOk;
}

int Host::Finish() {
  // Must come before WriteBack, which makes the stored copy equal to the edited one.
  const std::vector<std::string> changes = device_.Changes();
  if (changes.empty()) out_ << "no changes\n";
  for (const std::string& line : changes) out_ << line << "\n";
  std::vector<std::string> written;
  std::string error;
  const bool ok = device_.WriteBack(&written, &error);
  // Printed even after a failure, so the user sees which files had already been changed.
  for (const std::string& line : written) out_ << line << "\n";
  return ok ? kHostExitOk : Failed(error);
}

}  // namespace

int host_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Host host(out, err);
  return host.Run(args);
}
