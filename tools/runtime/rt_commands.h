// The requests a person (or a script, one a line on standard input) makes of
// vtx-runtime, and the writes of set-points and switches into the device's
// output tables, done as the runtime does them: through the value store,
// which stores into a device-owned table and wakes its scanner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/pipe/rt_pipe_server.h"

enum class RtCommandType {
  kNone,  // a blank line
  kScan,
  kReconfigure,
  kInitialiseValues,
  kResetCounters,
  kSet,
  kFault,
  kClearFaults,
  kStop,
  kHelp,
  kInvalid,
};

struct RtCommand {
  RtCommandType type = RtCommandType::kNone;
  std::string code;   // kSet: the table code, upper case
  int channel = 0;    // kSet: 1-based
  std::string value;  // kSet: a number, or on/off
  RtPipeFault fault;  // kFault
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
//   fault PREFIX error CODE [TEXT]   replies "-1,CODE[,TEXT]" to the pipe
//   fault PREFIX delay MS            replies after MS milliseconds
//   fault PREFIX close | empty | oversize
//                                    closes the connection instead, replies
//                                    nothing, replies 70000 bytes
//   fault clear                      answers every request truly again
// PREFIX is the start of the requests it applies to ("DL" or "DL,LOG2").
const char* rt_CommandHelp();

// Writes `value` into channel `channel` of table `code`: a number into an
// analogue output, on/off (or 1/0) into a digital output, with this
// computer and user as the writer unless others are given. 0 and what was
// written in *message, or -1 and why not, with a Windows code in *error
// (may be null): 2 no such table, 87 no such channel or a value the
// output does not take, 5 not an output, else the value store's code.
int rt_WriteOutput(const std::string& code, int channel, const std::string& value,
                   std::string* message, const char* computer = nullptr,
                   const char* user = nullptr, int32_t* error = nullptr);
