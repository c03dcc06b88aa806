// The instrument's command parser: one command line in, at most one reply
// line out. The commands are a table of SCPI keyword patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hmp_sim/hmp_model.h"

namespace hmpsim {

struct ScpiOutcome {
  std::optional<std::string> reply;  // the reply line without its terminator
  // The error queued in the instrument (code and text); empty when the
  // command was accepted. A rejected command never gets a reply.
  std::string error;
  int command = -1;  // which command it was, as ScpiQueryId names queries
};

struct ScpiFormat {
  // Quantities as 1.2000E+01 instead of 12.000; states stay 0 and 1.
  bool scientific = false;
};

// line: one command without its terminator (LF, or CR LF).
ScpiOutcome ScpiExecute(Instrument& inst, std::string_view line, const ScpiFormat& format = {});

// The query a header such as "MEAS:CURR?" names, in any of its forms, for
// matching against ScpiOutcome::command; -1 when it is no query without
// parameters.
int ScpiQueryId(std::string_view header);

// A command line as a fault names it ("INST OUT2", "OUTP:STAT OFF",
// "VOLT", "SYST:ERR?"): the command, in any of its forms, and its parameter
// as the instrument reads it ("OUT2" and "OUTPUT2", "OFF" and "0", "5" and
// "5.000" are the same); without a parameter it stands for every one.
struct ScpiLinePattern {
  int command = -1;       // a command as ScpiOutcome::command names it; -1: every line
  std::string parameter;  // empty: any
};

// false with why set when `text` is no command of the instrument, or its
// parameter is not one the command takes.
bool ScpiParseLinePattern(std::string_view text, ScpiLinePattern* pattern, std::string* why);
bool ScpiLineMatches(const ScpiLinePattern& pattern, std::string_view line);

// The instrument's true state, as the log records it (the log gives the
// selection alone when nothing else changed): the selected output, then
// per output its switch, set-points, fuse, trips and what a measurement
// would answer now (in the replies' format):
//   sel=2 1:on=1,volt=5,curr=0.1,prot=32.5,fuse=0,delay=0,fusetrip=0,
//   prottrip=0,mvolt=5.000,mcurr=0.0500 2:on=0,...
std::string StateLine(Instrument& inst, const ScpiFormat& format = {});

// "12.500" style: fixed point, C locale.
std::string FormatFixed(double value, int decimals);
// "1.2500E+01" style: decimals after the point, C locale.
std::string FormatScientific(double value, int decimals);

// The identification reply of a model.
std::string IdentityOf(const ModelSpec& model);

// For the help text: the commands in SCPI notation, queries with their '?'.
std::vector<std::string> ScpiCommandList();

}  // namespace hmpsim
