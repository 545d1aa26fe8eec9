// orvo-ui-gallery --out DIR
//
// Renders every window of the tray user interface from the real classes with
// sample data into PNG files and writes DIR/index.html showing them side by
// side. Runs under any X server and under QT_QPA_PLATFORM=offscreen.

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QTabWidget>
#include <QTextStream>
#include <QWidget>

#include <cstdio>
#include <vector>

#include "webcam/base/program_identity.h"
#include "webcam/ui/debug_dialog.h"
#include "webcam/ui/dialogs.h"
#include "webcam/ui/main_menu.h"
#include "webcam/ui/menu_item.h"
#include "webcam/ui/message_window.h"

// Under an X server Qt's platform plugin asks the session bus through libdbus,
// which keeps an error buffer when there is none; in sanitizer builds that
// is not this program's leak.
extern "C" const char* __lsan_default_suppressions() {
    // The pattern names the libdbus shared library, so LeakSanitizer ignores leaks reported from
    // it and still reports the rest.
    return "leak:libdbus-1.so\n";
}

namespace {

// One entry of the index page; entries keep the order the pictures were taken in.
struct Shot {
    QString file;
    QString caption;
};

// Collects pictures in order: Save and SavePixmap write each PNG into dir_ and remember it, and
// WriteIndex, called last, lists every remembered picture.
class Gallery {
public:
    explicit Gallery(const QString& dir) : dir_(dir) {}

    // The widget is shown and events are drained before grab so the picture holds its laid-out,
    // painted state, then hidden so windows do not pile up. A failed write is reported on standard
    // error but still recorded, so the index lists it.
    bool Save(QWidget* w, const QString& file, const QString& caption) {
        w->show();
        Settle();
        const QPixmap pixmap = w->grab();
        const bool ok = pixmap.save(dir_ + "/" + file, "PNG");
        if (!ok)
            std::fprintf(stderr, "orvo-ui-gallery: cannot write %s\n", qPrintable(file));
        shots_.push_back({file, caption});
        w->hide();
        return ok;
    }

    // Records the picture before writing it, so, as in Save, a failed write still appears in the
    // index; unlike Save it prints nothing on failure.
    bool SavePixmap(const QPixmap& pixmap, const QString& file, const QString& caption) {
        shots_.push_back({file, caption});
        return pixmap.save(dir_ + "/" + file, "PNG");
    }

    // Truncates any earlier index. File names and captions are HTML-escaped, so a caption holding
    // quotes, such as the Ctrl one, cannot end the alt attribute early.
    bool WriteIndex() const {
        QFile f(dir_ + "/index.html");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        QTextStream out(&f);
        out << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
            << "<title>Orvo Wireless Webcam: user interface gallery</title>\n"
            << "<style>body{font-family:sans-serif;background:#eef0f4;margin:24px;}"
               "h1{font-size:20px;}"
               ".grid{display:flex;flex-wrap:wrap;gap:20px;align-items:flex-start;}"
               "figure{margin:0;padding:12px;background:#fff;border-radius:8px;"
               "box-shadow:0 1px 4px rgba(0,0,0,.15);}"
               "figure.dark{background:#2b2d33;color:#ddd;}"
               "figcaption{font-size:13px;margin-top:8px;max-width:560px;}"
               "img{display:block;}</style>\n</head><body>\n"
            << "<h1>Orvo Wireless Webcam " << program::kVersion
            << ": tray panel and dialogs</h1>\n<div class=\"grid\">\n";
        for (const Shot& s : shots_) {
            out << "<figure><img src=\"" << s.file.toHtmlEscaped() << "\" alt=\""
                << s.caption.toHtmlEscaped() << "\"><figcaption>" << s.caption.toHtmlEscaped()
                << "<br><code>" << s.file.toHtmlEscaped() << "</code></figcaption></figure>\n";
        }
        out << "</div>\n</body></html>\n";
        return out.status() == QTextStream::Ok;
    }

