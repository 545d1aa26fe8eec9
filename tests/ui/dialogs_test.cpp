// The message window, the password prompt, About, licences, the explanation
// box and the debug window as real windows on an X server.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

#include "webcam/ui/debug_dialog.h"
#include "webcam/ui/dialogs.h"
#include "webcam/ui/message_window.h"
#include "webcam/ui/theme.h"

namespace {

using ui::QCWMessageWindow;

// Records any attempt to open a URL outside the program.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Routes desktop URL opening for these schemes to the Open slot, so a test can check that
    // nothing tried to open a link outside the program.
    UrlCatcher() {
        for (const char* scheme : {"http", "https", "file", "mailto"})
            QDesktopServices::setUrlHandler(scheme, this, "Open");
    }
    // The handlers are removed on destruction, so later tests get default URL handling again.
    ~UrlCatcher() override {
        for (const char* scheme : {"http", "https", "file", "mailto"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    // URLs handed to QDesktopServices::openUrl since construction, in order.
    QList<QUrl> opened;
public slots:
    void Open(const QUrl& url) { opened.append(url); }
};

// Every path must load from the compiled resources and carry an alpha channel; a missing file
// gives a null pixmap.
TEST(ResourcesTest, EveryNamedPictureAndPageIsPresent) {
    for (const char* path :
         {":/images/statusBatteryLowWhite.png", ":/images/statusBatteryMidWhite.png",
          ":/images/statusBatteryFullWhite.png", ":/images/lock_icon.png", ":/images/checkmark.png",
          ":/images/icon-light.png", ":/images/icon-dark.png", ":/images/icon-macos.png",
          ":/images/orvo cam - windows.png", ":/res/res/message_icons/modal-icon-success.png",
          ":/res/res/message_icons/modal-icon-warning.png",
          ":/res/res/message_icons/modal-icon-error.png",
          ":/res/res/message_icons/modal-icon-info.png"}) {
        const QPixmap p(QString::fromUtf8(path));
        EXPECT_FALSE(p.isNull()) << path;
        EXPECT_TRUE(p.hasAlphaChannel()) << path;
    }
}

// SystemUsesLightTheme judges by the palette's window colour: a near-white window gives 1 and a
// dark grey one gives 0. The original palette is put back at the end because the application
// palette is shared with every later test.
TEST(ThemeTest, LightPaletteSelectsTheLightIcon) {
    const QPalette saved = QGuiApplication::palette();
    QPalette light = saved;
    light.setColor(QPalette::Window, QColor(0xf0, 0xf0, 0xf0));
    QGuiApplication::setPalette(light);
    EXPECT_EQ(ui::SystemUsesLightTheme(), 1u);
    QPalette dark = saved;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x33));
    QGuiApplication::setPalette(dark);
    EXPECT_EQ(ui::SystemUsesLightTheme(), 0u);
    QGuiApplication::setPalette(saved);
}

// Each label sits between NO and OK, so lookup by label and the mapping to a state are checked
// with neighbours present. RETRY and RECOVER FIRMWARE share state 6. A click records the state and
// label, emits onUserAction once, and accepts and hides the window.
TEST(MessageWindowTest, EachLabelStandsForItsChoice) {
    const struct {
        const char* label;
        int state;
    } cases[] = {
        {"OK", 1},    {"CANCEL", 2},           {"YES", 3},    {"NO", 4},         {"ABORT", 5},
        {"RETRY", 6}, {"RECOVER FIRMWARE", 6}, {"IGNORE", 7}, {"ALWAYSNEWER", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QCWMessageWindow w(nullptr, "Heading", "Message", {"NO", c.label, "OK"});
        QSignalSpy action(&w, &QCWMessageWindow::onUserAction);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        QPushButton* b = w.button(c.label);
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(w.userState(), c.state);
        EXPECT_EQ(w.clickedText(), c.label);
        ASSERT_EQ(action.size(), 1);
        EXPECT_EQ(action.first().at(0).toInt(), c.state);
        EXPECT_EQ(w.result(), QDialog::Accepted);
        EXPECT_FALSE(w.isVisible());
    }
    EXPECT_EQ(QCWMessageWindow::StateForLabel("Ok"), 0);  // labels are exact
}

// The QCWMessageWindow_UserState property decides a button's state. The custom button gets 42, and
// an outside button labelled OK, which by label alone would be 1, returns 17. exec runs a modal
// loop, so each click is queued with a zero timer to run inside it, and exec returns the clicked
// state.
TEST(MessageWindowTest, PropertyButtonAndExecReturnTheChoice) {
    QCWMessageWindow w(nullptr, "Heading", "Message", {"CANCEL"});
    QPushButton* custom = w.addCustomButton("Send anyway", 42);
    EXPECT_EQ(custom->property("QCWMessageWindow_UserState").toInt(), 42);
    // A button made elsewhere with the property is wired by it, not its label.
    auto* outside = new QPushButton("OK");
    outside->setProperty("QCWMessageWindow_UserState", 17);
    w.addButton(outside);

    QTimer::singleShot(0, &w, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(custom, Qt::LeftButton);
    });
    EXPECT_EQ(w.exec(), 42);
    EXPECT_EQ(w.clickedText(), "Send anyway");

    QTimer::singleShot(0, &w, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(outside, Qt::LeftButton);
    });
    EXPECT_EQ(w.exec(), 17);
}

