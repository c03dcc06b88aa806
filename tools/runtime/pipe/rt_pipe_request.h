// The requests vtx-runtime reads on the runtime-server pipe: two command
// letters, then ',' and the arguments separated by ','; a text ending in
// its NUL, except "QL" (no comma) and SV, whose last argument is a UTF-16
// text ending in a 16-bit NUL.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct RtPipeRequest {
  std::string command;            // the two letters
  std::vector<std::string> args;  // after the first ','
  std::u16string text;            // SV: the value text
};

// Takes one request message apart. 0, or -1 with why in *error: a message
// without its NUL, with a NUL or a control character inside, without two
// command letters, or an SV without its UTF-16 text.
int rt_ParsePipeRequest(const void* bytes, size_t length, RtPipeRequest* out, std::string* error);

// The request as a line of the log: its text, SV's value text decoded;
// characters that cannot be shown as '?'.
std::string rt_ShowPipeRequest(const RtPipeRequest& request);
