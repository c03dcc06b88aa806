// Answering the modal windows of one call as a user would, without one: a
// list of steps, each waiting (with a bound) for its window to be on top and
// then acting on it, while the call runs the windows' own event loops. A
// step whose window does not come, a window left open after the last step,
// or a step that finds it cannot act, ends the script: every modal window is
// closed, so the call returns, and failure() says why.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class ModalDriver {
 public:
  struct Step {
    QString what;  // how messages name the step
    // Whether the window on top (visible, never null) is this step's; null:
    // any window is.
    std::function<bool(QWidget* top)> ready;
    std::function<void(QWidget* top)> act;
  };

  // wait_ms bounds every wait for a window to come or to close.
  explicit ModalDriver(int wait_ms);
  virtual ~ModalDriver();
  // Moved only before it runs: the ticks of a run refer to it.
  ModalDriver(ModalDriver&&) = default;
  ModalDriver& operator=(ModalDriver&&) = delete;

  void Add(Step step);
  size_t steps() const { return steps_.size(); }

  // Runs `call`, which opens the windows and returns once they are closed.
  void Run(const std::function<void()>& call);

  // Ends the script with `why` (the first reason stays) and closes every
  // modal window, topmost first.
  void Fail(const QString& why);
  // Empty when every step ran and nothing stayed open.
  QString failure() const { return failure_; }

 protected:
  // The reasons, for the step at `index` (from 0) and the window on top
  // (null for none).
  virtual QString NotCome(size_t index, QWidget* top) const;
  virtual QString LeftOpen(QWidget* top) const;
  virtual QString NotReached(size_t index) const;
  const Step& step(size_t index) const { return steps_[index]; }

 private:
  void Tick();

  const int wait_ms_;
  std::unique_ptr<QObject> context_;  // owns the ticks
  std::vector<Step> steps_;
  size_t next_ = 0;
  bool running_ = false;
  QString failure_;
  qint64 waiting_since_ = 0;
};
