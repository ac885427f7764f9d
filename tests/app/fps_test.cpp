// The frame-rate dialog: presets, the edit's number and its limits, and the two check boxes. The
// dialog and the preset list are answered through the kit's answer seam.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QLocale>

#include <functional>
#include <initializer_list>
#include <string>

#include "app/common.h"
#include "app/w_tavelo_input_fps.h"
#include "kit/kit_answers.h"

namespace tavelo {
namespace {

// Answers the form with fill (run on the shown form) and result; answers a pop-up list with
// popupChoice and records its captions.
class FpsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only the frame-rate form is answered; any other form makes the provider return false. The
    // edit's text and selection are recorded before fill runs, so shownText and shownSelection
    // hold what the dialog opened with, not what a test typed into it.
    SetKitAnswerProvider([this](const KitAsk& ask, KitAnswer& answer) {
      if (ask.Kind == KitAskKind::Form) {
        auto* form = dynamic_cast<TfrmFPS*>(ask.Form);
        if (form == nullptr) return false;
        shownText = form->edFrameRate->text().toStdString();
        shownSelection = form->edFrameRate->selectedText().toStdString();
        if (fill) fill(*form);
        answer.Result = result;
        return true;
      }
      // A pop-up list keeps its captions in popupItems and gets popupChoice as its answer,
      // whatever the captions are.
      if (ask.Kind == KitAskKind::Popup) {
        popupItems = ask.Buttons;
        answer.Result = popupChoice;
        return true;
      }
      return false;
    });
  }
  // The provider captures this fixture, so it is removed before the fixture goes away.
  void TearDown() override { SetKitAnswerProvider(nullptr); }

  // Each typed text through OK from a starting rate of 23.5, under the locale given.
  struct TypedCase {
    const char* typed;
    double expected;
  };
  // Every case starts from 23.5, so text that reads as no number shows up as 23.5 left unchanged.
  // before holds the default locale in force on entry and is put back after the cases.
  void ExpectTypedRates(const QLocale& locale, std::initializer_list<TypedCase> cases) {
    const QLocale before;
    QLocale::setDefault(locale);
    for (const TypedCase& c : cases) {
      // fill captures c by reference; that holds because the dialog runs and returns within this
      // iteration.
      fill = [&](TfrmFPS& f) { f.edFrameRate->setText(c.typed); };
      double rate = 23.5;
      bool setAsDefault = false, show = true;
      EXPECT_TRUE(DlgEditFrameRate(rate, setAsDefault, show)) << c.typed;
      EXPECT_DOUBLE_EQ(rate, c.expected) << c.typed;
    }
    QLocale::setDefault(before);
  }

  std::function<void(TfrmFPS&)> fill;
  // Accepted answers the form as OK unless a test sets Rejected.
  int result = QDialog::Accepted;
  // The largest int is the answer a dismissed list gives here, so a list is dismissed unless a
  // test picks a row.
  int popupChoice = 2147483647;
  std::vector<std::string> popupItems;
  std::string shownText, shownSelection;
};

TEST_F(FpsTest, PresetsInTheirOrder) {
  const auto& p = FrameRatePresets();
  ASSERT_EQ(p.size(), 11u);
  EXPECT_STREQ(p[0].Caption, " 1.00  fps");
  EXPECT_STREQ(p[2].Caption, "15.00  fps  (AVI standard)");
  EXPECT_STREQ(p[3].Caption, "23.98  fps  (NTSC film)");
  EXPECT_STREQ(p[10].Caption, "60.00  fps  (NTSC)");
  EXPECT_DOUBLE_EQ(p[3].Rate, 24000.0 / 1001.0);
  EXPECT_DOUBLE_EQ(p[6].Rate, 30000.0 / 1001.0);
  EXPECT_DOUBLE_EQ(p[9].Rate, 60000.0 / 1001.0);
}

TEST_F(FpsTest, PickingTheNtscPresetFillsTheEdit) {
  // Index 6 picks the seventh caption. The rate comes back through the edit's text, so it equals
  // the written 29.97002997 and not the exact 30000/1001.
  popupChoice = 6;
  fill = [](TfrmFPS& f) { f.btnPickFrameRateClick(); };
  double rate = 25;
  bool setAsDefault = false, show = true;
  ASSERT_TRUE(DlgEditFrameRate(rate, setAsDefault, show));
  ASSERT_EQ(popupItems.size(), 11u);
  EXPECT_EQ(popupItems[6], "29.97  fps  (NTSC)");
  EXPECT_DOUBLE_EQ(rate, 29.97002997);
}

