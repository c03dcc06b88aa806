/*
 * Drives modal dialogs from a test while the call that opened them is still blocking. Run starts a
 * timer and makes the call; the dialogs' event loops then fire Tick, which compares the active
 * modal window with the next queued step and acts on it. Steps must be queued in the order their
 * windows appear. A wait that lasts too long ends in Fail, which closes the windows so that the
 * call can return.
 */
#include "dialog_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include "zorpa_cf/zorpa_cf.h"

namespace dlgtest {

namespace {

constexpr int kTickMs = 5;

// QApplication keeps referring to argc and argv, so both need static storage.
int g_argc = 1;
char g_arg0[] = "dialog_tests";
char* g_argv[] = {g_arg0, nullptr};

qint64 NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Closes every modal window, topmost first.
void CloseAllModal() {
  // The bound keeps a window that refuses to close, or comes back, from looping here forever.
  for (int guard = 0; guard < 16; ++guard) {
    QWidget* top = QApplication::activeModalWidget();
    if (top == nullptr) return;
    if (auto* box = qobject_cast<QMessageBox*>(top)) {
      box->done(QMessageBox::Ok);
    } else if (auto* dialog = qobject_cast<QDialog*>(top)) {
      dialog->done(QDialog::Rejected);
    } else {
      top->close();
    }
  }
}

// The application goes before the program's static objects do, which
// Qt's own clean-up still needs.
class AppEnvironment : public ::testing::Environment {
 public:
  QApplication* Get() {
    if (!app_) {
      // Qt picks its platform plug-in while QApplication is constructed, so the variable has to be
      // set first.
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
  static AppEnvironment* env =
      static_cast<AppEnvironment*>(::testing::AddGlobalTestEnvironment(new AppEnvironment));
  return env->Get();
}

ModalScript& ModalScript::OnDialog(const QString& title, Action act) {
  steps_.push_back({title, std::move(act)});
  return *this;
}

ModalScript& ModalScript::OnMessage(std::function<void(QMessageBox*)> act) {
  steps_.push_back({QString(), [act = std::move(act)](QWidget* w) {
                      auto* box = qobject_cast<QMessageBox*>(w);
                      act(box);
                      // The action may already have closed the box with another button; Ok is the
                      // fallback.
                      if (box->isVisible()) box->done(QMessageBox::Ok);
                    }});
  return *this;
}

// Only the first reason is kept. A step past its time limit gets here again on later ticks, so
// windows opened afterwards are closed too.
void ModalScript::Fail(const QString& why) {
  if (failure_.isEmpty()) failure_ = why;
  CloseAllModal();
}

void ModalScript::Tick() {
  if (!running_) return;
  // The next tick comes first: an action may open a nested dialog whose
  // event loop must keep the script going.
  QTimer::singleShot(kTickMs, context_.get(), [this] { Tick(); });
  QWidget* top = QApplication::activeModalWidget();
  if (next_ < steps_.size()) {
    const Step& step = steps_[next_];
    // An empty title stands for any message box; a titled step never matches one, even when the
    // titles agree.
    bool match = top != nullptr && top->isVisible() &&
                       (step.title.isEmpty() ? qobject_cast<QMessageBox*>(top) != nullptr
                                             : top->windowTitle() == step.title &&
                                                   qobject_cast<QMessageBox*>(top) == nullptr);
    if (match && !top->isActiveWindow()) {
      // A user works in the active window; shortcuts need it.
      top->activateWindow();
      // Activation may take effect later, so the step is tried again on the next tick.
      match = false;
    }
    if (match) {
      // Advance before acting: a nested dialog opened by the action runs Tick again, which must
      // already look for the following step.
      ++next_;
      waiting_since_ = NowMs();
      step.act(top);
      return;
    }
    if (NowMs() - waiting_since_ > kWaitMs) {
      Fail(QStringLiteral("step %1 (%2) did not come; on top: %3")
               .arg(next_ + 1)
               .arg(step.title.isEmpty() ? QStringLiteral("a message box") : step.title)
               .arg(top != nullptr ? top->windowTitle() : QStringLiteral("nothing")));
    }
    return;
  }
  // With the steps used up, a modal window may stay for kWaitMs at most; the clock restarts
  // whenever none is open.
  if (top == nullptr) {
    waiting_since_ = NowMs();
  } else if (NowMs() - waiting_since_ > kWaitMs) {
    Fail(QStringLiteral("left open after the last step: %1").arg(top->windowTitle()));
  }
}

void ModalScript::Run(const std::function<void()>& call) {
  running_ = true;
  waiting_since_ = NowMs();
  QTimer::singleShot(kTickMs, context_.get(), [this] { Tick(); });
  call();
  // The tick still pending sees this and returns without scheduling another.
  running_ = false;
  // With 3 steps queued and 1 taken, next_ is 1 and the message names step 2. An earlier failure
  // is not overwritten.
  if (next_ < steps_.size() && failure_.isEmpty())
    failure_ = QStringLiteral("the call returned before step %1").arg(next_ + 1);
}

QString ModalScript::failure() const { return failure_; }

// The click is delivered synchronously, so this may not return until a dialog opened by the button
// has closed.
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
  return box->isEditable() ? box->lineEdit()->text() : box->currentText();
}

void Shot(QWidget* window, const std::string& name) {
  std::filesystem::create_directories(VTX_SCREENSHOT_DIR);
  const std::string path = std::string(VTX_SCREENSHOT_DIR) + "/" + name + ".png";
  const bool saved = window->grab().save(QString::fromStdString(path));
  std::printf("screenshot %s: %s\n", saved ? "saved" : "NOT saved", path.c_str());
}

HelpRecorder::HelpRecorder() : QObject(App()) { setObjectName(kHostHelpHandlerName); }

// Both lists grow together, so one index gives a topic and its dialog; a null dialog adds an empty
// title.
void HelpRecorder::showHelp(const QString& topic, QWidget* dialog) {
  topics << topic;
  dialogs << (dialog != nullptr ? dialog->windowTitle() : QString());
}

}  // namespace dlgtest
