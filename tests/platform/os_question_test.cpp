// The one Yes/No question: No where nobody can be asked, the hook's answer
// where a user interface installed one.
#include "platform/os_question.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_asked;
int g_answer = 0;

int Ask(const char* caption, const char* text) {
  g_asked = std::string(caption) + "|" + text;
  return g_answer;
}

TEST(Question, NoHookAnswersNoAndAHookAsks) {
  EXPECT_EQ(os_AskYesNo("Caption", "Text?"), 0);
  EXPECT_EQ(os_SetQuestionHook(Ask), nullptr);
  g_answer = 6;  // any non-zero answer is Yes
  EXPECT_EQ(os_AskYesNo("Reconfigure Loggers", "Disable?"), 1);
  EXPECT_EQ(g_asked, "Reconfigure Loggers|Disable?");
  g_answer = 0;
  EXPECT_EQ(os_AskYesNo(nullptr, nullptr), 0);
  EXPECT_EQ(g_asked, "|");
  EXPECT_EQ(os_SetQuestionHook(nullptr), Ask);
  EXPECT_EQ(os_AskYesNo("Caption", "Text?"), 0);
}

}  // namespace
