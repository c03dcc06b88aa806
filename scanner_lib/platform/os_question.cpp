/*
 * Passes a question to one atomically swapped, process-wide hook and reduces its answer to 0 or 1.
 */
#include "platform/os_question.h"

#include <atomic>

namespace {

std::atomic<OsQuestionHook> g_hook{nullptr};

}  // namespace

OsQuestionHook os_SetQuestionHook(OsQuestionHook hook) { return g_hook.exchange(hook); }

int os_AskYesNo(const char* caption, const char* text) {
  // Loaded once, so a concurrent swap cannot make it null between check and call.
  const OsQuestionHook hook = g_hook.load();
  if (hook == nullptr) return 0;
  // A hook returning -1 yields 1.
  return hook(caption != nullptr ? caption : "", text != nullptr ? text : "") != 0 ? 1 : 0;
}
