// The tray panel as a real window on an X server (tests/rig/x11-rig.sh):
// rows, icons, the tick column, the Ctrl-only entry, clicks, hostile camera
// names, and the tray icon docking in a real tray and opening the panel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>

#include "tests/support/log_capture.h"
#include "webcam/ui/icon_sets.h"
#include "webcam/ui/main_menu.h"
#include "webcam/ui/menu_item.h"

namespace {

using ui::QMainMenu;

// A panel that never sees Ctrl unless a test asks for it.
std::unique_ptr<QMainMenu> MakePanel(Qt::KeyboardModifiers mods = Qt::NoModifier) {
    auto menu = std::make_unique<QMainMenu>();
    // The panel asks this callback for the held modifiers; capturing mods by value pins the answer
    // for the panel's whole life, so a test decides whether Ctrl counts as held without touching
    // the X server's real keyboard state.
    menu->setModifierSource([mods] { return mods; });
    return menu;
}

// Tests start with the real pointer in the far corner, off every panel, so
// that no row is hovered by accident.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override { QCursor::setPos(QPoint(0, 0)); }
};

// A null left-hand pixmap never matches, so a label that shows no picture fails the check.
// Otherwise both sides are turned into QImages and their pixel contents are compared.
bool SamePixmap(const QPixmap& a, const QPixmap& b) {
    return !a.isNull() && a.toImage() == b.toImage();
}

TEST_F(PanelTest, BatteryIconFollowsTheThresholds) {
    struct Case {
        int percent;
        ui::IconIndex icon;
    };
    // 40 and below low, 41..75 mid, 76 and up full; out-of-range values clamp.
    const Case cases[] = {{-20, ui::kIconBatteryLow},  {0, ui::kIconBatteryLow},
                          {40, ui::kIconBatteryLow},   {41, ui::kIconBatteryMid},
                          {75, ui::kIconBatteryMid},   {76, ui::kIconBatteryFull},
                          {100, ui::kIconBatteryFull}, {250, ui::kIconBatteryFull}};
    // One panel serves every case, and the same id "cam" is added again each time. The checks
    // below rely on the row found under that id showing the latest percent.
    auto menu = MakePanel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        // This first checks the plain percent-to-icon mapping. The row checks then confirm that
        // the label text is not clamped: -20 is shown as "-20%" while its icon is still the low
        // battery picture.
        EXPECT_EQ(ui::BatteryIcon(c.percent), c.icon);
        menu->AddCamera("cam", "Camera", "Ready", c.percent, false, false);
        ui::OrvoItem* row = menu->cameraItem("cam");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->batteryLabel()->text(), QString("%1%").arg(c.percent));
        // The row draws from the normal icon set because it is added neither greyed nor hovered.
        EXPECT_TRUE(
            SamePixmap(row->batteryIconLabel()->pixmap(), ui::Icon(ui::IconSet::kNormal, c.icon)));
    }
    // The three battery pictures really differ.
    EXPECT_FALSE(SamePixmap(ui::Icon(ui::IconSet::kNormal, ui::kIconBatteryLow),
                            ui::Icon(ui::IconSet::kNormal, ui::kIconBatteryMid)));
    // Without these two inequalities, an icon set whose three battery pictures were identical
    // would still pass every threshold case above.
    EXPECT_FALSE(SamePixmap(ui::Icon(ui::IconSet::kNormal, ui::kIconBatteryMid),
                            ui::Icon(ui::IconSet::kNormal, ui::kIconBatteryFull)));
}

