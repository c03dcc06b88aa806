/*
 * Builds Qt widgets from a dialog template and moves values between them and a dialog's members.
 * DoModal creates the controls on its first call, lets OnInitDialog load them and runs the event
 * loop. Button clicks, Return, Escape and F1 meet in Command, which prefers a registered handler
 * to the virtual OK, Cancel and Help methods. UpdateData sends one CfDataExchange through
 * DoDataExchange, where the ddx_ functions move values and the ddv_ functions check them. The
 * first failure shows a message, focuses the control prepared last and turns the rest of the pass
 * into no-ops.
 */
#include "zorpa_cf/cf_dialog.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QValidator>
#include <charconv>
#include <climits>

#include "zorpa_cf/cf_combo.h"
#include "zorpa_cf/cf_frame.h"

namespace {

// What an edit field lets the user type: digits only, and no more than a
// limit of characters. A text put in by the program is taken as it is.
class EditValidator : public QValidator {
 public:
  EditValidator(QObject* parent, bool digits) : QValidator(parent), digits_(digits) {}
  void SetLimit(int limit) { limit_ = limit; }

  State validate(QString& input, int&) const override {
    // Invalid makes the line edit refuse the keystroke. A negative limit means that no limit has
    // been set yet.
    if (limit_ >= 0 && input.size() > limit_) return Invalid;
    if (digits_) {
      // An empty text passes, so the user can clear the field; the integer exchange rejects it
      // when saving.
      for (QChar c : input) {
        if (c < '0' || c > '9') return Invalid;
      }
    }
    return Acceptable;
  }

