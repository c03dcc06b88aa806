#include "zorpa_sc/scanner_state.h"

#include <chrono>

#include "database/syserr.h"

ScannerState scan_state;
KindBinding scan_bindings[kScanKinds];
ChangedMarks scan_changed = {};
StatusRotation scan_rotation = {0, 0};

namespace {

constexpr int64_t kRotationSeconds = 10;

bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }

}  // namespace

void scan_RotateStatusAt(const StatusMessageList* list, StatusRotation* rotation,
                         int64_t now_seconds) {
  if (list == nullptr || list->texts == nullptr || list->count <= 0 || rotation == nullptr) return;
  if (now_seconds < rotation->last_seconds + kRotationSeconds) return;
  // An index from outside the list starts again from its end.
  const int shown =
      rotation->index >= 0 && rotation->index < list->count ? rotation->index : list->count - 1;
  int next = shown;
  do {
    next = next + 1 < list->count ? next + 1 : 0;
  } while (is_empty(list->texts[next]) && next != shown);
  rotation->index = next;
  // A list of empty texts has nothing to show; an empty text would clear
  // the device's message instead.
  if (!is_empty(list->texts[next])) syserr_ReportText(list->texts[next]);
  rotation->last_seconds = now_seconds;
}

void scan_RotateStatus(const StatusMessageList* list) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  scan_RotateStatusAt(list, &scan_rotation,
                      std::chrono::duration_cast<std::chrono::seconds>(now).count());
}
