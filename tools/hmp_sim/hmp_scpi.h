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
  std::optional<std::string> reply;  // the reply line without its line feed
  // The error the instrument would queue (code and text); empty when the
  // command was accepted. A rejected command never gets a reply.
  std::string error;
};

// line: one command without its terminator (LF, or CR LF).
ScpiOutcome ScpiExecute(Instrument& inst, std::string_view line);

// "12.500" style: fixed point, C locale.
std::string FormatFixed(double value, int decimals);

// The identification reply of a model.
std::string IdentityOf(const ModelSpec& model);

// For the help text: the commands in SCPI notation, queries with their '?'.
std::vector<std::string> ScpiCommandList();

}  // namespace hmpsim