    // A fixed five passes of processEvents run events posted by show, such as layout and paint,
    // before the caller grabs or hovers.
    static void Settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

private:
    QString dir_;
    std::vector<Shot> shots_;
};

// Three cameras; cam-b is added and then updated with its last argument turned to true, which the
// panel-cameras caption calls busy and greyed, and only cam-a is ticked.
void FillCameras(ui::QMainMenu& menu) {
    menu.AddCamera("cam-a", "Living room camera", "Connected", 76, false, false);
    menu.AddCamera("cam-b", "Orvo Brio (office)", "Busy", 58, false, false);
    menu.AddCamera("cam-c", "Garden", "Ready", 40, true, false);
    menu.SetTicked("cam-a", true);
    menu.UpdateCamera("cam-b", "Orvo Brio (office)", "Busy", 58, false, true);
}

// Sends a QEnterEvent straight to the widget at its centre, with no real pointer: a 200 by 40 row
// gets local point (100, 20). The widget must be shown and laid out first so the global point
// matches.
void Hover(QWidget* w) {
    const QPointF local(w->width() / 2.0, w->height() / 2.0);
    QEnterEvent enter(local, local, w->mapToGlobal(local));
    QCoreApplication::sendEvent(w, &enter);
}

// The tray icons at the sizes panels use, on a light and on a dark panel.
QPixmap TrayIcons() {
    const int sizes[] = {16, 22, 24, 32, 48};
    // Each panel holds 16+22+24+32+48 = 142 px of icons plus six 14 px gaps, 226 px; two panels
    // and the 20 px gap between them make 472 px, 76 px high.
    QPixmap out(2 * (16 + 22 + 24 + 32 + 48 + 6 * 14) + 20, 76);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const struct {
        QColor panel;
        const char* icon;
    } panels[] = {{QColor(0xf2, 0xf2, 0xf2), ":/images/icon-light.png"},
                  {QColor(0x24, 0x26, 0x2b), ":/images/icon-dark.png"}};
    int x0 = 0;
    for (const auto& panel : panels) {
        const int width = 16 + 22 + 24 + 32 + 48 + 6 * 14;
        p.fillRect(QRect(x0, 0, width, 76), panel.panel);
        const QPixmap icon(QString::fromLatin1(panel.icon));
        int x = x0 + 14;
        for (int s : sizes) {
            // Centred vertically: the 48 px icon sits at y 14 and the 16 px one at y 30.
            p.drawPixmap(QRect(x, (76 - s) / 2, s, s), icon);
            x += s + 14;
        }
        x0 += width + 20;
    }
    return out;
}

}  // namespace

