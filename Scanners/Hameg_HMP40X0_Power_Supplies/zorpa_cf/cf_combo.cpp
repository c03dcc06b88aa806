#include "zorpa_cf/cf_combo.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

// Takes Return and Enter from the edit field before the list can match the
// typed text against its items.
class CfComboBox::ReturnFilter : public QObject {
 public:
  explicit ReturnFilter(CfComboBox* box) : QObject(box), box_(box) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        if (box_->on_return_) box_->on_return_();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  CfComboBox* box_;
};

CfComboBox::CfComboBox(QWidget* parent, bool with_edit, bool sorted)
    : QComboBox(parent), sorted_(sorted) {
  setEditable(with_edit);
  if (with_edit) {
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // The list's own matching of the typed text against its items, when
    // the field loses the focus or takes Return, is not the system's.
    QObject::disconnect(lineEdit(), SIGNAL(editingFinished()), this, nullptr);
    QObject::disconnect(lineEdit(), SIGNAL(returnPressed()), this, nullptr);
    lineEdit()->installEventFilter(new ReturnFilter(this));
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { typed_ = true; });
  }
  connect(this, &QComboBox::activated, this, [this] { typed_ = false; });
}

int CfComboBox::GetCurSel() const { return typed_ ? -1 : currentIndex(); }

int CfComboBox::SetCurSel(int index) {
  typed_ = false;
  if (index < 0 || index >= count()) {
    setCurrentIndex(-1);
    return -1;
  }
  setCurrentIndex(index);
  return index;
}

int CfComboBox::AddString(const QString& text) {
  int at = count();
  if (sorted_) {
    for (int i = 0; i < count(); ++i) {
      if (QString::compare(itemText(i), text, Qt::CaseInsensitive) > 0) {
        at = i;
        break;
      }
    }
  }
  // The first item of a list is not selected by being added.
  const bool was_empty = count() == 0;
  insertItem(at, text);
  if (was_empty) setCurrentIndex(-1);
  return at;
}

int CfComboBox::FindString(int start, const QString& prefix) const {
  const int n = count();
  if (start < -1 || start >= n) start = -1;
  for (int k = 1; k <= n; ++k) {
    const int i = (start + k) % n;
    if (itemText(i).startsWith(prefix, Qt::CaseInsensitive)) return i;
  }
  return -1;
}

int CfComboBox::SelectString(int start, const QString& prefix) {
  const int i = FindString(start, prefix);
  if (i >= 0) SetCurSel(i);
  return i;
}
