/*
 * Stands in for the user in front of modal dialogs when no display is there. The script methods
 * turn each step into a name, a predicate that recognises the awaited window and an action, and
 * hand them to the driver, which uses them while the call under test runs. The actions then find
 * controls by number and click, type into or read them. One lazily made application serves the
 * whole process, and googletest's tear-down destroys it.
 */
#include "dialog_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <cstdio>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include "zorpa_cf/zorpa_cf.h"

namespace dlgtest {

namespace {

// QApplication keeps a reference to argc and the argv pointer, so these must outlive it and cannot
// be locals.
int g_argc = 1;
char g_arg0[] = "dialog_tests";
char* g_argv[] = {g_arg0, nullptr};

// A user works in the active window; shortcuts need it.
bool Active(QWidget* top) {
  if (top->isActiveWindow()) return true;
  top->activateWindow();
  // Activation is only requested here, so the window does not count as ready until a later check
  // finds it active.
  return false;
}

// The application goes before the program's static objects do, which
// Qt's own clean-up still needs.
class AppEnvironment : public ::testing::Environment {
 public:
  QApplication* Get() {
    if (!app_) {
      // Qt reads this when the application is constructed, so it must be set first; the 1 replaces
      // a value already in the environment.
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      app_ = std::make_unique<QApplication>(g_argc, g_argv);
      QApplication::setApplicationDisplayName("Configuration");
    }
    return app_.get();
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

}  // namespace

QApplication* App() {
  // googletest owns and deletes the environment; the static makes sure it is registered once.
  static AppEnvironment* env =
      static_cast<AppEnvironment*>(::testing::AddGlobalTestEnvironment(new AppEnvironment));
  return env->Get();
}

ModalScript& ModalScript::OnDialog(const QString& title, Action act) {
  driver_.Add({title,
               [title](QWidget* top) {
                 return top->windowTitle() == title && qobject_cast<QMessageBox*>(top) == nullptr &&
                        Active(top);
               },
               std::move(act)});
  return *this;
}

ModalScript& ModalScript::OnMessage(std::function<void(QMessageBox*)> act) {
  driver_.Add({QStringLiteral("a message box"),
               [](QWidget* top) { return qobject_cast<QMessageBox*>(top) != nullptr && Active(top); },
               [act = std::move(act)](QWidget* w) {
                 auto* box = qobject_cast<QMessageBox*>(w);
                 act(box);
                 // An action that closed the box itself keeps its own result; a second done()
                 // would overwrite it.
                 if (box->isVisible()) box->done(QMessageBox::Ok);
               }});
  return *this;
}

void Click(QWidget* dialog, int id) {
  auto* button = Ctl<QAbstractButton>(dialog, id);
  if (button == nullptr) {
    std::fprintf(stderr, "no button %d in %s\n", id, qPrintable(dialog->windowTitle()));
    return;
  }
  QTest::mouseClick(button, Qt::LeftButton);
}

void Type(QWidget* widget, const QString& text) {
  widget->setFocus(Qt::OtherFocusReason);
  QTest::keyClicks(widget, text);
}

QStringList Items(QWidget* dialog, int id) {
  QStringList items;
  if (auto* box = Ctl<QComboBox>(dialog, id)) {
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  }
  return items;
}

QString Shown(QWidget* dialog, int id) {
  auto* box = Ctl<QComboBox>(dialog, id);
  if (box == nullptr) return {};
  // An editable box may show typed text that matches none of its items, so its line edit is read
  // instead of the current item.
  return box->isEditable() ? box->lineEdit()->text() : box->currentText();
}

void Shot(QWidget* window, const std::string& name) {
  std::filesystem::create_directories(VTX_SCREENSHOT_DIR);
  const std::string path = std::string(VTX_SCREENSHOT_DIR) + "/" + name + ".png";
  const bool saved = window->grab().save(QString::fromStdString(path));
  std::printf("screenshot %s: %s\n", saved ? "saved" : "NOT saved", path.c_str());
}

// Calling App() here also creates the application if no one has yet, so the parent is never null.
HelpRecorder::HelpRecorder() : QObject(App()) { setObjectName(kHostHelpHandlerName); }

void HelpRecorder::showHelp(const QString& topic, QWidget* dialog) {
  topics << topic;
  dialogs << (dialog != nullptr ? dialog->windowTitle() : QString());
}

}  // namespace dlgtest
