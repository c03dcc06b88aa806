/*
 * Reads command lines as the supply does and runs them on an Instrument. The command tables are
 * joined at compile time into kCommands, and an index into it is the command id that outcomes,
 * query ids and line patterns carry. ScpiExecute has FindCommand match the header, parses the
 * parameter into a Call and runs the handler, which leaves its reply or error there; an error goes
 * into the instrument's queue. Line patterns use the same FindCommand and parameter parsers, so
 * they accept the same spellings as execution does.
 */
#include "hmp_sim/hmp_scpi.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <system_error>

#include "zorpa_ex/hw_quantities.h"
#include "platform/os_ascii.h"

namespace hmpsim {

namespace {

// The two output kinds differ only in spelling, "OUT2" against "2"; both end up in Call::output.
enum class Param { kNone, kNumber, kBoolean, kOutputName, kOutputNumber };

// What a handler gets: the instrument, the parsed parameter, and where its
// reply or error goes.
struct Call {
  Call(Instrument& i, const ScpiFormat& f) : inst(i), format(f) {}
  Instrument& inst;
  const ScpiFormat& format;
  // ParseParam fills the one field that the command's Param calls for; the others keep their
  // defaults, so a handler must read only its own.
  double number = 0.0;
  bool flag = false;
  int output = 0;
  // Stays unset for a command that answers nothing, which is not the same as an empty reply.
  std::optional<std::string> reply;
  // When a handler sets this, ScpiExecute queues it and passes on no reply.
  std::string error;
};

using Handler = void (*)(Call&);

// A pattern in SCPI notation: the upper-case part of a keyword is its short
// form, the whole keyword its long form, a bracketed node may be left out.
struct Command {
  std::string_view pattern;
  bool query;
  Param param;
  Handler handler;
};

constexpr std::string_view kOutOfRange = "-222,\"Data out of range\"";
constexpr std::string_view kSettingsConflict = "-221,\"Settings conflict\"";

const char* OnOff(bool b) { return b ? "1" : "0"; }

// Instrument's setters change nothing when they return false, so recording the error is all that
// is left to do.
void Check(Call& c, bool ok) {
  if (!ok) c.error = kOutOfRange;
}

// An output the model lacks is refused and the selection stays.
void Select(Call& c) {
  if (!c.inst.Select(c.output)) c.error = kSettingsConflict;
}

// A measured or set quantity as a reply gives it; fixed_decimals as the
// front panel shows it.
std::string QuantityText(const ScpiFormat& format, double value, int fixed_decimals) {
  // 12.5 with three fixed decimals reads "12.500"; in scientific form it is "1.2500E+01", where
  // fixed_decimals plays no part.
  return format.scientific ? FormatScientific(value, 4) : FormatFixed(value, fixed_decimals);
}

void Quantity(Call& c, double value, int fixed_decimals) {
  c.reply = QuantityText(c.format, value, fixed_decimals);
}

// One handler serves both INSTrument rows because either parameter kind arrives as a number in
// Call::output. Reading SYSTem:ERRor? also removes the error it reports.
constexpr Command kControlCommands[] = {
    {"*IDN", true, Param::kNone, [](Call& c) { c.reply = IdentityOf(c.inst.model()); }},
    {"*CLS", false, Param::kNone, [](Call& c) { c.inst.ClearErrors(); }},
    {"SYSTem:MIX", false, Param::kNone, [](Call& c) { c.inst.SetMixedMode(); }},
    {"SYSTem:ERRor[:NEXT]", true, Param::kNone, [](Call& c) { c.reply = c.inst.NextError(); }},
    {"INSTrument[:SELect]", false, Param::kOutputName, Select},
    {"INSTrument:NSELect", false, Param::kOutputNumber, Select},
};

// The quantities the driver's channels carry (kAnalogQuantities and
// kDigitalQuantities), one row each by Type: the command that reads the
// quantity and the one that sets it (none when the supply cannot set it).
struct QuantityCommands {
  uint8_t type;
  Command read;
  Command set;  // empty pattern: none
};

// These handlers act on the selected output. They read through Measure or State rather than from
// stored values, so a trip that has fallen due shows in the reply.
constexpr QuantityCommands kAnalogCommands[] = {
    {kHwVoltage,
     {"MEASure[:SCALar]:VOLTage[:DC]", true, Param::kNone,
      [](Call& c) { Quantity(c, c.inst.Measure().volts, 3); }},
     {"[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", false, Param::kNumber,
      [](Call& c) { Check(c, c.inst.SetVoltage(c.number)); }}},
    {kHwCurrent,
     {"MEASure[:SCALar]:CURRent[:DC]", true, Param::kNone,
      [](Call& c) { Quantity(c, c.inst.Measure().amps, 4); }},
     {"[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]", false, Param::kNumber,
      [](Call& c) { Check(c, c.inst.SetCurrent(c.number)); }}},
    {kHwVoltageProtection,
     {"[SOURce:]VOLTage:PROTection[:LEVel]", true, Param::kNone,
      [](Call& c) { Quantity(c, c.inst.State().protection, 3); }},
     {"[SOURce:]VOLTage:PROTection[:LEVel]", false, Param::kNumber,
      [](Call& c) { Check(c, c.inst.SetProtection(c.number)); }}},
    {kHwFuseDelay,
     {"FUSE:DELay", true, Param::kNone,
      [](Call& c) { Quantity(c, c.inst.State().fuse_delay_ms, 0); }},
     {"FUSE:DELay", false, Param::kNumber,
      [](Call& c) { Check(c, c.inst.SetFuseDelay(c.number)); }}},
};

// SetOutput and SetFuse cannot refuse, so these rows need no Check. The empty braces of the trip
// status leave its set pattern empty, which ForEachCommand skips.
constexpr QuantityCommands kDigitalCommands[] = {
    {kHwOutputStatus,
     {"OUTPut[:STATe]", true, Param::kNone, [](Call& c) { c.reply = OnOff(c.inst.State().on); }},
     {"OUTPut[:STATe]", false, Param::kBoolean, [](Call& c) { c.inst.SetOutput(c.flag); }}},
    {kHwFuseActivation,
     {"FUSE[:STATe]", true, Param::kNone, [](Call& c) { c.reply = OnOff(c.inst.State().fuse); }},
     {"FUSE[:STATe]", false, Param::kBoolean, [](Call& c) { c.inst.SetFuse(c.flag); }}},
    {kHwFuseTripStatus,
     {"FUSE:TRIPed", true, Param::kNone,
      [](Call& c) { c.reply = OnOff(c.inst.State().fuse_tripped); }},
     {}},
};

// Row t answers the driver's Type t, and a quantity the driver sets can be
// set: a quantity added to the driver's tables needs its row here.
template <size_t N>
constexpr bool AnswersEveryRow(const QuantityCommands (&commands)[N],
                               const HwQuantity (&quantities)[N]) {
  for (size_t t = 0; t < N; ++t) {
    // The comparison goes by position, so rows in a different order fail the build just as a
    // missing read command does.
    if (commands[t].type != quantities[t].type || commands[t].read.pattern.empty()) return false;
    // A keyword that is not null marks a quantity the driver sets. The reverse is not demanded: a
    // row may have a set command although the keyword is null.
    if (quantities[t].keyword != nullptr && commands[t].set.pattern.empty()) return false;
  }
  return true;
}
// AnswersEveryRow takes both arrays with one N, so a call with tables of different lengths would
// fail in template deduction; these two asserts name the mismatch plainly.
static_assert(std::size(kAnalogCommands) == std::size(kAnalogQuantities));
static_assert(std::size(kDigitalCommands) == std::size(kDigitalQuantities));
static_assert(AnswersEveryRow(kAnalogCommands, kAnalogQuantities));
static_assert(AnswersEveryRow(kDigitalCommands, kDigitalQuantities));

// What the supply does beyond the driver's quantities.
constexpr Command kOtherCommands[] = {
    {"[SOURce:]VOLTage:PROTection:TRIPped", true, Param::kNone,
     [](Call& c) { c.reply = OnOff(c.inst.State().protection_tripped); }},
};

// Every command of the supply, in the order the help lists them; a
// quantity's read command before its set command.
template <typename Each>
constexpr void ForEachCommand(Each each) {
  // The span lets one lambda walk both quantity tables, whatever their lengths.
  const auto quantities = [&](std::span<const QuantityCommands> rows) {
    for (const QuantityCommands& q : rows) {
      each(q.read);
      // Without this test a quantity that cannot be set would put a blank entry into kCommands and
      // so into the list for the help.
      if (!q.set.pattern.empty()) each(q.set);
    }
  };
  for (const Command& c : kControlCommands) each(c);
  quantities(kAnalogCommands);
  quantities(kDigitalCommands);
  for (const Command& c : kOtherCommands) each(c);
}

// The array needs its size as a constant, so the tables are walked twice, first to count and then
// to copy. At present that is 6 control, 8 analog, 5 digital and 1 other command, 20 in all.
constexpr size_t CountCommands() {
  size_t n = 0;
  ForEachCommand([&](const Command&) { ++n; });
  return n;
}

constexpr std::array<Command, CountCommands()> AllCommands() {
  std::array<Command, CountCommands()> all{};
  size_t n = 0;
  ForEachCommand([&](const Command& c) { all[n++] = c; });
  return all;
}
// The order of the tables decides the ids: "*IDN?" is 0 and the measured voltage is 6. Inserting a
// row shifts the ids after it, so an id should be looked up through ScpiQueryId or FindCommand and
// not written down as a number.
constexpr auto kCommands = AllCommands();

// The keyword is a view into the pattern text, so the pattern has to outlive the node; the
// literals in the tables do.
struct Node {
  std::string_view keyword;  // long form as written in the pattern
  size_t short_len;          // length of its upper-case head
  bool optional;
};

// Breaks a pattern into its keywords. "[SOURce:]VOLTage[:LEVel]" gives SOURce (optional, short
// form 4 letters), VOLTage (required, 4) and LEVel (optional, 3). The colon may stand inside or
// outside the bracket, as it is stripped either way.
std::vector<Node> ParsePattern(std::string_view p) {
  std::vector<Node> nodes;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == ':') {
      ++i;
      continue;
    }
    bool optional = false;
    std::string_view tok;
    if (p[i] == '[') {
      // A pattern must close every bracket: without the ']' end would be npos and i would wrap
      // round to 0. A bracket also holds one keyword only, since a colon in its middle would stay
      // part of the token.
      const size_t end = p.find(']', i);
      tok = p.substr(i + 1, end - i - 1);
      i = end + 1;
      optional = true;
    } else {
      size_t end = p.find_first_of(":[", i);
      if (end == std::string_view::npos) end = p.size();
      tok = p.substr(i, end - i);
      i = end;
    }
    while (!tok.empty() && tok.front() == ':') tok.remove_prefix(1);
    while (!tok.empty() && tok.back() == ':') tok.remove_suffix(1);
    size_t short_len = 0;
    // Stops at the first lower-case letter. "*IDN" has none, so its short form and its long form
    // are the same.
    while (short_len < tok.size() && !(tok[short_len] >= 'a' && tok[short_len] <= 'z')) {
      ++short_len;
    }
    nodes.push_back({tok, short_len, optional});
  }
  return nodes;
}

