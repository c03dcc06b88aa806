// The XML wrapper's process-wide status and message, for its own sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A negative status blocks every later wrapper operation.
bool xmlst_Blocked();
// Records a failed step: the message (first 255 characters) and the code.
void xmlst_Fail(int32_t code, std::string_view message);
// The message of the last failure.
const std::string& xmlst_Message();
// "0x" and the code in lower-case hexadecimal, padded with blanks to width
// digits.
std::string xmlst_Hex(int32_t code, int width = 0);
// The result code for a Windows error code.
int32_t xmlst_FromWindowsError(int32_t code);
