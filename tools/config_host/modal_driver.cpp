/*
 * Plays a list of steps against modal windows from timer ticks that run inside those windows' own
 * event loops. Run starts the ticks and makes the call; a Tick lets the next step act on the top
 * window, goes on waiting, or gives up through Fail, which closes windows so that the call can
 * return. The ticks go on after the last step, to catch a window that stays open.
 */
#include "config_host/modal_driver.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

namespace {

constexpr int kTickMs = 5;

qint64 NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QString TitleOf(QWidget* top) { return top != nullptr ? top->windowTitle() : QStringLiteral("nothing"); }

}  // namespace

ModalDriver::ModalDriver(int wait_ms) : wait_ms_(wait_ms), context_(std::make_unique<QObject>()) {}

ModalDriver::~ModalDriver() = default;

void ModalDriver::Add(Step step) { steps_.push_back(std::move(step)); }

void ModalDriver::Fail(const QString& why) {
  if (failure_.isEmpty()) failure_ = why;
  // The bound keeps a window that will not close from holding this loop for ever.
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

QString ModalDriver::NotCome(size_t index, QWidget* top) const {
  return QStringLiteral("step %1 (%2) did not come; on top: %3")
      .arg(index + 1)
      .arg(steps_[index].what)
      .arg(TitleOf(top));
}

QString ModalDriver::LeftOpen(QWidget* top) const {
  return QStringLiteral("left open after the last step: %1").arg(TitleOf(top));
}

QString ModalDriver::NotReached(size_t index) const {
  return QStringLiteral("the call returned before step %1").arg(index + 1);
}

void ModalDriver::Tick() {
  if (!running_) return;
  // The next tick comes first: an action may open a nested window whose
  // event loop must keep the script going.
  QTimer::singleShot(kTickMs, context_.get(), [this] { Tick(); });
  QWidget* top = QApplication::activeModalWidget();
  if (top != nullptr && !top->isVisible()) top = nullptr;
  if (next_ < steps_.size()) {
    const Step& s = steps_[next_];
    if (top != nullptr && (!s.ready || s.ready(top))) {
      // Both are updated before act, since act may open a nested window whose ticks enter Tick
      // again and must find the following step with a fresh wait.
      ++next_;
      waiting_since_ = NowMs();
      s.act(top);
      return;
    }
    if (NowMs() - waiting_since_ > wait_ms_) Fail(NotCome(next_, top));
    return;
  }
  // Without a window the clock restarts, so a later one gets the full wait.
  if (top == nullptr) {
    waiting_since_ = NowMs();
  } else if (NowMs() - waiting_since_ > wait_ms_) {
    Fail(LeftOpen(top));
  }
}

void ModalDriver::Run(const std::function<void()>& call) {
  running_ = true;
  waiting_since_ = NowMs();
  QTimer::singleShot(kTickMs, context_.get(), [this] { Tick(); });
  call();
  running_ = false;
  if (next_ < steps_.size() && failure_.isEmpty()) failure_ = NotReached(next_);
}