// A link in the message counts as choice 9 and keeps its URL in activatedLink. Processing events
// after the signal gives any queued open request the chance to reach the catcher, which must stay
// empty.
TEST(MessageWindowTest, ALinkIsAChoiceAndOpensNothing) {
    UrlCatcher catcher;
    QCWMessageWindow w(nullptr, "Heading", "See <a href=\"https://example.com/x\">details</a>",
                       {"OK"});
    QSignalSpy action(&w, &QCWMessageWindow::onUserAction);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_FALSE(w.messageLabel()->openExternalLinks());
    emit w.messageLabel()->linkActivated("https://example.com/x");
    EXPECT_EQ(w.userState(), 9);
    EXPECT_EQ(w.activatedLink(), "https://example.com/x");
    ASSERT_EQ(action.size(), 1);
    EXPECT_EQ(action.first().at(0).toInt(), 9);
    QCoreApplication::processEvents();
    EXPECT_TRUE(catcher.opened.isEmpty());
}

// Every button is 30 px high, no narrower than 80 px, and no wider than the larger of 80 and its
// text advance plus 20, so OK comes out at exactly 80. Buttons take no focus, the last constructor
// argument makes OK the default, a window with no parent stays on top, and kError colours the
// heading.
TEST(MessageWindowTest, ButtonsSizesFocusAndWindowFlags) {
    const QString long_label = "RECOVER FIRMWARE AND RESTART THE CAMERA";
    QCWMessageWindow w(nullptr, "Heading", "Message", {"OK", long_label}, QCWMessageWindow::kError,
                       Qt::WindowFlags(), QSize(), "OK");
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (QPushButton* b : w.buttons()) {
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_EQ(b->height(), 30);
        EXPECT_GE(b->width(), 80);
        EXPECT_LE(b->width(),
                  std::max(80, QFontMetrics(b->font()).horizontalAdvance(b->text()) + 20));
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    }
    EXPECT_TRUE(w.button("OK")->isDefault());
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w.headingLabel()->styleSheet(), "QLabel{ color: #cf202e; }");

    // With a parent the window is not kept on top and a given size is applied as is; QSize(-1, -1)
    // leaves no minimum size.
    QWidget parent;
    QCWMessageWindow child(&parent, "Heading", "Message", {"OK"}, QCWMessageWindow::kInfo,
                           Qt::WindowFlags(), QSize(500, 220));
    EXPECT_FALSE(child.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(child.size(), QSize(500, 220));
    QCWMessageWindow unsized(&parent, "Heading", "Message", {"OK"}, QCWMessageWindow::kInfo,
                             Qt::WindowFlags(), QSize(-1, -1));
    EXPECT_EQ(unsized.minimumSize(), QSize(0, 0));
}

// setCheckBox starts the box checked and setRadioButtons adds two choices with the first one
// checked. The clicks land at x = 6, on the indicator. setMessage with Qt::PlainText stores the
// text unchanged, so the tags show literally.
TEST(MessageWindowTest, OptionsAndMessageReplacement) {
    QCWMessageWindow w(nullptr, "Heading", "<b>first</b>", {"OK"});
    w.setCheckBox("Remember", true);
    w.setRadioButtons();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_TRUE(w.checkBoxState());
    EXPECT_TRUE(w.firstRadioChecked());
    const auto radios = w.findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 2);
    EXPECT_EQ(radios[0]->text(), "Transcoded");
    EXPECT_EQ(radios[1]->text(), "Original files");
    QTest::mouseClick(radios[1], Qt::LeftButton, Qt::NoModifier,
                      QPoint(6, radios[1]->height() / 2));
    EXPECT_FALSE(w.firstRadioChecked());
    QTest::mouseClick(w.findChild<QCheckBox*>(), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    EXPECT_FALSE(w.checkBoxState());

    w.setMessage("<b>second</b>", Qt::PlainText);
    EXPECT_EQ(w.message(), "<b>second</b>");
    EXPECT_EQ(w.messageLabel()->textFormat(), Qt::PlainText);
}

