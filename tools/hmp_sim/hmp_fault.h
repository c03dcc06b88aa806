// Fault injection: what the simulator does to its replies and connections
// on request, and the control commands that ask for it.
//
// Control protocol. A client of the control socket (--control PATH, a Unix
// stream socket) sends one command per line (LF or CR LF); every command is
// answered with one line, "ok" or "error <why>", once it has taken effect.
// The same commands can be given on the command line (--do 'COMMAND').
// ControlHelp() below lists them as hmp-sim --help shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hmp_sim/hmp_scpi.h"

namespace hmpsim {

enum class ReplyFaultKind { kNone, kNoReply, kLate, kGarbage, kNoLf, kLong, kSplit };

struct ReplyFault {
  ReplyFaultKind kind = ReplyFaultKind::kNone;
  int64_t delay_ms = 0;  // late
  size_t length = 0;     // long
  int pieces = 0;        // split
  int64_t gap_ms = 0;    // split
  int times = -1;        // replies still to affect; -1: until cleared
  int match = -1;        // only replies to this query (ScpiQueryId); -1: all
  std::string match_text;
};

// What happens to a line when the instrument comes to work on it.
enum class LineFaultKind { kNone, kDrop, kDropout, kDamage };

struct LineFault {
  LineFaultKind kind = LineFaultKind::kNone;
  int64_t duration_ms = 0;  // dropout
  int times = -1;           // lines still to affect; -1: until cleared
  ScpiLinePattern match;    // which lines; every one by default
  std::string match_text;
};

struct FaultState {
  ReplyFault reply;
  LineFault line;
  int drop_after = -1;  // commands until the connection closes; -1: none
  bool drop_midreply = false;
};

// What "fault garbage" sends instead of a reply.
inline constexpr std::string_view kGarbageReply{"\xfe\xff\x1b?garbage\x00#\n", 14};

// Bytes to write and when (steady-clock microseconds); a piece with
// close_after ends the connection once it is written.
struct Piece {
  std::string bytes;
  int64_t at_us = 0;
  bool close_after = false;
};

struct ShapedReply {
  std::vector<Piece> pieces;
  std::string note;  // the fault applied, for the log; empty when none
};

// Turns the instrument's reply to a query (reply without its terminator,
// query as ScpiOutcome::command) into what goes on the wire, due at
// start_us unless a fault delays it; wears one-shot faults off.
ShapedReply ShapeReply(FaultState& faults, std::string_view reply, int query, int64_t start_us,
                       std::string_view terminator = "\n");

// Counts one command toward "drop after"; true when the connection is to
// close after this command's reply.
bool CountCommand(FaultState& faults);

// The line fault that befalls `line` (kNone when none does), worn off by
// one when it has a count; its description for the log in *note.
LineFault TakeLineFault(FaultState& faults, std::string_view line, std::string* note);

enum class ControlOp {
  kFault,
  kLineFault,
  kDropNow,
  kDropAfter,
  kDropMidReply,
  kRefuse,
  kBusy,
  kVanish,
  kClear,
  kSetLoad,
  kLog,
};

struct ControlCommand {
  ControlOp op = ControlOp::kClear;
  ReplyFault fault;
  LineFault line_fault;
  int count = 0;      // drop after
  bool on = false;    // refuse, busy
  int output = 0;     // set load
  double ohms = 0.0;  // set load
};

// false with why set when the line is not a control command.
bool ParseControl(std::string_view line, ControlCommand* cmd, std::string* why);

// The control protocol, for the help text.
std::string_view ControlHelp();

}  // namespace hmpsim
