// vtx-config-host's scripted answers: the --set and --press steps of its
// command line, each acting on the window on top (a dialog of the plug-in
// or a message box) as a user would, with a line on the output for each
// step and for what a press changed in the window. A window that nobody
// answers ends the run instead of waiting for ever.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config_host/modal_driver.h"

class QWidget;

struct HostStep {
  bool press = false;  // else a --set
  std::string name;    // the control, or the button's text
  std::string value;   // what --set picks or types
  std::string text;    // as given: "--set port=COM3", "--press OK"
};

// "NAME=VALUE" of --set, NAME one of the controls' names. false with why.
bool host_ParseSet(const std::string& arg, HostStep* step, std::string* why);

// The names of the controls --set fills, for the help and messages.
std::string host_ControlNames();

// Sees each window just before a step acts on it (tests take pictures).
using HostStepWatcher = std::function<void(QWidget* window, const std::string& step)>;

// How long a window may stay on top without anyone to answer it.
inline constexpr int kHostAnswerWaitMs = 2000;

class HostScript : public ModalDriver {
 public:
  // `entry` names the entry point run, for messages; `headless` says the
  // windows are shown to no one (for the message when no steps are given).
  HostScript(const std::vector<HostStep>& steps, std::ostream& out, HostStepWatcher watch,
             std::string entry, bool headless);

 protected:
  QString NotCome(size_t index, QWidget* top) const override;
  QString LeftOpen(QWidget* top) const override;
  QString NotReached(size_t index) const override;

 private:
  void Set(const HostStep& step, QWidget* top);
  void Press(const HostStep& step, QWidget* top);

  std::ostream& out_;
  HostStepWatcher watch_;
  std::string entry_;
  bool headless_;
};
