#pragma once
// "SystemUsesLightTheme": 1 when the application palette's window colour is
// light, else 0. The tray icon picks ":/images/icon-light.png" for 1.

namespace ui {

unsigned SystemUsesLightTheme();

}  // namespace ui