TEST_F(PanelTest, IconSetFollowsGreyedAndHoveredState) {
    auto menu = MakePanel();
    // The row is added with the fifth argument true and the sixth false, which gives a lock label
    // showing the normal-set lock icon until the pointer arrives.
    menu->AddCamera("cam", "Camera", "Ready", 60, true, false);
    ui::OrvoItem* row = menu->cameraItem("cam");
    menu->show();
    // Pointer events only reach a window that is mapped and exposed, so the hover below depends on
    // this wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    EXPECT_TRUE(
        SamePixmap(row->lockLabel()->pixmap(), ui::Icon(ui::IconSet::kNormal, ui::kIconLock)));

    // Hover by moving the real pointer onto the row.
    QTest::mouseMove(row, row->rect().center());
    // The real pointer move travels through the X server and arrives asynchronously. That is why
    // the hovered state is polled for up to 3 s instead of being read straight after the move.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->hovered(); }, 3000));
    EXPECT_TRUE(
        SamePixmap(row->lockLabel()->pixmap(), ui::Icon(ui::IconSet::kHighlighted, ui::kIconLock)));
    // The highlight colour appears in the row's style sheet only while it is hovered. The greyed
    // case below checks that the colour is gone again.
    EXPECT_TRUE(row->styleSheet().contains("#3d60fc"));

    // Greyed wins over hovered.
    menu->UpdateCamera("cam", "Camera", "Busy", 60, true, true);
    // The pointer still rests on the row, yet after the update with the last argument true the
    // greyed set is chosen over the highlighted one.
    EXPECT_TRUE(
        SamePixmap(row->lockLabel()->pixmap(), ui::Icon(ui::IconSet::kGreyed, ui::kIconLock)));
    EXPECT_FALSE(row->styleSheet().contains("#3d60fc"));
    // The update also replaces the state text, from "Ready" to "Busy".
    EXPECT_EQ(row->stateText(), "Busy");
}

TEST_F(PanelTest, CtrlHeldShowsTheDebugEntry) {
    // A fresh panel is built on each pass because the modifier answer is fixed when MakePanel
    // creates it.
    for (const bool ctrl : {false, true}) {
        SCOPED_TRACE(ctrl);
        auto menu = MakePanel(ctrl ? Qt::ControlModifier : Qt::NoModifier);
        menu->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
        // The debug entry is visible exactly when Ctrl was reported while the panel was shown;
        // Exit is visible in both passes.
        EXPECT_EQ(menu->fixedItem("Debug window")->isVisible(), ctrl);
        EXPECT_TRUE(menu->fixedItem("Exit")->isVisible());
    }
}

TEST_F(PanelTest, SearchingLabelOnlyWithoutCameras) {
    auto menu = MakePanel();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    // With no cameras, the panel shows the searching text in place of rows.
    EXPECT_TRUE(menu->searchingLabel()->isVisible());
    EXPECT_EQ(menu->searchingLabel()->text(), "Looking for orvo cameras...");

    // "b" is added before "a" on purpose, so the ordering checks below cannot pass merely by
    // following insertion order.
    menu->AddCamera("b", "Second", "Ready", 50, false, false);
    menu->AddCamera("a", "First", "Ready", 50, false, false);
    // This lets pending layout work run, so the row positions compared below are current.
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu->searchingLabel()->isVisible());
    // CameraIds comes back sorted by id, here {"a", "b"}, whatever the order of adding.
    EXPECT_EQ(menu->CameraIds(), QStringList({"a", "b"}));
    // Rows are laid out in the order of their ids.
    EXPECT_LT(menu->cameraItem("a")->y(), menu->cameraItem("b")->y());

    // Removing or updating an id that was never added is ignored: no row appears and the count
    // stays 2.
    menu->RemoveCamera("unknown");
    menu->UpdateCamera("unknown", "x", "y", 1, false, false);
    EXPECT_EQ(menu->CameraIds().size(), 2);

    // With one camera left the searching label stays hidden. It only returns once the last camera
    // is removed.
    menu->RemoveCamera("a");
    EXPECT_FALSE(menu->searchingLabel()->isVisible());
    menu->RemoveCamera("b");
    EXPECT_TRUE(menu->CameraIds().isEmpty());
    EXPECT_TRUE(menu->searchingLabel()->isVisible());
}

