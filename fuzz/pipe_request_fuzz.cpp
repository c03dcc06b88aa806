// vtx-runtime's reading of a runtime-server request: any message a client
// may send is taken apart or refused, and shown in the log as one line of
// printable characters.
//
// Input: the request message's bytes.
#include <cstdint>
#include <string>

#include "fuzz_env.h"
#include "runtime/pipe/rt_pipe_answers.h"
#include "runtime/pipe/rt_pipe_request.h"

namespace {

bool Printable(const std::string& line) {
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  RtPipeRequest request;
  std::string why;
  if (rt_ParsePipeRequest(data, size, &request, &why) == 0) {
    FUZZ_CHECK(request.command.size() == 2);
    FUZZ_CHECK(why.empty());
    const std::string shown = rt_ShowPipeRequest(request);
    FUZZ_CHECK(Printable(shown));
    FUZZ_CHECK(shown.compare(0, 2, request.command) == 0);
    for (const std::string& a : request.args)
      for (const char c : a) FUZZ_CHECK(c != ',' && c != '\0');
  } else {
    FUZZ_CHECK(!why.empty());
  }
  // A reply made of the same bytes, as the log shows it.
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::string line = rt_ShowPipeReply(reply);
  FUZZ_CHECK(Printable(line));
  FUZZ_CHECK(line.size() <= 200);
  return 0;
}