// The dialog is fixed at 400 x 131 and masks input. The keys are typed from a zero timer once
// exec's loop has made the window active. A non-ASCII character with no key code is sent as event
// text to check that it is kept, and Return accepts.
TEST(PasswordDialogTest, TypedTextIsMaskedAndReadBack) {
    ui::QSetPasswordDialog d("Living room");
    EXPECT_EQ(d.size(), QSize(400, 131));
    EXPECT_EQ(d.windowTitle(), "Living room");
    EXPECT_EQ(d.lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
    QTimer::singleShot(0, &d, [&] {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        // Keys go to whatever has the focus: the line edit.
        QTest::keyClicks(QApplication::focusWidget(), "s3cret pass");
        QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), Qt::Key_unknown,
                            QString::fromUtf8("\u00e4"), Qt::NoModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(d.exec(), QDialog::Accepted);
    EXPECT_EQ(d.password(), QString::fromUtf8("s3cret pass\u00e4"));

    // Without a title the platform may show the application name instead, so either result is
    // accepted; Cancel rejects.
    ui::QSetPasswordDialog untitled;
    EXPECT_TRUE(untitled.windowTitle().isEmpty() ||
                untitled.windowTitle() == QCoreApplication::applicationName());
    QTimer::singleShot(0, &untitled, [&] {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&untitled));
        QTest::mouseClick(untitled.cancelButton(), Qt::LeftButton);
    });
    EXPECT_EQ(untitled.exec(), QDialog::Rejected);
}

// About shows the version text it is given. The licences window loads its page from the resources,
// and the text must name each listed library and licence. Its close button and the explanation
// box's button both accept, and unlike the message window, the box's link opens externally.
TEST(SmallDialogsTest, AboutLicencesAndExplanation) {
    ui::AboutDialog about;
    about.setVersionText("Version 0.8.2");
    EXPECT_EQ(about.windowTitle(), "Orvo Wireless Webcam (Beta)");
    EXPECT_EQ(about.versionText(), "Version 0.8.2");
    bool has_name = false;
    for (QLabel* l : about.findChildren<QLabel*>())
        has_name |= l->text() == "Orvo Wireless Webcam";
    EXPECT_TRUE(has_name);

    ui::QVirtualCamLicenseWnd licences;
    EXPECT_EQ(licences.windowTitle(), "Open Source Licenses");
    EXPECT_EQ(licences.browser()->source(), QUrl("qrc:/FWOpenSourceLicenses.html"));
    const QString text = licences.browser()->toPlainText();
    for (const char* library :
         {"Qt 6", "FFmpeg", "RapidJSON", "QuaZip", "Avahi", "libmfx", "libsecret", "OpenSSL",
          "zlib", "Apache License", "GNU Lesser General Public License", "MIT License"})
        EXPECT_TRUE(text.contains(library)) << library;
    licences.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&licences));
    QTest::mouseClick(licences.closeButton(), Qt::LeftButton);
    EXPECT_EQ(licences.result(), QDialog::Accepted);

    ui::QImageBox box("Your camera is a webcam now.");
    EXPECT_EQ(box.windowTitle(), "Orvo Wireless Webcam (Beta)");
    EXPECT_EQ(box.textLabel()->text(), "Your camera is a webcam now.");
    EXPECT_TRUE(box.linkLabel()->text().contains("Learn more"));
    EXPECT_TRUE(box.linkLabel()->openExternalLinks());
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QTest::mouseClick(box.button(), Qt::LeftButton);
    EXPECT_EQ(box.result(), QDialog::Accepted);
}

