// orvo-e2e-grab: saves what an X screen shows as a PNG, for the end-to-end
// run's picture of the open tray panel.
//
//   orvo-e2e-grab OUT.png
//
// Needs DISPLAY; grabs the root window of the default screen.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvo-e2e-grab OUT.png\n");
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "orvo-e2e-grab: no screen\n");
        return 1;
    }
    const QPixmap shot = screen->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "orvo-e2e-grab: could not grab or save\n");
        return 1;
    }
    return 0;
}
