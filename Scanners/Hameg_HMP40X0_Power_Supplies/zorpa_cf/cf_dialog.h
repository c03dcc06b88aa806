// The plug-in's dialog layer over Qt Widgets: a modal dialog built from a
// template (controls placed in dialog units, each reachable by its id and
// named "ctl<id>"), with the life cycle its dialogs are written against
// (OnInitDialog, OnOK, OnCancel, DoDataExchange, the help request) and the
// data exchange rules and messages of the system's dialogs.
//
// Keyboard as on the system: Return presses the focused push button, or
// else the default button (the last default push button of the template);
// Escape and the window's close box are Cancel; F1 is the help request.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <map>
#include <vector>

#include "zorpa_cf/cf_template.h"

class CfComboBox;
class CfDataExchange;
class QAbstractButton;
class QButtonGroup;
class QRadioButton;

class CfDialog : public QDialog {
 public:
  CfDialog(const DlgTemplate& tpl, QWidget* parent);
  ~CfDialog() override;

  // Builds the controls, runs OnInitDialog and then the dialog until it
  // ends; kResultOk or kResultCancel.
  int DoModal();

  QWidget* GetDlgItem(int id) const;
  template <typename T>
  T* Item(int id) const {
    return dynamic_cast<T*>(GetDlgItem(id));
  }
  // The radio buttons of the group that starts at `first_id`, in order.
  std::vector<QRadioButton*> RadioGroup(int first_id) const;

  // Moves values between the members and the controls (save: controls to
  // members, with validation). false when an exchange failed: its message
  // has been shown and its control has the focus.
  bool UpdateData(bool save);
  void EndDialog(int result);
  // Let the dialog appear centred over its owner (or the screen).
  void CenterWindow();
  void ShowControl(int id, bool show);

  // One dialog unit horizontally (x) and vertically (y), in pixels, as
  // quarter and eighth units of the dialog font.
  int BaseUnitX() const { return base_x_; }
  int BaseUnitY() const { return base_y_; }
  QRect MapDialogRect(int x, int y, int cx, int cy) const;

  // A button of the dialog was pressed (also Return and Escape).
  void Command(int id);

 protected:
  // The system's default: load the controls from the members; true lets
  // the first control take the focus.
  virtual bool OnInitDialog();
  // The system's default: save and validate, then end with OK.
  virtual void OnOK();
  virtual void OnCancel();
  virtual void DoDataExchange(CfDataExchange* dx);
  // The help request (F1, the Help button); true when handled.
  virtual bool OnCommandHelp();

  // Message map: `handler` runs for a click of `id` in place of the
  // default (OK, Cancel, Help).
  void OnClicked(int id, std::function<void()> handler);

  void reject() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateControls();
  QWidget* CreateControl(const DlgItem& item, QButtonGroup** group);
  void FocusFirstControl();

  const DlgTemplate& tpl_;
  bool created_ = false;
  int base_x_ = 0;
  int base_y_ = 0;
  int default_id_ = kIdOk;
  std::map<int, QWidget*> controls_;
  std::map<int, std::function<void()>> handlers_;
};

// One exchange between a dialog's controls and its members. After a
// failure every further exchange of the pass does nothing.
class CfDataExchange {
 public:
  CfDataExchange(CfDialog* dialog, bool save) : dialog_(dialog), save_(save) {}

  CfDialog* dialog() const { return dialog_; }
  bool saving() const { return save_; }
  bool failed() const { return failed_; }

  // The control an exchange works on, which a failure focuses.
  QWidget* PrepareCtrl(int id);
  QWidget* last() const { return last_; }
  // Shows `message` and fails the exchange at the prepared control.
  void Fail(const QString& message);

 private:
  CfDialog* dialog_;
  bool save_;
  bool failed_ = false;
  QWidget* last_ = nullptr;
};

// The exchange messages.
inline constexpr const char* kMsgParseInt = "Please enter an integer.";
inline constexpr const char* kMsgMaxChars = "Please enter no more than %1 characters.";
inline constexpr const char* kMsgIntRange = "Please enter an integer between %1 and %2.";

// Binds a list control to a member pointer.
void ddx_Control(CfDataExchange* dx, int id, CfComboBox** box);
// The index of the checked button of a radio group, -1 for none.
void ddx_Radio(CfDataExchange* dx, int first_id, int* value);
void ddx_Text(CfDataExchange* dx, int id, QString* value);
// A decimal integer; saving text that is not one fails with kMsgParseInt.
void ddx_Text(CfDataExchange* dx, int id, int* value);
// Loading limits what can be typed into the last edit field; saving a
// longer text fails with kMsgMaxChars.
void ddv_MaxChars(CfDataExchange* dx, const QString& value, int count);
// Saving a value outside min..max fails with kMsgIntRange.
void ddv_MinMaxInt(CfDataExchange* dx, int value, int min, int max);
