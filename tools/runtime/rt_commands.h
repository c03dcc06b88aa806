// The requests a person (or a script, one a line on standard input) makes of
// vtx-runtime, and the writes of set-points and switches into the device's
// output tables, done as the runtime does them: through the value store,
// which stores into a device-owned table and wakes its scanner.
#pragma once

#include <string>
#include <string_view>

enum class RtCommandType {
  kNone,  // a blank line
  kScan,
  kReconfigure,
  kInitialiseValues,
  kResetCounters,
  kSet,
  kStop,
  kHelp,
  kInvalid,
};

struct RtCommand {
  RtCommandType type = RtCommandType::kNone;
  std::string code;   // kSet: the table code, upper case
  int channel = 0;    // kSet: 1-based
  std::string value;  // kSet: a number, or on/off
  std::string error;  // kInvalid: why
};

RtCommand rt_ParseCommand(std::string_view line);

// The keys of the command line, from the bytes a terminal sends.
enum class RtKey {
  kNone,  // nothing complete yet, or a key without a use here
  kText,  // a printable character
  kEnter,
  kErase,
  kPageUp,
  kPageDown,
  kNextPage,  // Tab: the next page, after the last the first
};

class RtKeyDecoder {
 public:
  // The key that byte `c` completes; for kText the character is *ch.
  RtKey Feed(char c, char* ch);

 private:
  std::string escape_;  // an escape sequence so far, ESC included
};
// The commands, for "help".
const char* rt_CommandHelp();

// Writes `value` into channel `channel` of table `code`: a number into an
// analogue output, on/off (or 1/0) into a digital output, with this
// computer and user as the writer. 0 and what was written in *message, or
// -1 and why not.
int rt_WriteOutput(const std::string& code, int channel, const std::string& value,
                   std::string* message);
