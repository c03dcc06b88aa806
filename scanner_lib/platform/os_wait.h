// Time left of a bounded wait, in poll's form, so loops that retry an
// interrupted poll keep to their original time-out.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

// 0 once timeout_ms since `start` have passed; never above INT_MAX, so a
// long finite wait stays finite.
inline int os_WaitTimeLeft(uint64_t timeout_ms, std::chrono::steady_clock::time_point start) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  if (spent < 0) return timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  if (static_cast<uint64_t>(spent) >= timeout_ms) return 0;
  const uint64_t left = timeout_ms - static_cast<uint64_t>(spent);
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}