TEST_F(PanelTest, TickColumnMarginFollowsAnyTickedCamera) {
    auto menu = MakePanel();
    menu->AddCamera("a", "First", "Ready", 50, false, false);
    menu->AddCamera("b", "Second", "Ready", 50, false, false);
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    // Every row shares one left margin: the panel-wide value, both camera rows and the fixed
    // entries alike.
    const auto margins = [&](int expected) {
        EXPECT_EQ(menu->tickColumnMargin(), expected);
        EXPECT_EQ(menu->cameraItem("a")->leftMargin(), expected);
        EXPECT_EQ(menu->cameraItem("b")->leftMargin(), expected);
        EXPECT_EQ(menu->fixedItem("Exit")->leftMargin(), expected);
        EXPECT_EQ(menu->fixedItem("About")->leftMargin(), expected);
    };
    // With nothing ticked the margin is 9; ticking any camera widens it to 24 to make room for the
    // tick column.
    margins(9);
    menu->SetTicked("b", true);
    margins(24);
    // The ticked row shows the tick, while the unticked row shows the empty icon, so its text
    // lines up with the ticked row.
    EXPECT_TRUE(SamePixmap(menu->cameraItem("b")->tickLabel()->pixmap(),
                           ui::Icon(ui::IconSet::kNormal, ui::kIconTick)));
    EXPECT_TRUE(SamePixmap(menu->cameraItem("a")->tickLabel()->pixmap(),
                           ui::Icon(ui::IconSet::kNormal, ui::kIconEmpty)));
    // A ticked row that is greyed shows no tick.
    menu->UpdateCamera("b", "Second", "Busy", 50, false, true);
    // Once row b is greyed it shows the greyed empty icon even though it is still ticked.
    EXPECT_TRUE(SamePixmap(menu->cameraItem("b")->tickLabel()->pixmap(),
                           ui::Icon(ui::IconSet::kGreyed, ui::kIconEmpty)));
    menu->SetTicked("b", false);
    margins(9);
    // Removing the ticked camera gives the column back too.
    menu->SetTicked("a", true);
    margins(24);
    // Removing the only ticked camera returns the margin to 9 on its own, with no SetTicked(false)
    // call.
    menu->RemoveCamera("a");
    EXPECT_EQ(menu->tickColumnMargin(), 9);
    EXPECT_EQ(menu->fixedItem("Exit")->leftMargin(), 9);
}

TEST_F(PanelTest, SelectCameraGreysTheOthers) {
    auto menu = MakePanel();
    for (const char* id : {"a", "b", "c"})
        menu->AddCamera(id, id, "Ready", 50, false, false);
    // Selecting "b" greys "a" and "c" and leaves "b" ungreyed.
    menu->SelectCamera("b");
    EXPECT_TRUE(menu->cameraItem("a")->greyed());
    EXPECT_FALSE(menu->cameraItem("b")->greyed());
    EXPECT_TRUE(menu->cameraItem("c")->greyed());
    // An empty id selects no camera, so all three rows end up greyed.
    menu->SelectCamera(QString());
    for (const char* id : {"a", "b", "c"})
        EXPECT_TRUE(menu->cameraItem(id)->greyed()) << id;
    // A camera added disabled cannot be clicked.
    menu->AddCamera("d", "d", "Ready", 50, false, true);
    // The sixth argument true adds the row disabled, so clicks on it have no effect.
    EXPECT_FALSE(menu->cameraItem("d")->isEnabled());
}

TEST_F(PanelTest, ClickingARowAsksForTheOppositeTickAndClosesThePanel) {
    auto menu = MakePanel();
    menu->AddCamera("cam", "Camera", "Ready", 50, false, false);
    // One spy spans both passes, so its count is 1 after the first click and 2 after the second.
    QSignalSpy toggled(menu.get(), &QMainMenu::orvoActionToggled);
    for (const bool ticked : {false, true}) {
        menu->SetTicked("cam", ticked);
        menu->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
        QTest::mouseClick(menu->cameraItem("cam"), Qt::LeftButton);
        ASSERT_EQ(toggled.size(), ticked ? 2 : 1);
        EXPECT_EQ(toggled.last().at(0).toString(), "cam");
        // The second signal argument is the opposite of the current tick: false asks for true, and
        // true asks for false.
        EXPECT_EQ(toggled.last().at(1).toBool(), !ticked);
        // A click on a row hides the panel, which is why each pass shows it again.
        EXPECT_FALSE(menu->isVisible());
    }
    // The row itself does not tick: the controller decides.
    EXPECT_TRUE(menu->cameraItem("cam")->ticked());
}