 private:
  bool digits_;
  int limit_ = -1;
};

EditValidator* ValidatorOf(QLineEdit* edit) {
  // Qt hands the validator out as const, but CreateControl made it as a modifiable object, so the
  // cast is valid. The result is null for a field with no validator of this type.
  return const_cast<EditValidator*>(dynamic_cast<const EditValidator*>(edit->validator()));
}

// The system's reading of a decimal integer: blanks, a sign, digits,
// blanks. A value beyond the int range is taken as the nearest end.
bool ParseInt(const QString& text, int* value) {
  const std::string s = text.toStdString();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // At least one digit is required, so an empty text or a lone sign is no integer. This also
  // guarantees that s[start] exists below.
  if (i == digits) return false;
  const size_t end = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i != s.size()) return false;
  // std::from_chars accepts a minus sign but no plus, so a plus is skipped. For " +42 " start is 1
  // and end is 4, and the characters parsed are "42".
  const char* first = s.data() + start + (s[start] == '+' ? 1 : 0);
  long long v = 0;
  const auto [ptr, ec] = std::from_chars(first, s.data() + end, v);
  // Twenty nines overflow long long and leave v at 0, so the sign in the text picks the end. The
  // value -3000000000 fits long long and is caught by the comparison with INT_MIN. Both count as
  // parsed, which lets a range check give its own message.
  if (ec == std::errc::result_out_of_range || v > INT_MAX || v < INT_MIN) {
    *value = s[start] == '-' ? INT_MIN : INT_MAX;
    return true;
  }
  if (ec != std::errc() || ptr != s.data() + end) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

CfDialog::CfDialog(const DlgTemplate& tpl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      tpl_(tpl) {
  setWindowTitle(tpl.caption);
  setModal(true);
  QFont font(tpl.font, tpl.points);
  font.setStyleHint(QFont::SansSerif);
  // The font has to be set before the metrics below are taken, since every position in the
  // template scales with them.
  setFont(font);
  // The system's base units: the average width of the letters, rounded,
  // and the font's height.
  const QFontMetrics fm(this->font());
  const int letters =
      fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Halving after adding one rounds the average of 52 letters: a total width of 364 pixels gives
  // 364 / 26 = 14, then 15 / 2 = 7.
  base_x_ = (letters / 26 + 1) / 2;
  base_y_ = fm.height();
}

CfDialog::~CfDialog() = default;

// Scales dialog units to pixels, rounding to the nearest. With a horizontal base of 7, a width of
// 5 units is (35 + 2) / 4 = 9 pixels; with a vertical base of 13, a height of 7 units is (91 + 4)
// / 8 = 11.
QRect CfDialog::MapDialogRect(int x, int y, int cx, int cy) const {
  auto sx = [this](int v) { return (v * base_x_ + 2) / 4; };
  auto sy = [this](int v) { return (v * base_y_ + 4) / 8; };
  return QRect(sx(x), sy(y), sx(cx), sy(cy));
}

QWidget* CfDialog::CreateControl(const DlgItem& item, QButtonGroup** group) {
  const QString text = QString::fromLatin1(item.text);
  QWidget* w = nullptr;
  switch (item.kind) {
    case CtlKind::kGroupBox: w = new QGroupBox(text, this); break;
    case CtlKind::kLabel: {
      auto* label = new QLabel(text, this);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      w = label;
      break;
    }
    case CtlKind::kRadio: {
      auto* radio = new QRadioButton(text, this);
      // A new button group starts at the group style or at the first radio button after some other
      // control. RadioGroup has to split the template by the same rule, or the indexes in
      // ddx_Radio would not fit the exclusive groups.
      if ((item.style & kStyleGroup) != 0 || *group == nullptr) *group = new QButtonGroup(this);
      (*group)->addButton(radio);
      w = radio;
      break;
    }
    case CtlKind::kPushButton:
    case CtlKind::kDefPushButton: {
      auto* button = new QPushButton(text, this);
      button->setAutoDefault(true);
      if (item.kind == CtlKind::kDefPushButton) default_id_ = item.id;
      w = button;
      break;
    }
    case CtlKind::kEdit: {
      auto* edit = new QLineEdit(this);
      if ((item.style & kStyleReadOnly) != 0) {
        // As on the system: a field that takes no input has the dialog's colour.
        edit->setReadOnly(true);
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        edit->setPalette(palette);
      }
      // The validator belongs to the edit field and is installed without a limit, so that
      // ddv_MaxChars can find it later and set one.
      edit->setValidator(new EditValidator(edit, (item.style & kStyleDigits) != 0));
      w = edit;
      break;
    }
    case CtlKind::kComboDropDown:
    case CtlKind::kComboDropList: {
      auto* box = new CfComboBox(this, item.kind == CtlKind::kComboDropDown,
                                 (item.style & kStyleSorted) != 0);
      for (const char* entry : item.items) box->AddString(QString::fromLatin1(entry));
      // The box consumes Return in its edit field, so keyPressEvent does not see that key. The
      // default id is read when the key is pressed, which lets a default button created after this
      // box count.
      box->SetReturnHandler([this] { Command(default_id_); });
      w = box;
      break;
    }
  }
  if (item.kind != CtlKind::kRadio) *group = nullptr;
  if (item.id != kIdStatic) w->setObjectName(QStringLiteral("ctl%1").arg(item.id));

  QRect r = MapDialogRect(item.x, item.y, item.cx, item.cy);
  if (auto* box = dynamic_cast<CfComboBox*>(w)) {
    // The template's height is that of the opened list; the closed box is
    // as high as its text needs.
    const int field = box->sizeHint().height();
    // A template height of 100 pixels with a closed box of 20 and a line height of 16 shows (100 -
    // 20) / 16 = 5 items. The two maxima prevent a division by zero and a list with no visible
    // row.
    box->setMaxVisibleItems(std::max(1, (r.height() - field) / std::max(1, base_y_)));
    r.setHeight(field);
  }
  w->setGeometry(r);
  // Covers radio buttons as well as push buttons. The id is captured by value, because the
  // connection outlives this call.
  if (auto* button = dynamic_cast<QAbstractButton*>(w))
    connect(button, &QAbstractButton::clicked, this, [this, id = item.id] { Command(id); });
  return w;
}

void CfDialog::CreateControls() {
  // A second DoModal reuses the existing widgets and their contents.
  if (created_) return;
  created_ = true;
  const QRect client = MapDialogRect(0, 0, tpl_.cx, tpl_.cy);
  setFixedSize(client.size());

  QButtonGroup* group = nullptr;
  std::vector<QWidget*> widgets;
  for (const DlgItem& item : tpl_.items) {
    QWidget* w = CreateControl(item, &group);
    // Keeps the controls in template order, static ones included, for the label search below. The
    // map is ordered by id and leaves out controls with the static id.
    widgets.push_back(w);
    if (item.id != kIdStatic) controls_[item.id] = w;
  }
  // The last default push button is the default; the others are plain.
  for (const auto& [id, w] : controls_) {
    // Done after the loop because default_id_ is final only when the whole template has been read.
    if (auto* button = dynamic_cast<QPushButton*>(w)) button->setDefault(id == default_id_);
  }
  // A label's mnemonic moves the focus to the control after it.
  for (size_t i = 0; i < widgets.size(); ++i) {
    auto* label = dynamic_cast<QLabel*>(widgets[i]);
    if (label == nullptr || !label->text().contains('&')) continue;
    for (size_t j = i + 1; j < widgets.size(); ++j) {
      // Labels and group boxes do not take the focus by Tab, so the search passes over them to the
      // next control that does.
      if (widgets[j]->focusPolicy() & Qt::TabFocus) {
        label->setBuddy(widgets[j]);
        break;
      }
    }
  }
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, [this] { Command(kIdHelp); });
}

QWidget* CfDialog::GetDlgItem(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

std::vector<QRadioButton*> CfDialog::RadioGroup(int first_id) const {
  std::vector<QRadioButton*> group;
  bool in = false;
  for (const DlgItem& item : tpl_.items) {
    // Collecting starts at the radio button with first_id and stops at the next control of another
    // kind or the next one with the group style. The starting button's own group style is not
    // tested, so it does not end the group. An id that is no radio button gives an empty result.
    if (!in) {
      in = item.id == first_id && item.kind == CtlKind::kRadio;
    } else if (item.kind != CtlKind::kRadio || (item.style & kStyleGroup) != 0) {
      break;
    }
    if (in) group.push_back(Item<QRadioButton>(item.id));
  }
  return group;
}

int CfDialog::DoModal() {
  CreateControls();
  // The controls must exist by now, as OnInitDialog fills them. An override that returns false
  // keeps the focus where it has put it.
  if (OnInitDialog()) FocusFirstControl();
  return exec();
}

void CfDialog::FocusFirstControl() {
  for (const DlgItem& item : tpl_.items) {
    QWidget* w = GetDlgItem(item.id);
    // Uses isHidden and not isVisible, because the dialog is not on screen yet and its children
    // would all count as invisible.
    if (w == nullptr || w->isHidden() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
      continue;
    w->setFocus(Qt::OtherFocusReason);
    if (auto* edit = dynamic_cast<QLineEdit*>(w)) edit->selectAll();
    return;
  }
}

bool CfDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CfDialog::OnOK() {
  if (UpdateData(true)) EndDialog(kResultOk);
}

void CfDialog::OnCancel() { EndDialog(kResultCancel); }

void CfDialog::DoDataExchange(CfDataExchange*) {}

bool CfDialog::OnCommandHelp() { return false; }

bool CfDialog::UpdateData(bool save) {
  CfDataExchange dx(this, save);
  DoDataExchange(&dx);
  return !dx.failed();
}

void CfDialog::EndDialog(int result) { done(result); }

void CfDialog::CenterWindow() {
  // A dialog that has not been placed appears centred over its owner, or
  // over the screen without one.
  setAttribute(Qt::WA_Moved, false);
}

void CfDialog::ShowControl(int id, bool show) {
  if (QWidget* w = GetDlgItem(id)) w->setHidden(!show);
}

void CfDialog::OnClicked(int id, std::function<void()> handler) { handlers_[id] = std::move(handler); }

void CfDialog::Command(int id) {
  // A handler replaces the default action completely, so one registered for OK has to end the
  // dialog itself. Ids with neither a handler nor a default, such as a plain radio button, do
  // nothing.
  if (const auto it = handlers_.find(id); it != handlers_.end()) {
    it->second();
    return;
  }
  switch (id) {
    case kIdOk: OnOK(); break;
    case kIdCancel: OnCancel(); break;
    case kIdHelp: OnCommandHelp(); break;
    default: break;
  }
}

// Qt calls this for Escape and the close box. Going through Command lets a Cancel handler apply,
// and OnCancel ends the dialog with done, so it does not come back here.
void CfDialog::reject() { Command(kIdCancel); }

void CfDialog::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The Enter key of the number pad carries the keypad modifier, which is therefore ignored.
  // Return with Ctrl, Alt or Shift is left to Qt.
  if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != 0) {
    QDialog::keyPressEvent(event);
    return;
  }
  // A focused push button has taken its own Return before this.
  const QWidget* def = GetDlgItem(default_id_);
  // A disabled default button blocks Return, but a template without a control for the default id
  // still runs the command.
  if (def == nullptr || def->isEnabled()) Command(default_id_);
}

QWidget* CfDataExchange::PrepareCtrl(int id) {
  last_ = dialog_->GetDlgItem(id);
  return last_;
}

void CfDataExchange::Fail(const QString& message) {
  // The message box is modal and takes the focus while open, so the control gets it after the box
  // has closed.
  cf_MessageBox(dialog_, message, CfIcon::kExclamation);
  failed_ = true;
  if (last_ == nullptr) return;
  last_->setFocus(Qt::OtherFocusReason);
  if (auto* edit = dynamic_cast<QLineEdit*>(last_)) edit->selectAll();
}

void ddx_Control(CfDataExchange* dx, int id, CfComboBox** box) {
  // Binding happens once; later passes keep the pointer and do not change the last prepared
  // control.
  if (dx->failed() || *box != nullptr) return;
  *box = dynamic_cast<CfComboBox*>(dx->PrepareCtrl(id));
}

void ddx_Radio(CfDataExchange* dx, int first_id, int* value) {
  if (dx->failed()) return;
  dx->PrepareCtrl(first_id);
  const std::vector<QRadioButton*> group = dx->dialog()->RadioGroup(first_id);
  if (dx->saving()) {
    *value = -1;
    for (size_t i = 0; i < group.size(); ++i) {
      if (group[i]->isChecked()) {
        *value = static_cast<int>(i);
        break;
      }
    }
    return;
  }
  // An exclusive group keeps one button checked; a value outside it
  // checks none.
  QButtonGroup* buttons = group.empty() ? nullptr : group.front()->group();
  if (buttons != nullptr) buttons->setExclusive(false);
  for (size_t i = 0; i < group.size(); ++i) group[i]->setChecked(static_cast<int>(i) == *value);
  if (buttons != nullptr) buttons->setExclusive(true);
}

void ddx_Text(CfDataExchange* dx, int id, QString* value) {
  if (dx->failed()) return;
  auto* edit = dynamic_cast<QLineEdit*>(dx->PrepareCtrl(id));
  if (edit == nullptr) return;
  if (dx->saving()) {
    *value = edit->text();
  } else {
    edit->setText(*value);
  }
}

void ddx_Text(CfDataExchange* dx, int id, int* value) {
  if (dx->failed()) return;
  auto* edit = dynamic_cast<QLineEdit*>(dx->PrepareCtrl(id));
  if (edit == nullptr) return;
  if (!dx->saving()) {
    edit->setText(QString::number(*value));
    return;
  }
  // Parsed into a local first, so a text that is no integer leaves the member at its former value.
  int parsed = 0;
  if (!ParseInt(edit->text(), &parsed)) {
    dx->Fail(QString::fromLatin1(kMsgParseInt));
    return;
  }
  *value = parsed;
}

void ddv_MaxChars(CfDataExchange* dx, const QString& value, int count) {
  if (dx->failed()) return;
  if (!dx->saving()) {
    // The prepared control is the edit field just exchanged.
    if (auto* edit = dynamic_cast<QLineEdit*>(dx->last()); edit != nullptr) {
      if (EditValidator* v = ValidatorOf(edit)) v->SetLimit(count);
    }
    return;
  }
  // Checked again when saving, since the validator limits typing but not a text set by the
  // program.
  if (value.size() > count) dx->Fail(QString::fromLatin1(kMsgMaxChars).arg(count));
}

void ddv_MinMaxInt(CfDataExchange* dx, int value, int min, int max) {
  if (dx->failed() || !dx->saving()) return;
  // Both ends are allowed: with limits 1 and 65535, 0 and 65536 fail while 1 and 65535 pass.
  if (value < min || value > max) dx->Fail(QString::fromLatin1(kMsgIntRange).arg(min).arg(max));
}
