// Draws the tray program's pictures into PNG files at build time, so the
// artwork lives in the tree as code and stays consistent: one accent colour,
// round caps and joins, simple shapes that stay legible at tray size.
//
// usage: orvo-artwork OUT_DIR
// Writes OUT_DIR/images/*.png and OUT_DIR/res/res/message_icons/*.png.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

const QColor kAccent(0x3d, 0x60, 0xfc);
const QColor kAccentDark(0x22, 0x3c, 0xc4);
const QColor kSuccess(0x6d, 0xc0, 0x67);
const QColor kWarning(0xf6, 0xdb, 0x35);
const QColor kError(0xcf, 0x20, 0x2e);
const QColor kInfo(0x40, 0x85, 0xbe);

bool Save(const QString& dir, const QString& name, int w, int h,
          const std::function<void(QPainter&)>& draw) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
    }
    const QString path = dir + "/" + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "orvo-artwork: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

QPen RoundPen(const QColor& c, qreal width) {
    return QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A battery outline with a nub on the right, filled to `level` (0..1).
// White so the panel can tint it for each row state.
void Battery(QPainter& p, qreal level) {
    const QRectF body(1, 1.5, 19, 9);
    p.setPen(RoundPen(Qt::white, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body, 2.2, 2.2);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(20.6, 4.3, 1.9, 3.4), 0.8, 0.8);
    const QRectF inner(3, 3.5, 15 * level, 5);
    p.drawRoundedRect(inner, 1, 1);
}

// The camera glyph: a rounded body with a lens, and two Wi-Fi arcs above the
// right shoulder. Drawn into a square of side `s`.
void CameraGlyph(QPainter& p, qreal s, const QColor& body, const QColor& lens,
                 const QColor& waves) {
    const qreal u = s / 32.0;
    QPainterPath cam;
    cam.addRoundedRect(QRectF(1 * u, 10 * u, 22 * u, 19 * u), 4.5 * u, 4.5 * u);
    // The viewfinder wedge on the right side of the body.
    QPainterPath wedge;
    wedge.moveTo(22 * u, 16 * u);
    wedge.lineTo(31 * u, 11.5 * u);
    wedge.lineTo(31 * u, 27.5 * u);
    wedge.lineTo(22 * u, 23 * u);
    wedge.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawPath(cam.united(wedge));
    p.setBrush(lens);
    p.drawEllipse(QPointF(12 * u, 19.5 * u), 5.6 * u, 5.6 * u);
    p.setBrush(body);
    p.drawEllipse(QPointF(12 * u, 19.5 * u), 2.3 * u, 2.3 * u);
    p.setPen(RoundPen(waves, 2.4 * u));
    p.setBrush(Qt::NoBrush);
    const QPointF c(25 * u, 8 * u);
    for (qreal r : {3.5, 7.0}) {
        p.drawArc(QRectF(c.x() - r * u, c.y() - r * u, 2 * r * u, 2 * r * u), 30 * 16, 60 * 16);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(waves);
    p.drawEllipse(c, 1.3 * u, 1.3 * u);
}

void MessageCircle(QPainter& p, const QColor& colour) {
    QLinearGradient g(0, 0, 0, 48);
    g.setColorAt(0, colour.lighter(112));
    g.setColorAt(1, colour.darker(108));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QRectF(2, 2, 44, 44));
}

bool DrawAll(const QString& out) {
    bool ok = true;
    const QString images = out + "/images";

    ok &= Save(images, "statusBatteryLowWhite.png", 24, 12, [](QPainter& p) { Battery(p, 0.2); });
    ok &= Save(images, "statusBatteryMidWhite.png", 24, 12, [](QPainter& p) { Battery(p, 0.55); });
    ok &= Save(images, "statusBatteryFullWhite.png", 24, 12, [](QPainter& p) { Battery(p, 1.0); });

    ok &= Save(images, "lock_icon.png", 12, 14, [](QPainter& p) {
        p.setPen(RoundPen(Qt::white, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(2.8, 1.2, 6.4, 8), 0, 180 * 16);
        p.drawLine(QPointF(2.8, 5.2), QPointF(2.8, 6.5));
        p.drawLine(QPointF(9.2, 5.2), QPointF(9.2, 6.5));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        QPainterPath body;
        body.addRoundedRect(QRectF(1, 6.2, 10, 7.3), 1.6, 1.6);
        QPainterPath hole;
        hole.addEllipse(QPointF(6, 9.4), 1.2, 1.2);
        p.drawPath(body.subtracted(hole));
    });

    ok &= Save(images, "checkmark.png", 14, 12, [](QPainter& p) {
        p.setPen(RoundPen(Qt::white, 2.2));
        QPainterPath tick;
        tick.moveTo(2, 6.5);
        tick.lineTo(5.5, 10);
        tick.lineTo(12, 2.2);
        p.drawPath(tick);
    });

    // Tray icons. "light" goes on a light panel (dark glyph), "dark" on a dark
    // panel (light glyph); both keep the accent lens so the icon is recognisable.
    ok &= Save(images, "icon-light.png", 64, 64, [](QPainter& p) {
        CameraGlyph(p, 64, QColor(0x26, 0x2a, 0x33), kAccent, QColor(0x26, 0x2a, 0x33));
    });
    ok &= Save(images, "icon-dark.png", 64, 64, [](QPainter& p) {
        CameraGlyph(p, 64, QColor(0xf4, 0xf6, 0xfa), QColor(0x7d, 0x96, 0xff),
                    QColor(0xf4, 0xf6, 0xfa));
    });

    // The application icon: the glyph in white on an accent rounded square.
    ok &= Save(images, "icon-macos.png", 128, 128, [](QPainter& p) {
        QLinearGradient g(0, 0, 0, 128);
        g.setColorAt(0, kAccent.lighter(115));
        g.setColorAt(1, kAccentDark);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(6, 6, 116, 116), 26, 26);
        p.translate(22, 20);
        CameraGlyph(p, 84, Qt::white, kAccentDark, Qt::white);
    });

    // The explanation picture: the camera sends its picture over Wi-Fi to the
    // PC, where any meeting application sees it as a webcam.
    ok &= Save(images, "orvo cam - windows.png", 480, 200, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xf1, 0xf4, 0xff));
        p.drawRoundedRect(QRectF(0, 0, 480, 200), 16, 16);
        // Camera on the left.
        p.save();
        p.translate(34, 46);
        CameraGlyph(p, 112, QColor(0x26, 0x2a, 0x33), kAccent, kAccent);
        p.restore();
        // Dotted path with arrow.
        p.setPen(QPen(kAccent, 4, Qt::DotLine, Qt::RoundCap));
        p.drawLine(QPointF(170, 104), QPointF(262, 104));
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        QPainterPath arrow;
        arrow.moveTo(282, 104);
        arrow.lineTo(264, 93);
        arrow.lineTo(264, 115);
        arrow.closeSubpath();
        p.drawPath(arrow);
        // Laptop on the right with a video call on screen.
        const QRectF screen(300, 40, 150, 96);
        p.setBrush(QColor(0x26, 0x2a, 0x33));
        p.drawRoundedRect(screen.adjusted(-6, -6, 6, 6), 8, 8);
        p.setBrush(QColor(0xdd, 0xe4, 0xff));
        p.drawRect(screen);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(375, 78), 15, 15);
        QPainterPath shoulders;
        shoulders.moveTo(345, 136);
        shoulders.cubicTo(345, 104, 405, 104, 405, 136);
        shoulders.closeSubpath();
        p.drawPath(shoulders);
        p.setBrush(QColor(0x26, 0x2a, 0x33));
        QPainterPath base;
        base.moveTo(276, 148);
        base.lineTo(474, 148);
        base.lineTo(464, 160);
        base.lineTo(286, 160);
        base.closeSubpath();
        p.drawPath(base);
    });

    const QString icons = out + "/res/res/message_icons";
    ok &= Save(icons, "modal-icon-success.png", 48, 48, [](QPainter& p) {
        MessageCircle(p, kSuccess);
        p.setPen(RoundPen(Qt::white, 4.5));
        QPainterPath tick;
        tick.moveTo(14, 25);
        tick.lineTo(21, 32);
        tick.lineTo(34, 17);
        p.drawPath(tick);
    });
    ok &= Save(icons, "modal-icon-warning.png", 48, 48, [](QPainter& p) {
        QPainterPath tri;
        tri.moveTo(24, 4);
        tri.lineTo(45, 42);
        tri.lineTo(3, 42);
        tri.closeSubpath();
        p.setPen(RoundPen(kWarning.darker(104), 5));
        p.setBrush(kWarning);
        p.drawPath(tri);
        p.setPen(RoundPen(QColor(0x3a, 0x32, 0x10), 4.5));
        p.drawLine(QPointF(24, 17), QPointF(24, 29));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x3a, 0x32, 0x10));
        p.drawEllipse(QPointF(24, 36), 2.6, 2.6);
    });
    ok &= Save(icons, "modal-icon-error.png", 48, 48, [](QPainter& p) {
        MessageCircle(p, kError);
        p.setPen(RoundPen(Qt::white, 4.5));
        p.drawLine(QPointF(16, 16), QPointF(32, 32));
        p.drawLine(QPointF(32, 16), QPointF(16, 32));
    });
    ok &= Save(icons, "modal-icon-info.png", 48, 48, [](QPainter& p) {
        MessageCircle(p, kInfo);
        p.setPen(RoundPen(Qt::white, 4.5));
        p.drawLine(QPointF(24, 21), QPointF(24, 34));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(24, 14), 2.8, 2.8);
    });
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvo-artwork OUT_DIR\n");
        return 2;
    }
    return DrawAll(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
