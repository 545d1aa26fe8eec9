#pragma once
// SHAppBarMessage(ABM_GETTASKBARPOS) for the tray panel's placement.
//
// A Linux desktop has no single taskbar to ask, so the edge and thickness are
// read from the screen: the side on which the available geometry is smaller
// than the full geometry holds the panel. When no side is smaller the panel
// counts as an auto-hidden bottom panel of zero thickness.

#include <QRect>

namespace platform {

enum class AppBarEdge { kLeft = 0, kTop = 1, kRight = 2, kBottom = 3 };

// RECT-like: right and bottom are exclusive, in device pixels (the logical
// coordinates times the screen's device pixel ratio), as the shell reports them.
struct AppBarRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct AppBarData {
    AppBarEdge edge = AppBarEdge::kBottom;
    AppBarRect rect;
};

// `screen` and `available` in logical pixels; `ratio` the screen's device pixel ratio.
AppBarData GetTaskbarPos(const QRect& screen, const QRect& available, double ratio);

}  // namespace platform
