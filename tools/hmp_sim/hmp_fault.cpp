/*
 * Parses control commands and applies the resulting faults to replies and incoming lines.
 * ParseControl splits the text into words and passes fault commands to ParseFault, which fills a
 * line fault or a reply fault; both kinds finish in ParseTail. ShapeReply, TakeLineFault and
 * CountCommand work on a FaultState and use up its counts as they go, so each belongs to one
 * reply, line or command and should not be repeated for it.
 */
#include "hmp_sim/hmp_fault.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "hmp_sim/hmp_scpi.h"

namespace hmpsim {

namespace {

// Bounds that keep a mistyped command from tying the simulator up.
constexpr int64_t kMaxDelayMs = 600000;
// 1 << 20 is 1048576, the figure spelled out in the error text of ParseFault; the delay and piece
// limits are spelled out there as well, so a changed limit needs its message changed too.
constexpr size_t kMaxLongReply = 1 << 20;
constexpr int kMaxPieces = 4096;
constexpr int kMaxCount = 1000000;

// The words are views into line and last only as long as its text does. Runs of blanks and tabs
// count as one separator, so no word is ever empty.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

bool ParseInt(std::string_view s, int64_t min, int64_t max, int64_t* out) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole word: "12ms" stops early at end and is refused, and a value too
  // large for int64_t shows up in ec. *out is written only on success.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max) {
    return false;
  }
  *out = v;
  return true;
}