// Just the two forms count: for VOLTage, "volt" and "VOLTAGE" match, while "VOLTA" does not.
bool NodeMatches(const Node& n, std::string_view word) {
  return os_EqualNoCase(word, n.keyword) || os_EqualNoCase(word, n.keyword.substr(0, n.short_len));
}

// Matches the nodes from pi on against the header words from hi on, trying to leave an optional
// node out before using it on a word. "VOLT:PROT" fits "[SOURce:]VOLTage:PROTection[:LEVel]" by
// skipping the first and last nodes; it does not fit the plain VOLTage pattern, because no node
// there takes PROT.
bool MatchFrom(const std::vector<Node>& pattern, size_t pi, const std::vector<std::string_view>& h,
               size_t hi) {
  // Both sides must run out together; a word left over means the header names something else.
  if (pi == pattern.size()) return hi == h.size();
  if (pattern[pi].optional && MatchFrom(pattern, pi + 1, h, hi)) return true;
  return hi < h.size() && NodeMatches(pattern[pi], h[hi]) && MatchFrom(pattern, pi + 1, h, hi + 1);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a header into its keywords; false when it is malformed.
bool SplitHeader(std::string_view header, std::vector<std::string_view>* words) {
  // One leading colon is allowed. A second one, as in "::VOLT", leaves an empty word and is
  // refused below, as is a trailing colon.
  if (!header.empty() && header.front() == ':') header.remove_prefix(1);
  if (header.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t colon = header.find(':', start);
    // For the last word colon is npos, and the huge count that results simply takes the rest of
    // the header.
    const std::string_view word = header.substr(start, colon - start);
    if (word.empty()) return false;
    words->push_back(word);
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool ParseNumber(std::string_view s, double* out) {
  // from_chars does not accept a plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.' ||
                     s.front() == '-')) {
    return false;  // from_chars would take "inf" and "nan"
  }
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up, so "5V" is refused. A negative number passes here and is
  // turned down by the setter's range check, which gives -222 instead of -224.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool ParseSmallInt(std::string_view s, int* out) {
  // Three characters at most keep the value far from overflowing; leading zeros are fine, so "002"
  // reads as 2.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return false;
  *out = v;
  return true;
}

bool ParseBoolean(std::string_view s, bool* out) {
  if (os_EqualNoCase(s, "ON") || s == "1") {
    *out = true;
    return true;
  }
  if (os_EqualNoCase(s, "OFF") || s == "0") {
    *out = false;
    return true;
  }
  return false;
}

// OUTPut<n> in its long or short form, or the bare OUT<n>.
bool ParseOutputName(std::string_view s, int* out) {
  // A prefix that fits without a digit after it only moves the loop on: for "OUTPUT2", "OUT" would
  // leave "PUT2" and fail, so the result does not hang on the order of the prefixes.
  for (std::string_view prefix : {"OUTPUT", "OUTP", "OUT"}) {
    if (os_StartsNoCase(s, prefix)) {
      const std::string_view digits = s.substr(prefix.size());
      // Whether the model has this output is not decided here; OUT9 parses, and Select then
      // answers it with the settings conflict.
      if (!digits.empty() && std::isdigit(static_cast<unsigned char>(digits.front())) &&
          ParseSmallInt(digits, out)) {
        return true;
      }
    }
  }
  return false;
}

// Runs before the handler, so a parameter that is unwanted, missing or unreadable leaves the
// instrument untouched. Each of the three cases has its own error.
bool ParseParam(Param kind, std::string_view text, Call* call, std::string* error) {
  if (kind == Param::kNone) {
    if (!text.empty()) *error = "-108,\"Parameter not allowed\"";
    return text.empty();
  }
  if (text.empty()) {
    *error = "-109,\"Missing parameter\"";
    return false;
  }
  bool ok = false;
  switch (kind) {
    case Param::kNumber: ok = ParseNumber(text, &call->number); break;
    case Param::kBoolean: ok = ParseBoolean(text, &call->flag); break;
    case Param::kOutputName: ok = ParseOutputName(text, &call->output); break;
    case Param::kOutputNumber: ok = ParseSmallInt(text, &call->output); break;
    // Dealt with above; the case is here so that the switch names every kind.
    case Param::kNone: break;
  }
  if (!ok) *error = "-224,\"Illegal parameter value\"";
  return ok;
}

}  // namespace

