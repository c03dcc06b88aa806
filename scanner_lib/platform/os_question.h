// One Yes/No question to the user: the system's message box with a
// question icon and the buttons Yes and No, without owner window. A process
// without a user interface has nobody to ask, and the answer is No; a
// plug-in that shows dialogs installs a hook that asks.
#pragma once

// Asks the question; non-zero for Yes.
using OsQuestionHook = int (*)(const char* caption, const char* text);

// Installs the hook (NULL: none); returns the one it replaces.
OsQuestionHook os_SetQuestionHook(OsQuestionHook hook);

// 1 when the user answers Yes, 0 for No (and when there is no hook).
int os_AskYesNo(const char* caption, const char* text);