// Returns false in every case, so that a parser can set the reason and leave in one statement.
bool Fail(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

bool ParseOnOff(std::string_view s, bool* on) {
  if (s == "on") {
    *on = true;
    return true;
  }
  if (s == "off") {
    *on = false;
    return true;
  }
  return false;
}

// "on ..." and "times N" in either order, each once, from w[next] on.
// `on` reads what follows it: false with why set when that is no match.
template <typename On>
bool ParseTail(const std::vector<std::string_view>& w, size_t next, std::string_view kind,
               int* times, On on, std::string* why) {
  // These flags let each part appear once. In "fault garbage times 3 on MEAS:CURR? times 2" the
  // second times matches neither branch and is reported as unexpected.
  bool have_match = false, have_times = false;
  while (next < w.size()) {
    if (w[next] == "times" && !have_times) {
      int64_t a = 0;
      // The minimum is 1 because the countdowns further down only act on a positive count: a
      // stored 0 would never wear off.
      if (++next >= w.size() || !ParseInt(w[next], 1, kMaxCount, &a)) {
        return Fail(why, "fault " + std::string(kind) + " needs a count after times");
      }
      ++next;
      *times = static_cast<int>(a);
      have_times = true;
    } else if (w[next] == "on" && !have_match) {
      // `on` receives the index of the word after "on" and must move it past everything it reads,
      // or the loop would see those words again.
      if (!on(&++next)) return false;
      have_match = true;
    } else {
      return Fail(why, "unexpected " + std::string(w[next]));
    }
  }
  return true;
}

// The faults of a line coming in: "on" names it by its header and,
// optionally, its parameter.
bool ParseLineFault(const std::vector<std::string_view>& w, LineFault* f, std::string* why) {
  const std::string_view kind = w[1];
  size_t next = 2;
  if (kind == "drop") {
    f->kind = LineFaultKind::kDrop;
  } else if (kind == "damage") {
    f->kind = LineFaultKind::kDamage;
  } else {
    // ParseFault passes on only drop, damage and dropout, so what is left here is dropout, the one
    // line fault with a number of its own.
    int64_t ms = 0;
    if (next >= w.size() || !ParseInt(w[next], 1, kMaxDelayMs, &ms)) {
      return Fail(why, "fault dropout needs a time of 1 to 600000 ms");
    }
    ++next;
    f->kind = LineFaultKind::kDropout;
    f->duration_ms = ms;
  }
  auto on = [&](size_t* at) {
    if (*at >= w.size() || w[*at] == "times") {
      return Fail(why, "on needs a command such as INST OUT2");
    }
    std::string text(w[*at]);
    // The second word belongs to the pattern unless it is a keyword. For "fault drop on INST OUT2
    // times 3" the text becomes "INST OUT2" and the index ends at times; for "on VOLT times 3" it
    // is just "VOLT".
    if (*at + 1 < w.size() && w[*at + 1] != "times" && w[*at + 1] != "on") {
      text += " ";
      text += w[++*at];
    }
    ++*at;
    if (!ScpiParseLinePattern(text, &f->match, why)) return false;
    f->match_text = std::move(text);
    return true;
  };
  return ParseTail(w, next, kind, &f->times, on, why);
}

bool ParseFault(const std::vector<std::string_view>& w, ControlCommand* cmd, std::string* why) {
  if (w.size() < 2) return Fail(why, "fault needs a kind");
  const std::string_view kind = w[1];
  // These three act on incoming lines and fill line_fault; the other kinds fill fault. op tells
  // the caller which of the two to use.
  if (kind == "drop" || kind == "dropout" || kind == "damage") {
    cmd->op = ControlOp::kLineFault;
    return ParseLineFault(w, &cmd->line_fault, why);
  }
  cmd->op = ControlOp::kFault;
  ReplyFault* f = &cmd->fault;
  size_t next = 2;
  int64_t a = 0, b = 0;
  // Reads the word at next as a number within the limits and steps past it, so successive calls
  // take successive words.
  auto arg = [&](int64_t min, int64_t max, int64_t* out, const char* what) {
    if (next >= w.size() || !ParseInt(w[next], min, max, out)) {
      return Fail(why, std::string("fault ") + std::string(kind) + " needs " + what);
    }
    ++next;
    return true;
  };
  if (kind == "noreply") {
    f->kind = ReplyFaultKind::kNoReply;
  } else if (kind == "late") {
    if (!arg(0, kMaxDelayMs, &a, "a delay of 0 to 600000 ms")) return false;
    f->kind = ReplyFaultKind::kLate;
    f->delay_ms = a;
  } else if (kind == "garbage") {
    f->kind = ReplyFaultKind::kGarbage;
  } else if (kind == "nolf") {
    f->kind = ReplyFaultKind::kNoLf;
  } else if (kind == "long") {
    if (!arg(1, kMaxLongReply, &a, "a length of 1 to 1048576 bytes")) return false;
    f->kind = ReplyFaultKind::kLong;
    f->length = static_cast<size_t>(a);
  } else if (kind == "split") {
    // The order matters, as each call moves next: in "split 4 50" the first takes 4 as the pieces,
    // the second 50 as the gap.
    if (!arg(1, kMaxPieces, &a, "a piece count of 1 to 4096") ||
        !arg(0, kMaxDelayMs, &b, "a gap of 0 to 600000 ms")) {
      return false;
    }
    f->kind = ReplyFaultKind::kSplit;
    f->pieces = static_cast<int>(a);
    f->gap_ms = b;
  } else {
    return Fail(why, "unknown fault " + std::string(kind));
  }
  // A query is a single word here, unlike the line patterns, which may carry a parameter.
  auto on = [&](size_t* at) {
    if (*at >= w.size()) return Fail(why, "on needs a query such as MEAS:CURR?");
    f->match = ScpiQueryId(w[*at]);
    // A negative id must not be stored, since ShapeReply reads a negative match as every query.
    if (f->match < 0) return Fail(why, "not a query of the instrument: " + std::string(w[*at]));
    f->match_text = std::string(w[*at]);
    ++*at;
    return true;
  };
  return ParseTail(w, next, kind, &f->times, on, why);
}

// Gives the kind with its numbers in the form the command takes, such as "split 4 50".
std::string KindName(const ReplyFault& f) {
  switch (f.kind) {
    case ReplyFaultKind::kNone: return "";
    case ReplyFaultKind::kNoReply: return "noreply";
    case ReplyFaultKind::kLate: return "late " + std::to_string(f.delay_ms);
    case ReplyFaultKind::kGarbage: return "garbage";
    case ReplyFaultKind::kNoLf: return "nolf";
    case ReplyFaultKind::kLong: return "long " + std::to_string(f.length);
    case ReplyFaultKind::kSplit:
      return "split " + std::to_string(f.pieces) + " " + std::to_string(f.gap_ms);
  }
  return "";
}

// Completes the name used in notes, for example "late 200 on MEAS:CURR?"; the remaining count is
// left out.
std::string FaultName(const ReplyFault& f) {
  std::string name = KindName(f);
  if (f.match >= 0) name += " on " + f.match_text;
  return name;
}

constexpr int64_t kUsPerMs = 1000;

}  // namespace