TEST_F(PanelTest, FixedEntriesEmitTheirSignals) {
    // Ctrl is reported so that the Debug window entry is present and can be clicked.
    auto menu = MakePanel(Qt::ControlModifier);
    const struct {
        const char* text;
        // A pointer to the signal member lets one table drive both the click and the spy for each
        // entry.
        void (QMainMenu::*signal)();
    } entries[] = {
        {"Check for updates...", &QMainMenu::updateActionTriggered},
        {"Help", &QMainMenu::helpActionTriggered},
        {"About", &QMainMenu::aboutActionTriggered},
        {"Open Source licenses", &QMainMenu::licenseActionTriggered},
        {"Report problem", &QMainMenu::reportActionTriggered},
        {"Debug window", &QMainMenu::debugActionTriggered},
        {"Exit", &QMainMenu::exitActionTriggered},
    };
    // Every entry is in the panel, in this order, and emits only its own signal.
    int previous_y = -1;
    // The panel is shown again on every pass because each click closes it.
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.text);
        menu->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
        ui::MenuItem* item = menu->fixedItem(entry.text);
        ASSERT_NE(item, nullptr);
        // Strictly growing y positions prove that the entries are laid out in the table's order.
        EXPECT_GT(item->y(), previous_y);
        previous_y = item->y();
        // Fresh spies are made for each click so their counts cover only this click. They are held
        // by unique_ptr because a QSignalSpy, being a QObject, cannot be copied into a vector.
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (const auto& other : entries)
            spies.push_back(std::make_unique<QSignalSpy>(menu.get(), other.signal));
        QTest::mouseClick(item, Qt::LeftButton);
        for (size_t i = 0; i < std::size(entries); ++i)
            EXPECT_EQ(spies[i]->size(), entries[i].text == entry.text ? 1 : 0) << entries[i].text;
        EXPECT_FALSE(menu->isVisible());
    }
}

TEST_F(PanelTest, HostileNamesStayPlainAndNarrow) {
    auto menu = MakePanel();
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    // The width of the empty panel is the baseline that the hostile names may widen only a little.
    const int plain_width = menu->width();

    const QString long_name(500, QChar('W'));
    const QString markup = "<b>bold</b><img src=\"x\"> &amp; <a href=\"https://x\">y</a>";
    // Right-to-left text that includes a direction override character.
    const QString rtl =
        QString::fromUtf8("\u05de\u05e6\u05dc\u05de\u05d4 \u202e\u05e1\u05dc\u05d5\u05df");
    menu->AddCamera("long", long_name, "Ready", 50, false, false);
    menu->AddCamera("markup", markup, "<i>Ready</i>", 50, false, false);
    menu->AddCamera("rtl", rtl, "Ready", 50, false, false);
    // A short wait lets the panel resize to the new rows before its geometry is read.
    QTest::qWait(50);

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Even a 500-character name may widen the panel by at most 300 px and never beyond the screen.
    EXPECT_LE(menu->width(), plain_width + 300);
    EXPECT_LE(menu->width(), screen.width());
    EXPECT_TRUE(screen.contains(menu->geometry()))
        << "panel must stay on the screen: " << menu->x() << "," << menu->y() << " "
        << menu->width() << "x" << menu->height() << " hint " << menu->sizeHint().width() << "x"
        << menu->sizeHint().height();

    for (const char* id : {"long", "markup", "rtl"}) {
        ui::OrvoItem* row = menu->cameraItem(id);
        // Both labels use plain text, so tags, entities and links are drawn literally and never
        // interpreted.
        EXPECT_EQ(row->nameLabel()->textFormat(), Qt::PlainText) << id;
        EXPECT_EQ(row->stateLabel()->textFormat(), Qt::PlainText) << id;
        // Each row keeps its 25 px height whatever its name holds.
        EXPECT_EQ(row->height(), 25) << id;
    }
    // The markup is shown literally, and the long name elided with its full
    // text in an escaped tool tip.
    EXPECT_EQ(menu->cameraItem("markup")->nameLabel()->text().left(9), "<b>bold</");
    EXPECT_EQ(menu->cameraItem("markup")->stateText(), "<i>Ready</i>");
    // The shown name is elided below 500 characters, while name() still returns the full string.
    EXPECT_LT(menu->cameraItem("long")->nameLabel()->text().size(), 500);
    EXPECT_EQ(menu->cameraItem("long")->name(), long_name);
    // This fails only when the tool tip both looks like rich text and contains '<'.
    EXPECT_FALSE(Qt::mightBeRichText(menu->cameraItem("long")->toolTip()) &&
                 menu->cameraItem("long")->toolTip().contains('<'));
}

