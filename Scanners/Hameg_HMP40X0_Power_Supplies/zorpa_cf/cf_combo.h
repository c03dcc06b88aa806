// A combo box that behaves as the system's does: sorted lists insert
// ignoring case, a text selects the first item it begins (ignoring case),
// once the user types into the edit field no item counts as selected, and
// Return in the edit field presses the dialog's default button without
// ever picking an item that matches the typed text.
#pragma once

#include <QComboBox>
#include <QString>
#include <functional>

class CfComboBox : public QComboBox {
 public:
  CfComboBox(QWidget* parent, bool with_edit, bool sorted);

  int GetCount() const { return count(); }
  // The selected item; -1 when none is, or the user typed into the edit
  // field since the last selection.
  int GetCurSel() const;
  // Selects an item; -1 or an index outside the list clears the selection
  // (and the edit field) and gives -1.
  int SetCurSel(int index);
  // Adds an item (in its place when sorted, else at the end); its index.
  int AddString(const QString& text);
  // The first item after `start` (-1: from the top) that begins with
  // `prefix` ignoring case, searching on from the top to `start`; -1.
  int FindString(int start, const QString& prefix) const;
  // FindString and select what it finds; -1 leaves the selection as it is.
  int SelectString(int start, const QString& prefix);
  QString GetLBText(int index) const { return itemText(index); }

  // What Return in the edit field does.
  void SetReturnHandler(std::function<void()> handler) { on_return_ = std::move(handler); }

 private:
  class ReturnFilter;

  bool sorted_;
  bool typed_ = false;
  std::function<void()> on_return_;
};
