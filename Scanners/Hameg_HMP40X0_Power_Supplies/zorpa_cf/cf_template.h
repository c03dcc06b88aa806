// Dialog templates: a dialog's caption, size and font and its controls with
// their ids, kinds, texts, rectangles and initial list items, all in dialog
// units (a quarter of the font's average character width across, an eighth
// of its height down).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Ids with a meaning of their own.
inline constexpr int kIdStatic = -1;  // a control no code refers to
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdHelp = 57670;

// What a dialog ends with.
inline constexpr int kResultOk = kIdOk;
inline constexpr int kResultCancel = kIdCancel;

enum class CtlKind {
  kGroupBox,
  kLabel,
  kRadio,          // automatic radio button
  kPushButton,
  kDefPushButton,  // the last of these in a template is the default button
  kEdit,
  kComboDropDown,  // list with an edit field
  kComboDropList,  // list without one
};

// Style bits.
inline constexpr uint32_t kStyleGroup = 1u << 0;     // starts a group (radio buttons)
inline constexpr uint32_t kStyleSorted = 1u << 1;    // list keeps its items sorted
inline constexpr uint32_t kStyleDigits = 1u << 2;    // edit field takes digits only
inline constexpr uint32_t kStyleReadOnly = 1u << 3;  // edit field

struct DlgItem {
  int id;
  CtlKind kind;
  const char* text;
  int x, y, cx, cy;
  uint32_t style;
  std::span<const char* const> items;  // initial list items, in order
};

struct DlgTemplate {
  int id;
  const char* caption;
  int cx, cy;
  const char* font;
  int points;
  std::span<const DlgItem> items;
};
