// vtx-runtime: the stand-in for the runtime server. Lays out the runtime
// database for one device in an object directory of its own, starts the
// scanner, sends it scan requests at the device's scan rate and the other
// wake-up codes on request, writes set-points and switches, receives alarm
// records, and shows what changes (RtRuntime). Here: its options, and the
// demo site it writes. See --help.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime/rt_demo.h"
#include "runtime/rt_runtime.h"
#include "runtime/rt_site.h"
#include "runtime/rt_system.h"

namespace {

void PrintHelp() {
  std::printf(
      "Usage: vtx-runtime [--scanner PATH] [--object-dir DIR] [--live | --log]\n"
      "                   [--ready-timeout SECONDS] SITE-FILE\n"
      "       vtx-runtime --make-demo DIR (--instrument HOST:PORT |\n"
      "                   --serial DEVICE [--baud RATE]) [--force]\n"
      "\n"
      "Plays the runtime server for one device: lays out the shared-memory\n"
      "database (qv_device, qv_datproc, qv_loggers, qv_errors and qv_<code>,\n"
      "qv_<code>_conf, qv_<code>_event per table) in a new object directory,\n"
      "removed at exit; starts the scanner as `PATH <device number>`, waits\n"
      "until it is ready and sends it a scan request at the device's scan rate.\n"
      "Without --scanner it serves whatever scanner enters its process id and\n"
      "ready flag in the device record. The scanner gets a parent-death signal:\n"
      "when vtx-runtime is killed, the scanner is sent SIGTERM and stops.\n"
      "\n"
      "The scanner's environment: VTXOS_OBJECT_DIR, the new object directory;\n"
      "VTX_CURRENT_CONFIG, the site's configuration root; VTX_SAVED_VALUES, where\n"
      "it keeps its retained outputs from one run to the next: SAVED_VALUES\n"
      "beside the site file (created when missing); VTX_BIN, where it finds\n"
      "ZORPA_ex.so when its own directory does not hold it: the scanner's\n"
      "directory. VTX_SAVED_VALUES and VTX_BIN already set are kept.\n"
      "\n"
      "It receives alarm records on the mailslot xalarms (and derived notices\n"
      "on derived) and shows every change of the tables, the system errors and\n"
      "the statistics, with each error code in words: a live view on a terminal\n"
      "(PgUp, PgDn and Tab page the channels), one line per event otherwise.\n"
      "It answers the runtime-server pipe \\\\.\\pipe\\vantorix (pipe/vantorix in\n"
      "the object directory; on Windows 9x the mailslot tarnvikr) from the site,\n"
      "every command of the runtime-server client:\n"
      "  QP, IP,SEL, TP,SEL, CP,NAME,C|I|R|T|N, DP,NAME, EP,NAME    processors\n"
      "  QE, IE,SEL, TE,SEL, CE,NAME,C|I|R|N, DE,NAME, EE,NAME      devices; CE\n"
      "      sends the scanner 302 (C), 304 (I), 303 (R) or N; DE pauses the scans\n"
      "  SE,NAME,LENGTH      the device's system-error message (1,TEXT or 0,)\n"
      "  QL, NL,N, TL,SEL, DL,NAME,USER, EL,NAME,USER, CL,NAME,F|S|N  loggers\n"
      "  RL,NAME, YL|ML|XL,NAME,TEXT  acknowledged for a logger of the site\n"
      "  RV,TABLE,CH,...  FV,TAG,VALUE,COMPUTER,USER  SV,TAG,COMPUTER,USER,TEXT\n"
      "      values: read from the tables, written through the value store\n"
      "  CV,TAG,...  TC,TAG,...  the channels' values as text, their status words\n"
      "SEL is *,N (the first N), K (the K-th) or a name; a TAG is a table code\n"
      "and a channel (AO1: AO, channel 1). Each message on the pipe is a 4-byte\n"
      "little-endian length and then the request (a text and its NUL) or the\n"
      "reply. Each exchange is shown as a line \"pipe: REQUEST -> REPLY\", each\n"
      "connection it closes with the reason; it holds 64 connections at most.\n"
      "It writes the capture files DATPROC.TXT, DEVCAP.TXT and LOGCAP.TXT into\n"
      "the root.\n"
      "\n"
      "Commands, one a line on standard input:\n"
      "  scan | reconfigure | init | reset | stop | help\n"
      "  set CODE CHANNEL VALUE   a set-point (number) or a switch (on/off)\n"
      "  fault PREFIX error CODE [TEXT] | delay MS | close | empty | oversize\n"
      "                           spoil the pipe's replies to the requests that\n"
      "                           begin with PREFIX (such as DL or DL,LOG2)\n"
      "  fault clear              answer every request truly again\n"
      "Ctrl-C (SIGINT, SIGTERM, SIGHUP) sends the stop code, waits for the\n"
      "scanner and reports its exit status. Exit status: 0 when the scanner\n"
      "stopped with 0 when asked, 1 when it failed, 2 for a usage or site error.\n"
      "\n"
      "  --scanner PATH        the scanner program (ZORPA_sc)\n"
      "  --object-dir DIR      the object directory to create (must not exist);\n"
      "                        default a new vtx-runtime.XXXXXX in /dev/shm\n"
      "  --live, --log         the live view or the line log (default: the live\n"
      "                        view when standard output is a terminal)\n"
      "  --ready-timeout S     how long the scanner may take to be ready (10)\n"
      "  --make-demo DIR       write a demo site (DIR/demo.site) and its device\n"
      "                        directory DIR/config/ZORPA_1, an HMP4040 with a\n"
      "                        few channels; DIR must be new or empty\n"
      "  --instrument H:P      ... reached by TCP: a dotted IPv4 address (no\n"
      "                        names are looked up) and a port (5025 on a supply)\n"
      "  --serial DEVICE       ... on a serial device such as /dev/ttyUSB0 or\n"
      "                        hmp-sim's pseudo-terminal; the registry value\n"
      "                        HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM\n"
      "                        maps it to the COM name the device is given; as\n"
      "                        a user other than root, set VTXOS_REGISTRY to a\n"
      "                        registry store of your own first\n"
      "  --baud RATE           the serial bit rate; default 9600\n"
      "  --force               replace the demo's files in a DIR that has some\n"
      "\n"
      "The site file:\n"
      "  root    PATH          configuration root (VTX_CURRENT_CONFIG); default .\n"
      "  device  DIR           the device's directory below the root: the driver\n"
      "                        name, '_' and the number in upper case (ZORPA_1)\n"
      "  driver  NAME          driver name; default ZORPA\n"
      "  number  N             device number, 1 to 99; default 1\n"
      "  name    TEXT          print name (24 characters, no ',' or ';', kept in\n"
      "                        upper case); default DIR\n"
      "  table   KIND CODE [N] KIND ai di ao do ci dc, CODE two letters; N\n"
      "                        channels, default as many as the channel file\n"
      "                        holds (dc needs N)\n"
      "  syser   CODE          a SYSER processor (CODE two letters) with a\n"
      "                        channel for the device\n"
      "  derived on|off        a DERIVED processor\n"
      "  errors  N             entries of qv_errors; default 8\n"
      "  logger  NAME TYPE N on|off\n"
      "                        a logger NAME of type TYPE, number N, active or\n"
      "                        not; as many as wanted\n"
      "Relative paths count from the site file's directory; '#' starts a comment.\n");
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "vtx-runtime: %s\nTry 'vtx-runtime --help'.\n", why.c_str());
  return kRtExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // The scanner's own start, through this program (see rt_SpawnInOwnGroup).
  if (argc > 1 && std::strcmp(argv[1], kRtExecChildFlag) == 0) rt_ExecChild(argc, argv);
  std::string site_path, scanner, object_dir, demo_dir, instrument, serial, baud;
  bool force = false;
  int view = -1;
  int ready_timeout = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return kRtExitOk;
    } else if (arg == "--scanner") {
      if (!value(&scanner)) return Usage("--scanner needs a path");
    } else if (arg == "--object-dir") {
      if (!value(&object_dir)) return Usage("--object-dir needs a path");
    } else if (arg == "--live") {
      view = 1;
    } else if (arg == "--log") {
      view = 0;
    } else if (arg == "--ready-timeout") {
      if (!value(&v)) return Usage("--ready-timeout needs seconds");
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ready_timeout);
      if (ec != std::errc() || end != v.data() + v.size() || ready_timeout < 1 ||
          ready_timeout > 3600)
        return Usage("--ready-timeout takes 1 to 3600 seconds");
    } else if (arg == "--make-demo") {
      if (!value(&demo_dir)) return Usage("--make-demo needs a directory");
    } else if (arg == "--instrument") {
      if (!value(&instrument)) return Usage("--instrument needs HOST:PORT");
    } else if (arg == "--serial") {
      if (!value(&serial)) return Usage("--serial needs a device such as /dev/ttyUSB0");
    } else if (arg == "--baud") {
      if (!value(&baud)) return Usage("--baud needs a bit rate");
    } else if (arg == "--force") {
      force = true;
    } else if (arg.starts_with("-")) {
      return Usage("unknown option " + std::string(arg));
    } else if (site_path.empty()) {
      site_path = arg;
    } else {
      return Usage("one site file only");
    }
  }
  signal(SIGPIPE, SIG_IGN);

  if (!demo_dir.empty()) {
    if (!site_path.empty()) return Usage("--make-demo takes no site file");
    if (instrument.empty() == serial.empty())
      return Usage("--make-demo needs either --instrument HOST:PORT or --serial DEVICE");
    RtDemoInstrument where;
    std::string error;
    if (!instrument.empty()) {
      if (!baud.empty()) return Usage("--baud goes with --serial");
      if (rt_ParseInstrument(instrument, &where.host, &where.port, &error) != 0)
        return Usage("--instrument " + instrument + ": " + error);
    } else {
      where.serial = true;
      where.device = serial;
      if (!baud.empty()) {
        const auto [end, ec] = std::from_chars(baud.data(), baud.data() + baud.size(), where.baud);
        if (ec != std::errc() || end != baud.data() + baud.size() || where.baud == 0)
          return Usage("--baud " + baud + ": a bit rate is a number from 1, such as 9600");
      }
    }
    std::string com;
    if (rt_MakeDemo(demo_dir, where, force, &com, &error) != 0) {
      std::fprintf(stderr, "vtx-runtime: %s\n", error.c_str());
      return kRtExitUsage;
    }
    std::printf("%s/demo.site\n", demo_dir.c_str());
    if (where.serial)
      std::printf("the device's port %s is %s\n", com.c_str(), where.device.c_str());
    return kRtExitOk;
  }
  if (!instrument.empty() || !serial.empty() || !baud.empty() || force)
    return Usage("--instrument, --serial, --baud and --force go with --make-demo");
  if (site_path.empty()) return Usage("no site file");
  RtSite site;
  std::string error;
  if (rt_LoadSite(site_path, &site, &error) != 0) {
    std::fprintf(stderr, "vtx-runtime: %s\n", error.c_str());
    return kRtExitUsage;
  }
  const bool live = view < 0 ? rt_IsTerminal(1) && rt_IsTerminal(0) : view == 1;
  RtRuntime runtime(std::move(site), live);
  return runtime.Run(scanner, object_dir, ready_timeout);
}
