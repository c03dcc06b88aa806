/*
 * Answers modal windows from a list of steps by finding their child widgets and acting on them as
 * user input would. host_ParseSet checks names against the control table while the command line is
 * read, before a window exists. The HostScript constructor then turns each step into a callback
 * for its ModalDriver base, and the callback passes the window on top to Set or Press. Those two
 * report a step that can't be done through Fail, and the last three methods word the cases where
 * windows and steps do not match up.
 */
#include "config_host/host_script.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <cstdio>
#include <utility>

#include "zorpa_cf/cf_resources.h"

namespace {

// The controls --set reaches, by the names it knows them by: the plug-in's
// control ids, one per dialog that has such a control.
struct ControlName {
  const char* name;
  int ids[2];  // 0: none
};
// The order of the rows is the order in which names are listed in messages and read-only fields
// are printed. Two ids in a row belong to the analogue and the digital dialog; the first one found
// in the window is used.
constexpr ControlName kControls[] = {
    {"port", {kIdPortList, 0}},
    {"baud", {kIdBaudList, 0}},
    {"ip", {kIdIpAddress, 0}},
    {"tcp-port", {kIdTcpPort, 0}},
    {"output", {kIdAnalogOutput, kIdDigitalOutput}},
    {"type", {kIdAnalogType, kIdDigitalType}},
    {"command", {kIdCommandText, 0}},
    {"response", {kIdResponseText, 0}},
};

// The pointer leads into the constant table and stays valid; null means an unknown name.
const ControlName* FindName(const std::string& name) {
  for (const ControlName& c : kControls) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The window's control of that name, a direct child named "ctl<id>"; null.
QWidget* ControlOf(QWidget* window, const ControlName& c) {
  for (int id : c.ids) {
    // A zero only fills up the array, so it is not looked up.
    if (id == 0) continue;
    if (auto* w = window->findChild<QWidget*>(QStringLiteral("ctl%1").arg(id),
                                              Qt::FindDirectChildrenOnly))
      return w;
  }
  return nullptr;
}

// The named controls of the window, in the table's order.
std::vector<std::pair<QString, QWidget*>> ControlsOf(QWidget* window) {
  std::vector<std::pair<QString, QWidget*>> found;
  for (const ControlName& c : kControls) {
    if (QWidget* w = ControlOf(window, c)) found.emplace_back(QString::fromLatin1(c.name), w);
  }
  return found;
}

// A button's text as the user reads it, without its mnemonic mark.
QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

// The window's own buttons (not those of a window inside it).
std::vector<QAbstractButton*> ButtonsOf(QWidget* window) {
  std::vector<QAbstractButton*> buttons;
  // The search goes through all levels, because a message box keeps its buttons inside a button
  // box and not as direct children.
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (b->window() == window) buttons.push_back(b);
  }
  return buttons;
}

QString ButtonList(QWidget* window) {
  QStringList names;
  for (QAbstractButton* b : ButtonsOf(window)) {
    // Press refuses hidden buttons, so they are not offered in messages either.
    if (b->isVisible()) names << Plain(b->text());
  }
  return names.join(QStringLiteral(", "));
}

// A text in quotes, with line ends and other control characters escaped.
QString Quoted(const QString& text) {
  QString q = QStringLiteral("\"");
  for (QChar c : text) {
    if (c == QLatin1Char('\n')) {
      q += QStringLiteral("\\n");
    } else if (c == QLatin1Char('\r')) {
      q += QStringLiteral("\\r");
    } else if (c.unicode() < 0x20) {
      char hex[8];
      // A tab comes out as \x09. The buffer holds those four characters and the terminator with
      // room to spare.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c.unicode()));
      q += QString::fromLatin1(hex);
    } else {
      q += c;
    }
  }
  return q + QLatin1Char('"');
}

// How the output and the messages name a window.
QString Describe(QWidget* window) {
  // A message box is named by its text, other windows by their title.
  if (auto* box = qobject_cast<QMessageBox*>(window))
    return QStringLiteral("message box ") + Quoted(box->text());
  return Quoted(window->windowTitle());
}

}  // namespace

