/*
 * Finds which screen edge holds the panel and where it sits, in device pixels. Each side's gap
 * between the full and the available geometry is measured, the widest positive gap picks the edge,
 * and the strip that side covers is scaled by the pixel ratio into a rectangle with exclusive
 * right and bottom.
 */
#include "platform/app_bar.h"

#include <cmath>

namespace platform {
namespace {

int Device(int logical, double ratio) {
    // Rounds to nearest, so with ratio 1.25 a logical 13 becomes 16.25, giving 16.
    return static_cast<int>(std::lround(logical * ratio));
}

}  // namespace

AppBarData GetTaskbarPos(const QRect& screen, const QRect& available, double ratio) {
    // A zero or negative ratio would shrink or flip every rectangle, so 1 keeps logical pixels.
    if (ratio <= 0)
        ratio = 1;
    const int s_left = screen.x();
    const int s_top = screen.y();
    const int s_right = screen.x() + screen.width();
    const int s_bottom = screen.y() + screen.height();
    const int a_left = available.x();
    const int a_top = available.y();
    const int a_right = available.x() + available.width();
    const int a_bottom = available.y() + available.height();

    // The side with the largest gap wins when panels sit on several sides,
    // the way a shell reports its main taskbar.
    struct Side {
        AppBarEdge edge;
        int gap;
        QRect logical;
    };
    const Side sides[] = {
        {AppBarEdge::kBottom, s_bottom - a_bottom,
         QRect(s_left, a_bottom, screen.width(), s_bottom - a_bottom)},
        {AppBarEdge::kTop, a_top - s_top, QRect(s_left, s_top, screen.width(), a_top - s_top)},
        {AppBarEdge::kRight, s_right - a_right,
         QRect(a_right, s_top, s_right - a_right, screen.height())},
        {AppBarEdge::kLeft, a_left - s_left,
         QRect(s_left, s_top, a_left - s_left, screen.height())},
    };
    const Side* best = nullptr;
    for (const Side& side : sides) {
        // The comparison is strict, so on a tie the earlier side wins: bottom, then top, then
        // right, then left.
        if (side.gap > 0 && (!best || side.gap > best->gap))
            best = &side;
    }

    AppBarData data;
    if (!best) {
        // Auto-hidden bottom panel: zero thickness along the screen's bottom.
        data.edge = AppBarEdge::kBottom;
        data.rect = {Device(s_left, ratio), Device(s_bottom, ratio), Device(s_right, ratio),
                     Device(s_bottom, ratio)};
        return data;
    }
    data.edge = best->edge;
    const QRect& r = best->logical;
    // Screen 1920x1080, available height 1040, ratio 1.5: the bottom gap is 40, giving {0, 1560,
    // 2880, 1620}.
    data.rect = {Device(r.x(), ratio), Device(r.y(), ratio), Device(r.x() + r.width(), ratio),
                 Device(r.y() + r.height(), ratio)};
    return data;
}

}  // namespace platform
