#pragma once
// The panel's small pictures in three tints (normal, greyed, highlighted),
// made once from the white originals in the resources and then shared.

#include <QPixmap>

namespace ui {

enum class IconSet { kNormal = 0, kGreyed = 1, kHighlighted = 2 };

enum IconIndex {
    kIconBatteryLow = 0,
    kIconBatteryMid = 1,
    kIconBatteryFull = 2,
    kIconLock = 3,
    kIconTick = 4,
    kIconEmpty = 5,
    kIconCount = 6,
};

// Needs a QGuiApplication. The pixmaps are cached for the process' lifetime.
const QPixmap& Icon(IconSet set, IconIndex index);

// Which battery picture stands for a percentage: <= 40 low, 41..75 mid,
// >= 76 full. Values outside 0..100 are clamped first.
IconIndex BatteryIcon(int percent);

}  // namespace ui
