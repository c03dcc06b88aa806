// The site vtx-runtime plays the runtime server for: one device of a driver
// with its configuration directory, its tables and the runtime's data
// processors, read from a small text file.
//
// The file holds one setting a line, "key value"; '#' starts a comment and
// blank lines are ignored. Relative paths count from the file's directory.
//
//   root    PATH          configuration root (VTX_CURRENT_CONFIG); default "."
//   device  DIR           the device's directory below the root (required):
//                         the driver name, '_' and the number in upper case
//   driver  NAME          driver name, 8 characters at most; default ZORPA
//   number  N             device number, 1 to 99; default 1
//   name    TEXT          print name, 24 characters at most, no ',' or ';';
//                         kept in upper case; default DIR
//   table   KIND CODE [N] a table of the device: KIND ai, di, ao, do, ci or
//                         dc (the communication statistics), CODE two
//                         letters, N channels; without N, as many as the
//                         kind's channel file holds (dc needs N)
//   syser   CODE          a SYSER processor whose table CODE (two letters)
//                         has a channel for the device's system error
//   derived on|off        a DERIVED processor reading the mailslot "derived"
//   errors  N             entries of qv_errors, 1 to 1000; default 8
//   logger  NAME TYPE N on|off
//                         a logger NAME (24 letters, digits, '_', '-' at
//                         most) of type TYPE (8 letters or digits at
//                         most), number N (1 to 65535), active or not; as
//                         many as wanted
//
// ALARM, reading the mailslot "xalarms", is always there. The scanner keeps
// its retained outputs in SAVED_VALUES beside the site file, so they last
// from one run to the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/time_util.h"
#include "runtime/runtime_db.h"

struct RtSiteTable {
  int kind;          // ChannelKind 0 to 4, or 5 for the statistics table
  std::string code;  // upper case
  int channels;      // -1: as the channel file holds
};

struct RtSiteLogger {
  std::string name;
  std::string type;
  uint16_t number = 1;
  bool active = true;
};

struct RtSite {
  std::string root;  // the configuration root as a path
  std::string device;
  std::string driver = "ZORPA";
  uint16_t number = 1;
  std::string print_name;
  std::vector<RtSiteTable> tables;
  std::string syser_code;
  bool derived = false;
  uint32_t errors = 8;
  std::vector<RtSiteLogger> loggers;
  std::string saved_values;  // the scanner's VTX_SAVED_VALUES

  std::string DeviceDir() const { return root + "/" + device; }
};

// Parses the text of a site file; base_dir resolves relative paths. A site
// the runtime's records cannot hold (its device list, the capture files, a
// list reply) is refused. 0, or -1 with the line and the reason in *error.
int rt_ParseSite(std::string_view text, const std::string& base_dir, RtSite* out,
                 std::string* error);
// Reads and parses a site file. 0, or -1 with *error.
int rt_LoadSite(const std::string& path, RtSite* out, std::string* error);

// A table's configuration time as the runtime stamps it: the last-write time
// of the channel file whose records it loaded into qv_<code>_conf.
struct RtConfigStamp {
  std::string code;
  Timestamp stamp;
};

// The database of the site, with this process as ALARM, SYSER and DERIVED:
// the device record (its configuration area from the device's "config"),
// the processors, the loggers (run by this process), the error table, and per table its channel
// count and the records of its channel file. 0, or -1 with *error.
int rt_DescribeSite(const RtSite& site, uint32_t own_pid, vtxrt::RuntimeDbDescription* out,
                    std::vector<RtConfigStamp>* stamps, std::string* error);

// The short name of a site table's kind ("ai" ... "ci", "dc").
const char* rt_KindName(int kind);