// Uses to_chars because it ignores the locale, so the decimal separator is a point everywhere. It
// rounds: 12.3456 with three decimals gives "12.346". A value too long for the buffer comes out as
// "0".
std::string FormatFixed(double value, int decimals) {
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string FormatScientific(double value, int decimals) {
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, decimals);
  if (ec != std::errc()) return "0";
  std::string s(buf, end);
  // to_chars writes the exponent with a small e, while the replies carry a capital: 0.5 becomes
  // "5.0000E-01".
  for (char& ch : s) {
    if (ch == 'e') ch = 'E';
  }
  return s;
}

std::string IdentityOf(const ModelSpec& model) {
  return "HAMEG," + std::string(model.name) + ",000000001,HW50020001/SW2.51";
}

// Follows the order of kCommands, so entry n describes the command with id n, for example
// "OUTPut[:STATe] ON|OFF".
std::vector<std::string> ScpiCommandList() {
  std::vector<std::string> list;
  for (const Command& c : kCommands) {
    std::string s(c.pattern);
    if (c.query) s += '?';
    switch (c.param) {
      case Param::kNone: break;
      case Param::kNumber: s += " <number>"; break;
      case Param::kBoolean: s += " ON|OFF"; break;
      case Param::kOutputName: s += " OUT<n>|OUTP<n>"; break;
      case Param::kOutputNumber: s += " <n>"; break;
    }
    list.push_back(std::move(s));
  }
  return list;
}