// Turns one reply into pieces, each with its text and the time it is due in microseconds. With no
// reply at all the list stays empty, and the note is filled only when a fault applied. A pending
// midreply drop comes before the reply fault and leaves that fault's count as it was.
ShapedReply ShapeReply(FaultState& faults, std::string_view reply, int query, int64_t start_us,
                       std::string_view terminator) {
  ShapedReply out;
  if (faults.drop_midreply) {
    // Cleared at once, so the drop strikes a single reply.
    faults.drop_midreply = false;
    out.note = "midreply";
    // Half of the reply without its terminator, rounded down but at least one byte: 7 bytes give
    // 3, 1 byte gives 1. An empty reply still yields an empty piece, which carries the closing
    // flag.
    const size_t half = reply.empty() ? 0 : std::max<size_t>(1, reply.size() / 2);
    out.pieces.push_back({std::string(reply.substr(0, half)), start_us, true});
    return out;
  }
  std::string line(reply);
  line += terminator;
  ReplyFault& f = faults.reply;
  // A reply to some other query goes out whole and does not use up the count.
  if (f.kind == ReplyFaultKind::kNone || (f.match >= 0 && f.match != query)) {
    out.pieces.push_back({std::move(line), start_us, false});
    return out;
  }
  out.note = FaultName(f);
  switch (f.kind) {
    case ReplyFaultKind::kNone: break;
    case ReplyFaultKind::kNoReply: break;
    case ReplyFaultKind::kLate:
      out.pieces.push_back({std::move(line), start_us + f.delay_ms * kUsPerMs, false});
      break;
    case ReplyFaultKind::kGarbage:
      out.pieces.push_back({std::string(kGarbageReply), start_us, false});
      break;
    case ReplyFaultKind::kNoLf: out.pieces.push_back({std::string(reply), start_us, false}); break;
    case ReplyFaultKind::kLong: {
      std::string padded(reply);
      // The length leaves out the terminator: a 5-byte reply with "long 8" gets three '#' and then
      // the terminator. A reply already that long is not cut.
      if (padded.size() < f.length) padded.append(f.length - padded.size(), '#');
      padded += terminator;
      out.pieces.push_back({std::move(padded), start_us, false});
      break;
    }
    case ReplyFaultKind::kSplit: {
      // The terminator is split along with the reply. Having no more pieces than bytes avoids
      // empty ones, and an empty line gives n = 0, so the loop with its division by n is skipped.
      const size_t n = std::min(line.size(), static_cast<size_t>(f.pieces));
      size_t pos = 0;
      // Ten bytes in 4 pieces: 10 / 4 is 2 with 2 left over, so the lengths are 3, 3, 2 and 2.
      // With a gap of 50 ms they are due 0, 50, 100 and 150 ms after start_us.
      for (size_t i = 0; i < n; ++i) {
        // Even pieces, the remainder spread over the first ones.
        const size_t len = line.size() / n + (i < line.size() % n ? 1 : 0);
        out.pieces.push_back(
            {line.substr(pos, len), start_us + static_cast<int64_t>(i) * f.gap_ms * kUsPerMs,
             false});
        pos += len;
      }
      break;
    }
  }
  // f refers to faults.reply, so the assignment ends the fault itself once its last counted reply
  // is shaped. A count that is not positive is left alone and the fault stays. noreply is counted
  // too, though it sends nothing.
  if (f.times > 0 && --f.times == 0) f = ReplyFault{};
  return out;
}

// Gives back the fault that strikes this line, or a default LineFault when none does, in which
// case *note is left untouched. Only a matching line uses up the count.
LineFault TakeLineFault(FaultState& faults, std::string_view line, std::string* note) {
  LineFault& f = faults.line;
  if (f.kind == LineFaultKind::kNone || !ScpiLineMatches(f.match, line)) return LineFault{};
  // Copied before the countdown, because the last hit resets f while the caller still needs the
  // kind and duration.
  const LineFault hit = f;
  switch (f.kind) {
    case LineFaultKind::kNone: break;
    case LineFaultKind::kDrop: *note = "drop"; break;
    case LineFaultKind::kDropout: *note = "dropout " + std::to_string(f.duration_ms); break;
    case LineFaultKind::kDamage: *note = "damage"; break;
  }
  if (!f.match_text.empty()) *note += " on " + f.match_text;
  if (f.times > 0 && --f.times == 0) f = LineFault{};
  return hit;
}

// True when the connection is to close after this command. With drop_after at 3 the calls leave 2,
// then 1, then reach 0 and return true; a negative value means that no drop is pending.
bool CountCommand(FaultState& faults) {
  if (faults.drop_after < 0) return false;
  if (--faults.drop_after > 0) return false;
  // Left at 0, the next call would count down to -1 and return true again.
  faults.drop_after = -1;
  return true;
}