bool host_ParseSet(const std::string& arg, HostStep* step, std::string* why) {
  const size_t eq = arg.find('=');
  // Split at the first equals sign, so "command=A=1" gives the name "command" and the value "A=1".
  // Without a sign this is the whole argument, which the next test refuses.
  const std::string name = arg.substr(0, eq);
  if (eq == std::string::npos || FindName(name) == nullptr) {
    *why = "--set takes NAME=VALUE, NAME one of " + host_ControlNames() + ", not '" + arg + "'";
    return false;
  }
  step->press = false;
  step->name = name;
  // May be empty: "ip=" then clears the field.
  step->value = arg.substr(eq + 1);
  step->text = "--set " + arg;
  return true;
}

std::string host_ControlNames() {
  std::string names;
  for (const ControlName& c : kControls) names += std::string(names.empty() ? "" : ", ") + c.name;
  return names;
}

HostScript::HostScript(const std::vector<HostStep>& steps, std::ostream& out, HostStepWatcher watch,
                       std::string entry, bool headless)
    : ModalDriver(kHostAnswerWaitMs),
      out_(out),
      watch_(std::move(watch)),
      entry_(std::move(entry)),
      headless_(headless) {
  for (const HostStep& s : steps) {
    // The step is captured by value because the callback runs after this constructor, when the
    // caller's list may be gone.
    Add({QString::fromStdString(s.text), nullptr, [this, s](QWidget* top) {
           if (watch_) watch_(top, s.text);
           // Printed before the step acts, so a step that fails or closes its window still appears
           // in the output.
           out_ << Describe(top).toStdString() << ": " << s.text << "\n";
           if (s.press) {
             Press(s, top);
           } else {
             Set(s, top);
           }
         }});
  }
}

