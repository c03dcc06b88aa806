// What vtx-runtime answers on the runtime-server pipe, from its own model
// of the site's device, processors and loggers and from the real value
// tables in shared memory: every command the runtime-server client sends.
// A reply begins with its result as a decimal number; a failure is
// "-1,<code>" (2 no such object, 87 a malformed argument, 21 no scanner to
// pass a command to).
//
//   QP, IP,<sel>, TP,<sel>      count, list, table of the processors
//   CP,<name>,<C|I|R|T|n>       acknowledged for a known processor
//   DP,<name>, EP,<name>        stop and run a processor (its run flag)
//   QE, IE,<sel>, TE,<sel>      count, list, table of the devices
//   CE,<name>,<C|I|R|n>         the scanner gets reconfigure (302),
//                               initialise values (304), reset counters
//                               (303) or the code n
//   DE,<name>, EE,<name>        stop and resume the scan requests
//   SE,<name>,<length>          the device's system-error message, at most
//                               <length> characters: "1,<message>", or "0,"
//                               while it shows none
//   QL, NL,<n>, TL,<sel>        count, name and table of the loggers
//   DL,<name>,<user>, EL,...    disable and enable a logger
//   CL,<name>,<F|S|n>           acknowledged for a known logger
//   RL,<name>                   acknowledged for a known logger
//   YL, ML, XL,<name>,<text>    acknowledged for a known logger
//   RV,<table>,<ch>,...         the channels' status words and values
//   CV,<tag>,...                the channels' values as text:
//                               "<n>,<value>,...", a value the shortest
//                               number that reads back as it, 0 or 1 for a
//                               channel without one, empty for a bad one
//   TC,<tag>,...                "0", a NUL, then each channel's status word
//                               (32-bit little-endian)
//   FV,<tag>,<value>,<computer>,<user>
//   SV,<tag>,<computer>,<user>,<UTF-16 text>
//                               write an output through the value store, as
//                               that computer and user
//
// A selector <sel> is "*,<n>" (the first n), "<k>" (the k-th) or a name
// (the name or print name, ignoring case). A tag is a table code and a
// channel number ("AO1": table AO, channel 1). The handlers are listed by
// command in rt_pipe_dispatch.cpp (rt_pipe_handlers.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/pipe/rt_pipe_request.h"
#include "runtime/rt_site.h"
#include "runtime/runtime_db.h"

struct RtPipeDevice {
  std::string name;  // the driver name
  uint16_t number = 1;
  std::string print_name;
  std::string directory;
  std::array<std::string, 6> codes{};  // per ChannelKind 0 to 5; "" none
  std::array<int, 6> counts{};
  bool scanning = true;  // DE stops the scan requests, EE resumes them
};

struct RtPipeProcessor {
  std::string name;
  std::string print_name;
  std::string code;  // "" for none
  char type = 'D';   // 'A' analogue, 'D' digital
  int count = 0;
  bool running = true;
};

struct RtPipeLogger {
  std::string name;
  std::string type;
  uint16_t number = 1;
  bool active = true;
};

struct RtPipeModel {
  std::vector<RtPipeDevice> devices;
  std::vector<RtPipeProcessor> processors;
  std::vector<RtPipeLogger> loggers;
};

// The model of the site as rt_DescribeSite laid it out.
RtPipeModel rt_PipeModelOf(const RtSite& site, const vtxrt::RuntimeDbDescription& desc);

// The reply to one request; changes of the model (and of the directory
// records and value tables in shared memory) are made on the way.
std::string rt_AnswerPipeRequest(RtPipeModel& model, const RtPipeRequest& request);

// A reply as a line of the log: its text up to the first character that
// cannot be shown (160 at most), and the count of the bytes after it.
std::string rt_ShowPipeReply(const std::string& reply);

// The capture files the runtime leaves in the configuration root:
// DATPROC.TXT, DEVCAP.TXT and LOGCAP.TXT, each replaced whole. 0, or -1
// with why in *error.
int rt_WriteCaptureFiles(const std::string& root, const RtPipeModel& model, std::string* error);