// parser.process handles --help itself and exits; a missing --out gives exit code 2 and a folder
// that cannot be made gives 1.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName("orvo-ui-gallery");
    QCommandLineParser parser;
    parser.setApplicationDescription("Renders the tray program's windows to PNG files.");
    parser.addHelpOption();
    QCommandLineOption out_option("out", "Folder for the PNG files and index.html.", "DIR");
    parser.addOption(out_option);
    parser.process(app);
    const QString dir = parser.value(out_option);
    if (dir.isEmpty()) {
        std::fprintf(stderr, "usage: orvo-ui-gallery --out DIR\n");
        return 2;
    }
    // mkpath also creates missing parents and succeeds when the folder already exists.
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "orvo-ui-gallery: cannot create %s\n", qPrintable(dir));
        return 1;
    }

    Gallery g(dir);
    // Combined with &=, so every window is still rendered after a failure, and any failure makes
    // the exit code 1.
    bool ok = true;

    {
        // Each window lives in its own block and is destroyed before the next is built. The
        // modifier source reports no keys, so the picture does not depend on keys held while the
        // gallery runs.
        ui::QMainMenu menu;
        menu.setModifierSource([] { return Qt::KeyboardModifiers(); });
        ok &= g.Save(&menu, "panel-empty.png", "Panel with no camera found yet");
    }
    {
        ui::QMainMenu menu;
        menu.setModifierSource([] { return Qt::KeyboardModifiers(); });
        FillCameras(menu);
        ok &= g.Save(&menu, "panel-cameras.png",
                     "Three cameras: one ticked (76 %), one busy (greyed), one locked at 40 %");
    }
    {
        ui::QMainMenu menu;
        menu.setModifierSource([] { return Qt::KeyboardModifiers(); });
        FillCameras(menu);
        // Shown and settled before Hover so the row has its final geometry when the enter event is
        // sent.
        menu.show();
        Gallery::Settle();
        Hover(menu.cameraItem("cam-c"));
        ok &= g.Save(&menu, "panel-hovered.png", "Hovered camera row");
    }
    {
        ui::QMainMenu menu;
        // Reporting Ctrl as held is what the caption ties to the Debug window item appearing,
        // which fixedItem then finds by its text.
        menu.setModifierSource([] { return Qt::KeyboardModifiers(Qt::ControlModifier); });
        FillCameras(menu);
        menu.show();
        Gallery::Settle();
        Hover(menu.fixedItem("Debug window"));
        ok &= g.Save(&menu, "panel-debug.png", "Opened with Ctrl held: \"Debug window\" shown");
    }
    {
        ui::QMainMenu menu;
        menu.setModifierSource([] { return Qt::KeyboardModifiers(); });
        // Names of 500 characters, markup and right-to-left text, and battery values outside 0 to
        // 100, as the caption lists.
        menu.AddCamera("long", QString(500, QChar('W')), "Ready", 150, true, false);
        menu.AddCamera("markup", "<b>bold</b> <a href=\"x\">link</a>", "Ready", -5, false, false);
        menu.AddCamera("rtl",
                       QString::fromUtf8("\u05de\u05e6\u05dc\u05de\u05d4 \u05e1\u05dc\u05d5\u05df"),
                       "Ready", 90, false, false);
        ok &= g.Save(&menu, "panel-hostile-names.png",
                     "Names of 500 characters, with markup and right-to-left text; battery "
                     "150 % and -5 %");
    }

    const struct {
        ui::QCWMessageWindow::IconKind kind;
        const char* file;
        const char* heading;
        const char* message;
        QStringList buttons;
    } messages[] = {
        {ui::QCWMessageWindow::kSuccess,
         "message-success.png",
         "Update installed",
         "Orvo Wireless Webcam was updated to the newest version.",
         {"OK"}},
        {ui::QCWMessageWindow::kWarning,
         "message-warning.png",
         "Camera firmware is outdated",
         "The camera's firmware is older than this application supports. Update the camera "
         "with the Orvo app, then try again.",
         {"IGNORE", "OK"}},
        {ui::QCWMessageWindow::kError,
         "message-error.png",
         "Could not connect",
         "The camera did not answer. Check that it is switched on and on the same Wi-Fi "
         "network as this PC.",
         {"CANCEL", "RETRY"}},
        {ui::QCWMessageWindow::kInfo,
         "message-info.png",
         "New version available",
         "Version 0.9.0 is available. Do you want to install it now? <a "
         "href=\"https://orvo.example/notes\">What's new</a>",
         {"NO", "YES"}},
    };
    // The last of each window's buttons is passed as the final constructor argument, as the
    // options window below passes OK.
    for (const auto& m : messages) {
        ui::QCWMessageWindow w(nullptr, m.heading, m.message, m.buttons, m.kind, Qt::WindowFlags(),
                               QSize(), m.buttons.last());
        ok &= g.Save(&w, m.file, QString("Message window: %1").arg(m.heading));
    }
    {
        ui::QCWMessageWindow w(nullptr, "Report problem",
                               "Describe what happened. The log of this session is attached.",
                               {"CANCEL", "OK"}, ui::QCWMessageWindow::kNoIcon, Qt::WindowFlags(),
                               QSize(), "OK");
        w.setCheckBox("Attach recorded files", true);
        w.setRadioButtons();
        ok &= g.Save(&w, "message-options.png",
                     "Message window without icon, with check box and radio pair");
    }
    {
        ui::QSetPasswordDialog d("Living room camera");
        // Filled so the shot shows the field holding text.
        d.lineEdit()->setText("secret");
        ok &= g.Save(&d, "password.png", "Camera password prompt");
    }
    {
        ui::AboutDialog d;
        d.setVersionText(QString("Version %1").arg(program::kVersion));
        ok &= g.Save(&d, "about.png", "About");
    }
    {
        ui::QVirtualCamLicenseWnd d;
        ok &= g.Save(&d, "licenses.png", "Open Source Licenses");
    }
    {
        ui::QImageBox d(
            "Your Orvo camera now works as a webcam. Open any video-call application and "
            "choose \"Orvo Virtual Camera\" as its camera and microphone.");
        ok &= g.Save(&d, "explanation.png", "Explanation box shown once after installation");
    }
    {
        ui::DebugDialog d(true, false);
        // 24 × 60 × 60000 = 86,400,000, the number of milliseconds in a day.
        d.SetUpdateInterval(24 * 60 * 60000);
        // The statistics texts are set by hand, so the tabs show sample values without a camera.
        d.OnSyncStatistics(
            "clock offset      +12.483 ms\nslope             1.000021\nsamples           "
            "240/256\nround trip        3.1 ms (min 1.9)\nlast sync         0.8 s ago");
        d.OnAudioStatistics(
            "packets           48211\nlost              3 (0.006 %)\ndrift correction  -0.4 "
            "ms/min\nqueue             42 ms");
        d.OnVideoStatistics(
            "codec             H.264 1920x1080\nframes            29.97 fps\nretransmits       "
            "12\ndecoder           FFmpeg\nlatency           96 ms");
        // Four names for the tabs in order; the loop indexes this array by tab, so it relies on
        // the dialog having no more than four tabs.
        const char* names[] = {"debug-sync.png", "debug-audio.png", "debug-video.png",
                               "debug-settings.png"};
        // The same dialog is saved once per tab, switching the current tab before each grab.
        for (int i = 0; i < d.tabs()->count(); ++i) {
            d.tabs()->setCurrentIndex(i);
            ok &= g.Save(&d, names[i], QString("Debug window: %1").arg(d.tabs()->tabText(i)));
        }
    }
    ok &= g.SavePixmap(TrayIcons(), "tray-icons.png",
                       "Tray icons at 16, 22, 24, 32 and 48 px on a light and a dark panel");
    // Written last so it lists every picture, including any whose write failed.
    ok &= g.WriteIndex();
    return ok ? 0 : 1;
}