// Each test starts with the dialog shown, on its fourth tab (Settings, index 3), and active, so
// key clicks reach it.
class DebugDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        d_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d_));
        d_.tabs()->setCurrentIndex(3);
        d_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d_));
    }
    // Types into the interval edit as a user would: select all, then keys.
    void TypeInterval(const QString& text) {
        // Ctrl+A and Backspace empty the edit first, so each call replaces the value; any
        // keystroke that changes the text can emit.
        d_.intervalEdit()->setFocus();
        QTest::keyClick(d_.intervalEdit(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(d_.intervalEdit(), Qt::Key_Backspace);
        if (!text.isEmpty())
            QTest::keyClicks(d_.intervalEdit(), text);
    }
    ui::DebugDialog d_{true, false};
};

TEST_F(DebugDialogTest, TabsAndInitialState) {
    EXPECT_EQ(d_.windowTitle(), "Debug");
    EXPECT_TRUE(d_.windowFlags() & Qt::WindowStaysOnTopHint);
    ASSERT_EQ(d_.tabs()->count(), 4);
    const char* names[] = {"Sync", "Audio", "Video", "Settings"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d_.tabs()->tabText(i), names[i]);
    EXPECT_TRUE(d_.forceFullHdBox()->isChecked());
    EXPECT_FALSE(d_.corvinBox()->isChecked());
    EXPECT_EQ(d_.syncLabel()->font().family(), "PT Mono");
}

// The edit takes minutes and the signal carries milliseconds: 1440 min x 60,000 = 86,400,000 ms,
// one day.
TEST_F(DebugDialogTest, IntervalInMinutesIsEmittedInMilliseconds) {
    QSignalSpy spy(&d_, &ui::DebugDialog::setUpdateInterval);
    TypeInterval("1440");
    ASSERT_FALSE(spy.isEmpty());
    EXPECT_EQ(spy.last().at(0).toInt(), 86400000);

    spy.clear();
    // An empty edit and 0 are not valid intervals, so neither emits.
    TypeInterval("");
    TypeInterval("0");
    EXPECT_TRUE(spy.isEmpty());
    // The validator refuses a value above one day.
    TypeInterval("9999");
    for (const QList<QVariant>& call : spy)
        EXPECT_LE(call.at(0).toInt(), 86400000);

    spy.clear();
    // Backspace leaves the edit empty without emitting, so typing 1 gives a single emission: 1 min
    // = 60,000 ms.
    TypeInterval("1");
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.first().at(0).toInt(), 60000);

    // Showing a value from the program emits nothing.
    spy.clear();
    // 3,600,000 ms / 60,000 = 60 minutes, shown without a signal.
    d_.SetUpdateInterval(3600000);
    EXPECT_EQ(d_.intervalEdit()->text(), "60");
    EXPECT_TRUE(spy.isEmpty());
}

// The Full HD box starts checked and the other box unchecked, so one click each emits false and
// true; the reset button emits once.
TEST_F(DebugDialogTest, SwitchesEmitTheirNewState) {
    QSignalSpy force(&d_, &ui::DebugDialog::setForce1080);
    QSignalSpy corvin(&d_, &ui::DebugDialog::enableCorvinSupport);
    QSignalSpy reset(&d_, &ui::DebugDialog::resetStatistics);
    QTest::mouseClick(d_.forceFullHdBox(), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    QTest::mouseClick(d_.corvinBox(), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    QTest::mouseClick(d_.resetButton(), Qt::LeftButton);
    ASSERT_EQ(force.size(), 1);
    EXPECT_FALSE(force.first().at(0).toBool());
    ASSERT_EQ(corvin.size(), 1);
    EXPECT_TRUE(corvin.first().at(0).toBool());
    EXPECT_EQ(reset.size(), 1);
}

// While paused, incoming statistics are dropped, not queued, so after unpausing the labels keep
// the last shown text until the next update.
TEST_F(DebugDialogTest, PausedFreezesTheStatistics) {
    d_.OnSyncStatistics("sync 1");
    d_.OnAudioStatistics("audio 1");
    d_.OnVideoStatistics("video 1");
    QTest::mouseClick(d_.pausedBox(), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    ASSERT_TRUE(d_.pausedBox()->isChecked());
    d_.OnSyncStatistics("sync 2");
    d_.OnAudioStatistics("audio 2");
    d_.OnVideoStatistics("video 2");
    EXPECT_EQ(d_.syncLabel()->text(), "sync 1");
    EXPECT_EQ(d_.audioLabel()->text(), "audio 1");
    EXPECT_EQ(d_.videoLabel()->text(), "video 1");
    QTest::mouseClick(d_.pausedBox(), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    // Nothing replays: the labels change with the next update.
    EXPECT_EQ(d_.syncLabel()->text(), "sync 1");
    d_.OnSyncStatistics("sync 3");
    d_.OnAudioStatistics("audio 3");
    d_.OnVideoStatistics("video 3");
    EXPECT_EQ(d_.syncLabel()->text(), "sync 3");
    EXPECT_EQ(d_.audioLabel()->text(), "audio 3");
    EXPECT_EQ(d_.videoLabel()->text(), "video 3");
}

}  // namespace

#include "dialogs_test.moc"