namespace {

// The table entry a command line names, with its parameter text; -1 when
// the header is malformed or names no command.
int FindCommand(std::string_view line, std::string_view* params) {
  // The header ends at the first blank, so "VOLT 5" splits into "VOLT" and "5". The parameter text
  // is a view into the caller's line and is set even when the result is -1.
  size_t split = 0;
  while (split < line.size() && !IsBlank(line[split])) ++split;
  std::string_view header = line.substr(0, split);
  *params = Trim(line.substr(split));
  const bool query = !header.empty() && header.back() == '?';
  // Patterns carry no question mark; the query flag stands for it. It also tells apart rows that
  // share a pattern, such as reading and setting FUSE:DELay.
  if (query) header.remove_suffix(1);

  std::vector<std::string_view> words;
  if (header.find('?') != std::string_view::npos || !SplitHeader(header, &words)) return -1;
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    const Command& cmd = kCommands[i];
    if (cmd.query == query && MatchFrom(ParsePattern(cmd.pattern), 0, words, 0)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

int ScpiQueryId(std::string_view header) {
  std::string_view params;
  const int id = FindCommand(Trim(header), &params);
  // Only a complete query without parameter text has an id here: "MEAS:VOLT?" gives one, while
  // "VOLT" is a known command but not a query and gives -1.
  if (id < 0 || !params.empty() || !kCommands[id].query || kCommands[id].param != Param::kNone) {
    return -1;
  }
  return id;
}

namespace {

// A parameter as the supply reads it, so that its forms compare equal
// ("OUT2" and "OUTPUT2", "ON" and "1", "5" and "5.000"); false when the
// command takes no such parameter.
bool ReadParameter(Param kind, std::string_view text, std::string* out) {
  double number = 0.0;
  bool flag = false;
  int output = 0;
  switch (kind) {
    case Param::kNone: out->clear(); return text.empty();
    case Param::kNumber: {
      if (!ParseNumber(text, &number)) return false;
      char buf[32];
      // Without a precision to_chars writes the shortest text that reads back as the same double,
      // so equal numbers always yield equal strings.
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
      if (ec != std::errc()) return false;
      out->assign(buf, end);
      return true;
    }
    case Param::kBoolean:
      if (!ParseBoolean(text, &flag)) return false;
      *out = flag ? "1" : "0";
      return true;
    case Param::kOutputName:
    case Param::kOutputNumber:
      // Going through the integer drops prefix and leading zeros, so "OUT02" and "OUTP2" both
      // become "2".
      if (!(kind == Param::kOutputName ? ParseOutputName(text, &output)
                                       : ParseSmallInt(text, &output)))
        return false;
      *out = std::to_string(output);
      return true;
  }
  return false;
}

}  // namespace

bool ScpiParseLinePattern(std::string_view text, ScpiLinePattern* pattern, std::string* why) {
  std::string_view params;
  const int id = FindCommand(Trim(text), &params);
  if (id < 0) {
    *why = "not a command of the instrument: " + std::string(text);
    return false;
  }
  // Built in a local and moved out at the end, so a refused text leaves the caller's pattern as it
  // was.
  ScpiLinePattern p;
  p.command = id;
  // With no parameter given, p.parameter stays empty and the pattern covers the command with any
  // parameter: "OUTP" covers both "OUTP ON" and "OUTP OFF", "OUTP 1" just the first.
  if (!params.empty() && !ReadParameter(kCommands[id].param, params, &p.parameter)) {
    *why = "not a parameter of " + std::string(kCommands[id].pattern) + ": " + std::string(params);
    return false;
  }
  *pattern = std::move(p);
  return true;
}

bool ScpiLineMatches(const ScpiLinePattern& pattern, std::string_view line) {
  // A negative command matches every line, even an empty one or one the supply does not
  // understand.
  if (pattern.command < 0) return true;
  std::string_view params;
  if (FindCommand(Trim(line), &params) != pattern.command) return false;
  if (pattern.parameter.empty()) return true;
  std::string parameter;
  // A line whose parameter cannot be read does not match a pattern that asks for a particular one.
  return ReadParameter(kCommands[pattern.command].param, params, &parameter) &&
         parameter == pattern.parameter;
}

// Puts the state of all outputs on one line without touching the selection. Settings are written
// in their shortest exact form and the measured values as a reply would show them, so 12 V appears
// as volt=12 and, in fixed format, mvolt=12.000.
std::string StateLine(Instrument& inst, const ScpiFormat& format) {
  auto number = [](double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
  };
  std::string line = "sel=" + std::to_string(inst.selected());
  for (int n = 1; n <= inst.model().outputs; ++n) {
    // n stays within the model's outputs, so StateOf returns no null here; it also applies trips
    // that are due, and the reading below is taken from that settled state.
    const OutputState& o = *inst.StateOf(n);
    const Reading r = ReadOutput(o);
    line += " " + std::to_string(n) + ":on=" + OnOff(o.on) + ",volt=" + number(o.voltage) +
            ",curr=" + number(o.current) + ",prot=" + number(o.protection) +
            ",fuse=" + OnOff(o.fuse) + ",delay=" + std::to_string(o.fuse_delay_ms) +
            ",fusetrip=" + OnOff(o.fuse_tripped) + ",prottrip=" + OnOff(o.protection_tripped) +
            ",mvolt=" + QuantityText(format, r.volts, 3) +
            ",mcurr=" + QuantityText(format, r.amps, 4);
  }
  return line;
}

ScpiOutcome ScpiExecute(Instrument& inst, std::string_view line, const ScpiFormat& format) {
  ScpiOutcome outcome;
  line = Trim(line);
  // A blank line is no command: it gets no reply and queues no error.
  if (line.empty()) return outcome;
  std::string_view params;
  outcome.command = FindCommand(line, &params);
  if (outcome.command < 0) {
    outcome.error = kUndefinedHeader;
  } else {
    const Command& cmd = kCommands[outcome.command];
    Call call(inst, format);
    if (ParseParam(cmd.param, params, &call, &outcome.error)) {
      cmd.handler(call);
      outcome.error = std::move(call.error);
      // Only a command without an error passes its reply on.
      if (outcome.error.empty()) outcome.reply = std::move(call.reply);
    }
  }
  // The error is kept for a later SYSTem:ERRor? and also returned in the outcome. "INST OUT5" on a
  // four-output model parses, is refused by Select, queues -221 and leaves the selection alone.
  if (!outcome.error.empty()) inst.QueueError(outcome.error);
  return outcome;
}

}  // namespace hmpsim
