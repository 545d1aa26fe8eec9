#include "webcam/ui/theme.h"

#include <QGuiApplication>
#include <QPalette>

namespace ui {

unsigned SystemUsesLightTheme() {
    // Perceived lightness; 128 splits light from dark panels.
    return QGuiApplication::palette().color(QPalette::Window).lightness() >= 128 ? 1u : 0u;
}

}  // namespace ui
