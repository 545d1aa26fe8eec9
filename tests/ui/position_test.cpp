// Where the tray panel goes for each taskbar edge, and how the taskbar's edge
// is read from a screen's geometries.

#include <gtest/gtest.h>

#include <QPoint>
#include <QRect>

#include "platform/app_bar.h"
#include "webcam/ui/main_menu.h"

namespace {

using platform::AppBarData;
using platform::AppBarEdge;
using platform::GetTaskbarPos;

struct TaskbarCase {
    const char* what;
    QRect screen;
    QRect available;
    double ratio;
    AppBarEdge edge;
    platform::AppBarRect rect;
};

TEST(TaskbarPosTest, EdgeAndRectangleFromTheReservedSide) {
    const QRect s(0, 0, 1920, 1080);
    const TaskbarCase cases[] = {
        {"bottom", s, QRect(0, 0, 1920, 1040), 1, AppBarEdge::kBottom, {0, 1040, 1920, 1080}},
        {"top", s, QRect(0, 32, 1920, 1048), 1, AppBarEdge::kTop, {0, 0, 1920, 32}},
        {"right", s, QRect(0, 0, 1860, 1080), 1, AppBarEdge::kRight, {1860, 0, 1920, 1080}},
        {"left", s, QRect(48, 0, 1872, 1080), 1, AppBarEdge::kLeft, {0, 0, 48, 1080}},
        // Panels on two sides: the thicker one is the taskbar.
        {"top and bottom",
         s,
         QRect(0, 24, 1920, 1008),
         1,
         AppBarEdge::kBottom,
         {0, 1032, 1920, 1080}},
        // Nothing reserved: an auto-hidden bottom panel of no thickness.
        {"none", s, s, 1, AppBarEdge::kBottom, {0, 1080, 1920, 1080}},
        // Device pixels at ratio 2.
        {"bottom at 2x", s, QRect(0, 0, 1920, 1040), 2, AppBarEdge::kBottom, {0, 2080, 3840, 2160}},
        // A second screen to the right of the first.
        {"second screen",
         QRect(1920, 0, 1280, 1024),
         QRect(1920, 0, 1280, 984),
         1,
         AppBarEdge::kBottom,
         {1920, 984, 3200, 1024}},
    };
    for (const TaskbarCase& c : cases) {
        SCOPED_TRACE(c.what);
        const AppBarData d = GetTaskbarPos(c.screen, c.available, c.ratio);
        EXPECT_EQ(d.edge, c.edge);
        EXPECT_EQ(d.rect.left, c.rect.left);
        EXPECT_EQ(d.rect.top, c.rect.top);
        EXPECT_EQ(d.rect.right, c.rect.right);
        EXPECT_EQ(d.rect.bottom, c.rect.bottom);
    }
}

struct PlaceCase {
    const char* what;
    QRect screen;
    QRect available;
    AppBarData taskbar;
    double ratio;
    QPoint anchor;
    QPoint expected;
};

TEST(PanelPositionTest, PlacedAgainstTheTaskbarForEachEdge) {
    const QSize panel(240, 300);
    const QRect s(0, 0, 1920, 1080);
    const PlaceCase cases[] = {
        // Visible taskbars: the panel sits in the corner of the available area.
        {"bottom",
         s,
         QRect(0, 0, 1920, 1040),
         {AppBarEdge::kBottom, {0, 1040, 1920, 1080}},
         1,
         QPoint(1700, 1050),
         QPoint(1680, 740)},
        {"right",
         s,
         QRect(0, 0, 1860, 1080),
         {AppBarEdge::kRight, {1860, 0, 1920, 1080}},
         1,
         QPoint(1870, 1000),
         QPoint(1620, 780)},
        {"top",
         s,
         QRect(0, 32, 1920, 1048),
         {AppBarEdge::kTop, {0, 0, 1920, 32}},
         1,
         QPoint(1700, 4),
         QPoint(1680, 32)},
        {"left",
         s,
         QRect(48, 0, 1872, 1080),
         {AppBarEdge::kLeft, {0, 0, 48, 1080}},
         1,
         QPoint(8, 1000),
         QPoint(48, 780)},
        // Auto-hidden (nothing reserved): the taskbar's thickness is kept clear.
        {"bottom auto-hidden",
         s,
         s,
         {AppBarEdge::kBottom, {0, 1040, 1920, 1080}},
         1,
         QPoint(1700, 1050),
         QPoint(1680, 740)},
        {"right auto-hidden",
         s,
         s,
         {AppBarEdge::kRight, {1860, 0, 1920, 1080}},
         1,
         QPoint(1870, 1000),
         QPoint(1620, 780)},
        {"top auto-hidden",
         s,
         s,
         {AppBarEdge::kTop, {0, 0, 1920, 32}},
         1,
         QPoint(1700, 4),
         QPoint(1680, 32)},
        {"left auto-hidden",
         s,
         s,
         {AppBarEdge::kLeft, {0, 0, 48, 1080}},
         1,
         QPoint(8, 1000),
         QPoint(48, 780)},
        // The taskbar rectangle comes in device pixels: divided by the ratio.
        {"bottom auto-hidden at 2x",
         s,
         s,
         {AppBarEdge::kBottom, {0, 2080, 3840, 2160}},
         2,
         QPoint(1700, 1050),
         QPoint(1680, 740)},
        // An unknown edge leaves the panel at the anchor.
        {"unknown edge",
         s,
         s,
         {static_cast<AppBarEdge>(7), {0, 0, 0, 0}},
         1,
         QPoint(300, 200),
         QPoint(300, 200)},
        // A second screen with its own origin.
        {"second screen bottom",
         QRect(1920, 0, 1280, 1024),
         QRect(1920, 0, 1280, 984),
         {AppBarEdge::kBottom, {1920, 984, 3200, 1024}},
         1,
         QPoint(3100, 990),
         QPoint(2960, 684)},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            ui::PanelPosition(QRect(c.anchor, panel), c.screen, c.available, c.taskbar, c.ratio),
            c.expected);
    }
}

TEST(PanelPositionTest, AnAlreadyAlignedSideStaysWhereItIs) {
    const QRect s(0, 0, 1920, 1080);
    const QRect avail(0, 0, 1920, 1040);
    const AppBarData bottom{AppBarEdge::kBottom, {0, 1040, 1920, 1080}};
    // Bottom already on the available bottom and right already on its right.
    const QRect panel(1680, 740, 240, 300);
    EXPECT_EQ(ui::PanelPosition(panel, s, avail, bottom, 1), QPoint(1680, 740));
}

}  // namespace