// On false, *cmd may be partly filled, so only the return value tells whether it can be used; an
// empty line leaves it as it was.
bool ParseControl(std::string_view line, ControlCommand* cmd, std::string* why) {
  const std::vector<std::string_view> w = Words(line);
  if (w.empty()) return Fail(why, "empty command");
  *cmd = ControlCommand{};
  const std::string_view verb = w[0];
  int64_t n = 0;
  if (verb == "fault") return ParseFault(w, cmd, why);
  if (verb == "drop") {
    // The word count is checked exactly, so "drop now please" ends in the usage message instead of
    // dropping connections.
    if (w.size() == 2 && w[1] == "now") {
      cmd->op = ControlOp::kDropNow;
      return true;
    }
    if (w.size() == 2 && w[1] == "midreply") {
      cmd->op = ControlOp::kDropMidReply;
      return true;
    }
    if (w.size() == 3 && w[1] == "after" && ParseInt(w[2], 1, kMaxCount, &n)) {
      cmd->op = ControlOp::kDropAfter;
      cmd->count = static_cast<int>(n);
      return true;
    }
    return Fail(why, "usage: drop now|after N|midreply");
  }
  if (verb == "refuse" || verb == "busy") {
    cmd->op = verb == "refuse" ? ControlOp::kRefuse : ControlOp::kBusy;
    if (w.size() == 2 && ParseOnOff(w[1], &cmd->on)) return true;
    return Fail(why, "usage: " + std::string(verb) + " on|off");
  }
  if (verb == "vanish" || verb == "clear" || verb == "log") {
    if (w.size() != 1) return Fail(why, std::string(verb) + " takes no argument");
    cmd->op = verb == "vanish"  ? ControlOp::kVanish
              : verb == "clear" ? ControlOp::kClear
                                : ControlOp::kLog;
    return true;
  }
  if (verb == "set") {
    // The range 1 to 99 only bounds the number; whether there is such an output is not checked
    // here.
    if (w.size() != 4 || w[1] != "load" || !ParseInt(w[2], 1, 99, &n)) {
      return Fail(why, "usage: set load OUTPUT OHMS|open");
    }
    cmd->op = ControlOp::kSetLoad;
    cmd->output = static_cast<int>(n);
    if (w[3] == "open") {
      // An open output is held as infinite resistance, so code that uses ohms must be ready for
      // infinity.
      cmd->ohms = std::numeric_limits<double>::infinity();
      return true;
    }
    double ohms = 0.0;
    const auto [end, ec] = std::from_chars(w[3].data(), w[3].data() + w[3].size(), ohms);
    // from_chars also reads "inf" and "nan", hence the isfinite test: only the word open gives an
    // infinite load. Trailing text as in "10k" is refused, while 0 is accepted.
    if (ec != std::errc() || end != w[3].data() + w[3].size() || !std::isfinite(ohms) ||
        ohms < 0.0) {
      return Fail(why, "load must be ohms >= 0 or open");
    }
    cmd->ohms = ohms;
    return true;
  }
  return Fail(why, "unknown command " + std::string(verb));
}

// The view refers to a string literal, so it stays valid for the whole run. The text repeats the
// syntax and some limits by hand and has to follow changes in the parsers above.
std::string_view ControlHelp() {
  return R"(Control commands (--control socket, one per line, each answered "ok" or
"error <why>"; the same commands as --do 'COMMAND' at start-up):
  fault noreply [on QUERY] [times N]
                               queries get no reply
  fault late MS [on QUERY] [times N]
                               replies leave MS milliseconds later than the
                               latency has them; the commands after a late
                               query wait for its reply, as on the supply
  fault garbage [on QUERY] [times N]
                               replies are replaced by non-numeric bytes
                               (among them a NUL) and a line feed
  fault nolf [on QUERY] [times N]
                               replies lack their terminator
  fault long BYTES [on QUERY] [times N]
                               replies are padded with '#' to BYTES bytes
                               before their terminator
  fault split PIECES GAP_MS [on QUERY] [times N]
                               replies leave in PIECES writes, GAP_MS apart
     One reply fault at a time; a new one replaces the last. With
     "on QUERY" (such as MEAS:CURR?, in any of its forms) only the replies
     to that query are affected. With "times N" it wears off after N
     affected replies, otherwise it lasts until clear. A faulted reply
     keeps its place in the order: the next command is worked on once it
     has left (after noreply, once the query's work time is over).
  fault drop [on LINE] [times N]
                               TCP: when the supply comes to a matching
                               line it resets the connection; the line and
                               those behind it are not worked on
  fault dropout MS [on LINE] [times N]
                               serial: when a matching line arrives the line
                               goes dead for MS milliseconds: that line and
                               every byte either side sends meanwhile are
                               lost (the lines before it are worked on, but
                               their replies are lost while it lasts)
  fault damage [on LINE] [times N]
                               a matching line comes in damaged: the supply
                               queues -113,"Undefined header" and ignores it
     One line fault at a time, beside the reply fault; a new one replaces
     the last. "on LINE" names a command as the supply takes it, with or
     without its parameter (INST OUT2, OUTP:STAT OFF, VOLT, SYST:ERR?), in
     any of its forms; without it every line is affected. "times N" as for
     the reply faults.
  drop now                     close every TCP connection now
  drop after N                 close the connection once the Nth command
                               from now has been answered
  drop midreply                send half of the next reply, then close
  refuse on|off                TCP: refuse new connections
  busy on|off                  TCP: leave new connection attempts unanswered;
                               serial: hold the port, so opening it fails
  vanish                       serial: the pseudo-terminal disappears
  clear                        end every fault above except vanish
  set load OUTPUT OHMS|open    resistive load on an output (default open)
  log                          the log lines so far (the latest 100000),
                               then "ok"
)";
}

}  // namespace hmpsim
