// The updater's two windows as real widgets (offscreen).

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "webcam/update/update_dialog.h"
#include "webcam/update/waiting_dialog.h"

namespace {

// Each case pairs a button label with the choice number that clicking it should report; a label
// the dialog does not know gives 0.
TEST(UpdateDialogTest, EachLabelStandsForItsChoice) {
    const struct {
        const char* label;
        int choice;
    } kCases[] = {{"OK", 1},
                  {"Install Update", 1},
                  {"CANCEL", 2},
                  {"Skip This Version", 2},
                  {"YES", 3},
                  {"NO", 4},
                  {"Remind Me Later", 4},
                  {"ABORT", 5},
                  {"RETRY", 6},
                  {"RECOVER FIRUDARE", 6},
                  {"IGNORE", 7},
                  {"ALWAYSNEWER", 8},
                  {"Something else", 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // Every dialog also carries a "NO" button, so the button under test always sits among
        // several.
        QUpdateDialog d(nullptr, "t", "h", "m", {QString::fromLatin1(c.label), "NO"});
        QSignalSpy action(&d, &QUpdateDialog::onUserAction);
        d.show();
        QTest::mouseClick(d.button(QString::fromLatin1(c.label)), Qt::LeftButton);
        // A click sets the choice and the clicked label, accepts the dialog, and emits
        // onUserAction once with the same choice.
        EXPECT_EQ(d.userState(), c.choice);
        EXPECT_EQ(d.clickedText(), QString::fromLatin1(c.label));
        EXPECT_EQ(d.result(), QDialog::Accepted);
        ASSERT_EQ(action.size(), 1);
        EXPECT_EQ(action[0][0].toInt(), c.choice);
    }
}

TEST(UpdateDialogTest, PropertyLinkAndCloseChoices) {
    QUpdateDialog d(nullptr, "t", "h", "see <a href=\"https://x/notes\">notes</a>",
                    {"Later please", "OK"});
    // A number stored in the button's property takes over from the label mapping: "Later please"
    // reports 42.
    d.button("Later please")->setProperty(QUpdateDialog::kUserStateProperty, 42);
    d.show();
    QTest::mouseClick(d.button("Later please"), Qt::LeftButton);
    EXPECT_EQ(d.userState(), 42);
    EXPECT_EQ(d.clickedText(), "Later please");

    QUpdateDialog link(nullptr, "t", "h", "see <a href=\"https://x/notes\">notes</a>", {"OK"});
    link.show();
    // Emitting linkActivated on the last QLabel child stands in for a click on the link. The
    // dialog is accepted with kLinkChoice and the URL as the clicked text.
    emit link.findChildren<QLabel*>().last()->linkActivated("https://x/notes");
    EXPECT_EQ(link.userState(), QUpdateDialog::kLinkChoice);
    EXPECT_EQ(link.clickedText(), "https://x/notes");
    EXPECT_EQ(link.result(), QDialog::Accepted);

    QUpdateDialog closed(nullptr, "t", "h", "m", {"OK"});
    closed.show();
    // Closing without any button rejects the dialog and leaves the choice at 0.
    closed.close();
    EXPECT_EQ(closed.result(), QDialog::Rejected);
    EXPECT_EQ(closed.userState(), 0);
}

TEST(UpdateDialogTest, ButtonsAreThirtyHighAndBoundedInWidth) {
    // The trailing arguments give an info icon and name "OK" as the default button.
    QUpdateDialog d(nullptr, "t", "h", "m", {"OK", "Skip This Version"}, QUpdateDialog::kIconInfo,
                    "OK");
    d.show();
    for (QPushButton* b : d.buttons()) {
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_EQ(b->height(), 30);
        EXPECT_GE(b->width(), 80);
        // A button is at least 80 px wide and at most its text advance plus 20, or 80 if that is
        // larger; a short "OK" comes out at exactly 80.
        EXPECT_LE(b->width(), std::max(80, b->fontMetrics().horizontalAdvance(b->text()) + 20));
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    }
    EXPECT_TRUE(d.button("OK")->isDefault());
    EXPECT_FALSE(d.button("Skip This Version")->isDefault());
}

TEST(WaitingDialogTest, ShowsThePercentageAndReportsClosing) {
    QWaitingDialog w(nullptr, "Updating Orvo Wireless Webcam", "Downloading update...");
    EXPECT_EQ(w.button()->text(), "CANCEL");
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    w.show();
    // 50 of 200 bytes is shown as 25.
    w.setProgress(50, 200);
    EXPECT_EQ(w.progressBar()->value(), 25);
    // The bar text carries two trailing spaces after the percent sign.
    EXPECT_EQ(w.progressBar()->text(), "25%  ");
    w.setProgress(300, 200);  // more than announced: capped
    EXPECT_EQ(w.progressBar()->value(), 100);

    QSignalSpy closed(&w, &QWaitingDialog::closed);
    // Escape and close() both report closing, so the count reaches 2 after the second one.
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_EQ(closed.size(), 1);
    w.show();
    w.close();
    EXPECT_EQ(closed.size(), 2);
}

}  // namespace
