/*
 * Produces the panel's icons by recolouring resource pictures, once per IconSet. Each picture is
 * painted into a transparent pixmap and flooded with a tint that keeps only its alpha. Icon builds
 * all three sets on first use and hands out references into that one cache.
 */
#include "webcam/ui/icon_sets.h"

#include <QColor>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <array>

namespace ui {
namespace {

// Tints chosen for the panel's #cccccc background and its #3d60fc hover.
const QColor kTints[] = {QColor(0x3a, 0x3a, 0x3a), QColor(0x8a, 0x8a, 0x8a), QColor(Qt::white)};

const char* const kFiles[] = {
    ":/images/statusBatteryLowWhite.png",
    ":/images/statusBatteryMidWhite.png",
    ":/images/statusBatteryFullWhite.png",
    ":/images/lock_icon.png",
    ":/images/checkmark.png",
};

QPixmap Tinted(const QString& file, const QColor& tint) {
    QPixmap source(file);
    if (source.isNull())
        return source;
    QPixmap out(source.size());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawPixmap(0, 0, source);
    // SourceIn keeps the painted alpha and replaces the colour, so every opaque pixel of the white
    // original takes the tint.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), tint);
    return out;
}

using Set = std::array<QPixmap, kIconCount>;

std::array<Set, 3> Build() {
    std::array<Set, 3> sets;
    for (int s = 0; s < 3; ++s) {
        // Indices 0..4 match kFiles' five entries; kIconEmpty is made separately below.
        for (int i = 0; i < kIconEmpty; ++i)
            sets[s][i] = Tinted(QString::fromLatin1(kFiles[i]), kTints[s]);
        // The empty picture keeps the tick column's width when nothing is ticked.
        QPixmap empty(sets[s][kIconTick].isNull() ? QSize(14, 12) : sets[s][kIconTick].size());
        empty.fill(Qt::transparent);
        sets[s][kIconEmpty] = empty;
    }
    return sets;
}

}  // namespace

const QPixmap& Icon(IconSet set, IconIndex index) {
    // A function-local static is built on the first call, its initialisation is thread-safe since
    // C++11, and the returned references stay valid until exit.
    static const std::array<Set, 3> sets = Build();
    return sets[static_cast<int>(set)][index];
}

IconIndex BatteryIcon(int percent) {
    // For example, 120 is clamped to 100 and gives full; -5 becomes 0 and gives low.
    percent = std::clamp(percent, 0, 100);
    if (percent >= 76)
        return kIconBatteryFull;
    if (percent > 40)
        return kIconBatteryMid;
    return kIconBatteryLow;
}

}  // namespace ui
