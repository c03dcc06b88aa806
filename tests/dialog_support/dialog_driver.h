// Driving the plug-in's modal dialogs from a test, headless: a script of
// steps, each waiting (with a bound) for a modal window to come on top and
// then acting on it as a user would, while the call under test runs the
// dialogs' own event loops (the configuration host's driver, its steps
// named by the dialogs' captions). Screenshots of what the user would see, and a
// help handler that records what was asked for.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostream>

#include "config_host/modal_driver.h"

class QApplication;

// Texts in test messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace dlgtest {

// A table's case shows as its name where a test name is printed; a test
// file brings it in with `using dlgtest::PrintTo;`.
template <typename Case>
  requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

inline constexpr int kWaitMs = 10000;  // bound of any wait for a window

// The test process's application (offscreen), made at the first call.
QApplication* App();

class ModalScript {
 public:
  using Action = std::function<void(QWidget*)>;

  // Waits for the dialog captioned `title` to be the top modal window.
  ModalScript& OnDialog(const QString& title, Action act);
  // Waits for a message box; after `act` it is closed with OK (unless the
  // action closed it).
  ModalScript& OnMessage(std::function<void(QMessageBox*)> act);

  // Runs `call`, which opens the dialogs and returns once they are closed.
  // A step whose window does not come within kWaitMs, or a window left
  // open for kWaitMs after the last step, fails the script and everything
  // modal is closed, so the call returns.
  void Run(const std::function<void()>& call) { driver_.Run(call); }

  // Empty when every step ran and nothing stayed open.
  QString failure() const { return driver_.failure(); }

 private:
  ModalDriver driver_{kWaitMs};
};

// The control `id` of a dialog (object name "ctl<id>"), or null.
template <typename T>
T* Ctl(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QStringLiteral("ctl%1").arg(id));
}

// Clicks a button as the mouse does.
void Click(QWidget* dialog, int id);
// Types text into a widget with the keyboard.
void Type(QWidget* widget, const QString& text);
// The items of a list control.
QStringList Items(QWidget* dialog, int id);
// The text shown in a list control's field.
QString Shown(QWidget* dialog, int id);

// Saves what the window shows as <screenshot dir>/<name>.png and prints
// where it went.
void Shot(QWidget* window, const std::string& name);

// A host's help handler: a direct child of the application, named as the
// plug-in looks for it, recording each topic asked for.
class HelpRecorder : public QObject {
  Q_OBJECT
 public:
  HelpRecorder();
  Q_INVOKABLE void showHelp(const QString& topic, QWidget* dialog);
  QStringList topics;
  QStringList dialogs;  // captions of the dialogs asking
};

}  // namespace dlgtest
