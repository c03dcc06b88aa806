// The plug-in's frame: the application it runs its dialogs in, its message
// boxes, its help file and help requests, the computer whose configuration
// the tool edits, and the text form of record fields in the controls.
#pragma once

#include <QString>
#include <cstddef>
#include <memory>
#include <string>

class QApplication;
class QWidget;

// For the length of one call: the host's application, or one of the
// plug-in's own when the host has none.
class CfAppScope {
 public:
  CfAppScope();
  ~CfAppScope();
  CfAppScope(const CfAppScope&) = delete;
  CfAppScope& operator=(const CfAppScope&) = delete;

  // false when the host runs an application without widgets.
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<QApplication> own_;
  bool ok_ = false;
};

enum class CfIcon { kExclamation, kStop };

// A modal message box with an OK button over `owner` (NULL: none).
void cf_MessageBox(QWidget* owner, const QString& text, CfIcon icon);

// The library's Yes/No question (os_AskYesNo): a message box with the
// caption and text (Windows-1252), a question icon and the buttons Yes
// (the default) and No, without owner window. Asked from another thread,
// it is shown on the application's thread, which this one waits for.
// 1 for Yes, else 0.
int cf_AskYesNo(const char* caption, const char* text);

// The help file: the plug-in's own file name with its extension replaced
// by "chm" (ZORPA_cf.so: ZORPA_cf.chm beside it).
const std::string& cf_HelpFilePath();

// Asks for `page` of the help file ("ZORPA_SendCommand.htm") for `dialog`:
// the host's help handler gets the topic "<help file>::/html/<page>";
// without one, the page's HTML copy beside the plug-in (html/<page>) is
// opened with the desktop's handler when it exists. Always handled: true.
bool cf_ShowHelp(QWidget* dialog, const char* page);

// The computer whose configuration is edited, from the host's application
// ("" for this one).
std::string cf_TargetComputer();

// A text field of a record (Windows-1252, up to its first NUL, never past
// `size` bytes) for a control, and a control's text for a record.
QString cf_FromNarrow(const char* field, size_t size);
std::string cf_ToNarrow(const QString& text);