void HostScript::Set(const HostStep& step, QWidget* top) {
  const QString what = QString::fromStdString(step.text);
  const QString name = QString::fromStdString(step.name);
  const QString value = QString::fromStdString(step.value);
  if (qobject_cast<QMessageBox*>(top) != nullptr) {
    Fail(QStringLiteral("%1 found the %2 on top; answer it first (--press %3)")
             .arg(what, Describe(top), ButtonList(top)));
    return;
  }
  // The result of FindName is used without a test, so a --set step must have passed host_ParseSet,
  // which refuses unknown names.
  QWidget* w = ControlOf(top, *FindName(step.name));
  if (w == nullptr) {
    QStringList names;
    for (const auto& [n, c] : ControlsOf(top)) names << n;
    Fail(QStringLiteral("%1: the dialog %2 has no control %3; its controls: %4")
             .arg(what, Describe(top), name, names.join(QStringLiteral(", "))));
    return;
  }
  // A user could not reach such a control, so the step fails instead of changing it behind the
  // dialog's back.
  if (!w->isVisible() || !w->isEnabled()) {
    Fail(QStringLiteral("%1: the dialog %2 does not show %3 now").arg(what, Describe(top), name));
    return;
  }
  if (auto* box = qobject_cast<QComboBox*>(w)) {
    // An item with the same case is preferred, then one that differs only in case. With the items
    // "com1" and "COM1", the value "COM1" picks the second, where the looser search alone would
    // stop at the first.
    int index = box->findText(value, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    if (index < 0) index = box->findText(value, Qt::MatchFixedString);
    if (index < 0) {
      QStringList items;
      for (int i = 0; i < box->count(); ++i) items << Quoted(box->itemText(i));
      Fail(QStringLiteral("%1: the list %2 has no item %3; its items: %4")
               .arg(what, name, Quoted(value), items.join(QStringLiteral(", "))));
      return;
    }
    // As a user picks an item from the list.
    box->setFocus(Qt::OtherFocusReason);
    box->setCurrentIndex(index);
    // Qt sends these two signals for a user's choice and not for setCurrentIndex, so handlers
    // connected to them would not run otherwise. The index is set first, so that they find the new
    // item.
    emit box->activated(index);
    emit box->textActivated(box->itemText(index));
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    if (edit->isReadOnly()) {
      Fail(QStringLiteral("%1: %2 only shows a text").arg(what, name));
      return;
    }
    // As a user selects the field's text and types over it: the field
    // takes only what it lets a user type.
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    // insert replaces the selection and respects the field's validator, mask and maximum length.
    // The comparison below catches a value it cut or refused: with a maximum length of 5, "123456"
    // would leave "12345" and fail the step.
    edit->insert(value);
    if (edit->text() != value) {
      Fail(QStringLiteral("%1: the field %2 does not take %3 (it shows %4)")
               .arg(what, name, Quoted(value), Quoted(edit->text())));
    }
  }
}

void HostScript::Press(const HostStep& step, QWidget* top) {
  const QString what = QString::fromStdString(step.text);
  const QString name = QString::fromStdString(step.name);
  QAbstractButton* button = nullptr;
  for (QAbstractButton* b : ButtonsOf(top)) {
    // Mnemonic marks and case are ignored, so "--press ok" finds a button labelled "&OK".
    if (Plain(b->text()).compare(name, Qt::CaseInsensitive) == 0) button = b;
  }
  if (button == nullptr || !button->isVisible()) {
    Fail(QStringLiteral("%1: the %2 has no button %3; its buttons: %4")
             .arg(what, (qobject_cast<QMessageBox*>(top) ? QString() : QStringLiteral("dialog ")) +
                            Describe(top),
                  name, ButtonList(top)));
    return;
  }
  // click does nothing on a disabled button, so without this test the step would seem to have
  // worked.
  if (!button->isEnabled()) {
    Fail(QStringLiteral("%1: the button %2 cannot be pressed now").arg(what, name));
    return;
  }
  // The click may close and delete the window, and the pointer then becomes null. It may also open
  // a further modal dialog, in which case click returns only after that dialog has closed.
  const QPointer<QWidget> window(top);
  button->click();
  // What the window shows in reply, when it stays open.
  if (window.isNull() || !window->isVisible()) return;
  for (const auto& [n, w] : ControlsOf(window)) {
    // Only read-only fields are printed, as these are where a dialog shows a reply; fields the
    // user can edit are left out.
    const auto* edit = qobject_cast<QLineEdit*>(w);
    if (edit != nullptr && edit->isReadOnly() && edit->isVisible())
      out_ << Describe(window).toStdString() << ": " << n.toStdString() << " shows "
           << Quoted(edit->text()).toStdString() << "\n";
  }
}

QString HostScript::NotCome(size_t index, QWidget*) const {
  return QStringLiteral("%1 found no window to act on").arg(step(index).what);
}

QString HostScript::LeftOpen(QWidget* top) const {
  // Added only when no steps were given, to explain why a window that was never visible could not
  // be answered by hand.
  const QString unseen = headless_ && steps() == 0
                             ? QStringLiteral(" (windows here are shown to no one)")
                             : QString();
  if (qobject_cast<QMessageBox*>(top) != nullptr) {
    return QStringLiteral("no one answers the %1%2; answer it with --press %3 (see --help)")
        .arg(Describe(top), unseen, ButtonList(top));
  }
  return QStringLiteral(
             "no one answers the dialog %1%2; give its answers with --set and --press (see "
             "--help)")
      .arg(Describe(top), unseen);
}

// For a call that ended while steps were still left over; the text names the entry point and the
// step at index.
QString HostScript::NotReached(size_t index) const {
  return QStringLiteral("%1 returned before %2 had a window to act on")
      .arg(QString::fromStdString(entry_), step(index).what);
}