TEST_F(PanelTest, OpensInTheCornerOfTheScreen) {
    // The capture collects log output so that the placement messages can be checked with Contains.
    orvo_test::LogCapture log;
    auto menu = MakePanel();
    menu->AddCamera("cam", "Camera", "Ready", 50, false, false);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect avail = screen->availableGeometry();
    // An anchor on the screen: the panel goes into the corner by the taskbar.
    menu->setAnchor(QRect(avail.right() - 40, avail.bottom() - 10, 22, 22));
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    const QRect g = menu->frameGeometry();
    // x+width and y+height are used because QRect::right() and bottom() stop one pixel short. This
    // puts the frame flush with the available area's right and bottom edges.
    EXPECT_EQ(g.x() + g.width(), avail.x() + avail.width());
    EXPECT_EQ(g.y() + g.height(), avail.y() + avail.height());
    EXPECT_TRUE(log.Contains("[QMainMenu::adjustPos]: screen ("));
    menu->hide();

    // An anchor on no screen: the primary screen is used and it is logged.
    menu->setAnchor(QRect(-5000, -5000, 22, 22));
    menu->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    EXPECT_TRUE(log.Contains("Screen backup not found. Draw on primary! "));
    // Even after the fallback, the panel stays within the primary screen's available area.
    EXPECT_TRUE(avail.contains(menu->frameGeometry()));
}

// The tray icon docks in the real tray (trayer) and a click on it opens the
// panel next to it, the way the controller wires it.
TEST(TrayTest, IconDocksAndClickOpensThePanel) {
    QElapsedTimer waited;
    waited.start();
    // A tray host on the test display may start late, so its availability is polled for up to 10
    // s.
    while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < 10000)
        QTest::qWait(50);
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on this display";

    auto menu = MakePanel();
    QSystemTrayIcon tray(QIcon(":/images/icon-light.png"));
    tray.setToolTip("Orvo Wireless Webcam (Beta)");
    // Only a plain click (Trigger) toggles the panel. The anchor is taken from the icon's geometry
    // before showing, so the panel opens next to it.
    QObject::connect(&tray, &QSystemTrayIcon::activated, menu.get(),
                     [&](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger)
                             return;
                         menu->setAnchor(tray.geometry());
                         menu->setVisible(!menu->isVisible());
                     });
    tray.show();
    // The icon counts as docked once its geometry is valid and non-empty.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return tray.geometry().isValid() && !tray.geometry().isEmpty(); }, 10000))
        << "the icon did not dock";

    // Qt draws a docked icon in a widget of its own; click that real window.
    QWidget* docked = nullptr;
    // The docked icon's window is found by its class name; if several match, the last one is kept.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys")
            docked = w;
    }
    ASSERT_NE(docked, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(docked));
    QTest::mouseClick(docked, Qt::LeftButton, Qt::NoModifier, docked->rect().center());
    // The click goes through the X server and the activated signal, so the panel's appearance is
    // polled for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    // No cameras were added, so the opened panel shows the searching label.
    EXPECT_TRUE(menu->searchingLabel()->isVisible());
    tray.hide();
}

}  // namespace
