// The four dialog templates as laid out on this system's fonts: every
// control where its template puts it, every text whole within its control
// (the dialog font falls back to another face than the one the templates
// were drawn for), and no control over another.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include "dialog_driver.h"
#include "zorpa_cf/cf_dialog.h"
#include "zorpa_cf/cf_resources.h"

namespace {

using dlgtest::ModalScript;

struct LayoutCase {
  const char* name;
  const DlgTemplate* tpl;
};
using dlgtest::PrintTo;

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// The controls of a laid-out dialog in template order.
std::vector<QWidget*> Controls(QWidget* d) {
  std::vector<QWidget*> all;
  for (QObject* o : d->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w != nullptr && !w->isWindow()) all.push_back(w);
  }
  return all;
}

TEST_P(Layout, TextsFitTheirControls) {
  dlgtest::App();
  const DlgTemplate& tpl = *GetParam().tpl;
  CfDialog dialog(tpl, nullptr);
  ModalScript script;
  script.OnDialog(tpl.caption, [&](QWidget* d) {
    const std::vector<QWidget*> controls = Controls(d);
    ASSERT_EQ(controls.size(), tpl.items.size());
    const QRect client = d->rect();
    for (size_t i = 0; i < controls.size(); ++i) {
      const DlgItem& item = tpl.items[i];
      QWidget* w = controls[i];
      const QRect want = dialog.MapDialogRect(item.x, item.y, item.cx, item.cy);
      SCOPED_TRACE(item.text[0] != '\0' ? item.text : "control " + std::to_string(item.id));
      EXPECT_EQ(w->geometry().topLeft(), want.topLeft());
      EXPECT_EQ(w->width(), want.width());
      EXPECT_TRUE(client.contains(w->geometry())) << "outside the dialog";
      if (auto* label = qobject_cast<QLabel*>(w)) {
        EXPECT_LE(label->sizeHint().width(), label->width()) << "text cut";
        EXPECT_LE(label->fontMetrics().height(), label->height()) << "text cut";
      } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        const int text = button->fontMetrics().horizontalAdvance(QString(item.text).remove('&'));
        EXPECT_LT(text, button->width()) << "text cut";
        EXPECT_LE(button->fontMetrics().height(), button->height()) << "text cut";
      } else if (qobject_cast<QLineEdit*>(w) != nullptr) {
        EXPECT_GE(w->height(), w->fontMetrics().height() + 4) << "text cut";
      }
      // Only a group box holds other controls.
      if (item.kind == CtlKind::kGroupBox) continue;
      for (size_t j = i + 1; j < controls.size(); ++j) {
        if (tpl.items[j].kind == CtlKind::kGroupBox) continue;
        EXPECT_FALSE(w->geometry().intersects(controls[j]->geometry()))
            << "over " << (tpl.items[j].text[0] != '\0' ? tpl.items[j].text : "a field");
      }
    }
    dlgtest::Click(d, kIdCancel);
  });
  script.Run([&] { dialog.DoModal(); });
  EXPECT_EQ(script.failure(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Templates, Layout,
    ::testing::Values(LayoutCase{"Device", &kDeviceTemplate},
                      LayoutCase{"AnalogChannel", &kAnalogChannelTemplate},
                      LayoutCase{"DigitalChannel", &kDigitalChannelTemplate},
                      LayoutCase{"SendCommand", &kSendCommandTemplate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DialogUnits, FollowTheDialogFont) {
  dlgtest::App();
  CfDialog dialog(kDeviceTemplate, nullptr);
  const QFontMetrics fm(dialog.font());
  EXPECT_EQ(dialog.BaseUnitY(), fm.height());
  const int letters = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(dialog.BaseUnitX(), (letters / 26 + 1) / 2);
  // Four horizontal units are one average character, eight vertical ones a line.
  EXPECT_EQ(dialog.MapDialogRect(0, 0, 4, 8).size(), QSize(dialog.BaseUnitX(), dialog.BaseUnitY()));
  // The system's sans face stands in for the templates' font.
  EXPECT_EQ(dialog.font().pointSize(), 8);
  EXPECT_FALSE(QFontInfo(dialog.font()).family().isEmpty());
}

}  // namespace
