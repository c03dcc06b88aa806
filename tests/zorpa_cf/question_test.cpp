// The library's Yes/No question as the dialog plug-in puts it to the user:
// a message box with the caption, the text, a question icon and the
// buttons Yes and No, answered either way, and asked from a thread other
// than the application's.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "dialog_driver.h"
#include "platform/os_question.h"
#include "support/test_env.h"
#include "zorpa_cf/cf_frame.h"

namespace {

using dlgtest::ModalScript;

constexpr const char* kCaption = "Reconfigure Loggers";
constexpr const char* kText = "Do you wish to disable and re-enable loggers";

class Question : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override { dlgtest::App(); }

  // Answers the box by clicking `button`, noting what it showed.
  ModalScript Answer(QMessageBox::StandardButton button, const char* shot = nullptr) {
    ModalScript script;
    script.OnMessage([this, button, shot](QMessageBox* box) {
      title_ = box->windowTitle();
      text_ = box->text();
      icon_ = box->icon();
      buttons_ = box->standardButtons();
      default_ = box->defaultButton() != nullptr ? box->standardButton(box->defaultButton())
                                                 : QMessageBox::NoButton;
      has_owner_ = box->parentWidget() != nullptr;
      if (shot != nullptr) dlgtest::Shot(box, shot);
      box->button(button)->click();
    });
    return script;
  }

  QString title_, text_;
  QMessageBox::Icon icon_ = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons_;
  QMessageBox::StandardButton default_ = QMessageBox::NoButton;
  bool has_owner_ = true;
};

TEST_F(Question, YesIsOne) {
  ModalScript script = Answer(QMessageBox::Yes, "reconfigure_loggers_question");
  int answer = -1;
  script.Run([&] { answer = cf_AskYesNo(kCaption, kText); });
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(title_, kCaption);
  EXPECT_EQ(text_, kText);
  EXPECT_EQ(icon_, QMessageBox::Question);
  EXPECT_EQ(buttons_, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(default_, QMessageBox::Yes);
  EXPECT_FALSE(has_owner_);
}

TEST_F(Question, NoIsZeroAndTheTextKeepsItsCodePage) {
  ModalScript script = Answer(QMessageBox::No);
  int answer = -1;
  // Windows-1252: e acute.
  script.Run([&] { answer = cf_AskYesNo("Caf\xe9", "Continuer?"); });
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(title_, QString::fromUtf8("Caf\xc3\xa9"));
}

// Through the library's hook, from a worker thread: the box comes up on the
// application's thread and the worker gets its answer.
TEST_F(Question, AskedFromAnotherThreadThroughTheHook) {
  const OsQuestionHook before = os_SetQuestionHook(cf_AskYesNo);
  ModalScript script = Answer(QMessageBox::Yes);
  std::atomic<int> answer{-1};
  script.Run([&] {
    std::thread worker([&] { answer = os_AskYesNo(kCaption, kText); });
    while (answer.load() == -1) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
  });
  os_SetQuestionHook(before);
  EXPECT_EQ(script.failure(), "");
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(text_, kText);
}

}  // namespace