TEST_F(FpsTest, PickListDismissedLeavesTheEdit) {
  // A form built directly, without the dialog: only the pop-up list goes through the provider.
  TfrmFPS form;
  form.edFrameRate->setText("12.5");
  popupChoice = 2147483647;
  form.btnPickFrameRateClick();
  EXPECT_EQ(form.edFrameRate->text().toStdString(), "12.5");
  popupChoice = 6;
  form.btnPickFrameRateClick();
  EXPECT_EQ(form.edFrameRate->text().toStdString(), "29.97002997");
  EXPECT_EQ(form.edFrameRate->selectedText().toStdString(), "29.9700299");
}

TEST_F(FpsTest, TypedRatesAreLimited) {
  // Under the C locale the range is 0.01 to 100: 250 becomes 100, while 0 and -5 become 0.01.
  // Empty and unreadable text keep 23.5, a trailing fps is ignored, and 12,5 fps does not read as
  // 12.5 but ends at the upper limit.
  ExpectTypedRates(QLocale::c(),
                   {{"250", 100.0}, {"0", 0.01}, {"", 23.5}, {"abc", 23.5}, {"12,5 fps", 100.0}, {"-5", 0.01},
                    {"7.5 fps", 7.5}});
}

// Under a locale that writes a decimal comma (LANG=de_DE.UTF-8) the comma typed is the decimal
// separator; the point the dialog writes still reads as one.
TEST_F(FpsTest, TheLocalesDecimalCommaIsRead) {
  // 29.97 still reads with a point, 250,5 is held to 100, and 1,2,3 reads as no number and keeps
  // 23.5.
  ExpectTypedRates(QLocale(QLocale::German, QLocale::Germany),
                   {{"12,5", 12.5}, {"12,5 fps", 12.5}, {"29.97", 29.97}, {"250,5", 100.0}, {"1,2,3", 23.5}});
}

TEST_F(FpsTest, StartingRateAndFlagsShownAndReadBack) {
  // The boxes open with the flags passed in (false and true) and are flipped, so both are seen
  // read back on OK.
  fill = [](TfrmFPS& f) {
    EXPECT_FALSE(f.chkSetAsDefault->isChecked());
    EXPECT_TRUE(f.chkShowThisDialog->isChecked());
    f.chkSetAsDefault->setChecked(true);
    f.chkShowThisDialog->setChecked(false);
  };
  // 1234/100 is shown as 12.34, and the whole text starts selected.
  double rate = 1234.0 / 100.0;
  bool setAsDefault = false, show = true;
  ASSERT_TRUE(DlgEditFrameRate(rate, setAsDefault, show));
  EXPECT_EQ(shownText, "12.34");
  EXPECT_EQ(shownSelection, "12.34");
  EXPECT_TRUE(setAsDefault);
  EXPECT_FALSE(show);
}

TEST_F(FpsTest, CancelChangesNothing) {
  // The controls are changed, yet on Rejected the rate and both flags keep their values and the
  // call returns false.
  result = QDialog::Rejected;
  fill = [](TfrmFPS& f) {
    f.edFrameRate->setText("50");
    f.chkSetAsDefault->setChecked(true);
    f.chkShowThisDialog->setChecked(false);
  };
  double rate = 25;
  bool setAsDefault = false, show = true;
  EXPECT_FALSE(DlgEditFrameRate(rate, setAsDefault, show));
  EXPECT_EQ(rate, 25);
  EXPECT_FALSE(setAsDefault);
  EXPECT_TRUE(show);
}

// VListMenu passes the list's answer through unchanged, including the dismissed value.
TEST_F(FpsTest, VListMenuReturnsTheRowOrNothing) {
  popupChoice = 1;
  EXPECT_EQ(VListMenu({"a", "b", "c"}), 1);
  EXPECT_EQ(popupItems, (std::vector<std::string>{"a", "b", "c"}));
  popupChoice = 2147483647;
  EXPECT_EQ(VListMenu({"a"}), 2147483647);
}

}  // namespace
}  // namespace tavelo
