/*
 * Maps the report's message kinds and button labels onto the program's message window. It offers
 * non-modal windows that the caller owns, the text such a window shows, and a modal warning.
 */
#include "webcam/report/message_window.h"

#include "webcam/ui/message_window.h"

namespace report {
namespace {

ui::QCWMessageWindow::IconKind IconFor(MessageKind kind) {
    switch (kind) {
        case MessageKind::kWarning:
            return ui::QCWMessageWindow::kWarning;
        case MessageKind::kError:
            return ui::QCWMessageWindow::kError;
        case MessageKind::kSuccess:
            return ui::QCWMessageWindow::kSuccess;
        case MessageKind::kInfo:
            // Info, and any value not listed, fall through to the info icon.
            break;
    }
    return ui::QCWMessageWindow::kInfo;
}

}  // namespace

QDialog* OpenMessageWindow(const QString& title, const QString& text, const QStringList& buttons,
                           MessageKind kind) {
    auto* window = new ui::QCWMessageWindow(nullptr, title, text, {}, IconFor(kind));
    window->setWindowTitle(title);
    // "Ok" is not one of the window's standard labels; it stands for OK.
    for (const QString& label : buttons) {
        // A label the window does not know yields state 0, which is replaced by kOk.
        const int state = ui::QCWMessageWindow::StateForLabel(label);
        window->addCustomButton(label, state != 0 ? state : ui::QCWMessageWindow::kOk);
    }
    window->show();
    return window;
}

QString MessageText(const QDialog* window) {
    // Any other kind of dialog, or null, gives an empty string.
    const auto* message = qobject_cast<const ui::QCWMessageWindow*>(window);
    return message ? message->message() : QString();
}

void ShowWarning(QWidget* parent, const QString& title, const QString& text) {
    // A window on the stack run with exec, so this returns only after the user closes it.
    ui::QCWMessageWindow window(parent, title, text, {QStringLiteral("OK")},
                                ui::QCWMessageWindow::kWarning);
    window.setWindowTitle(title);
    window.exec();
}

}  // namespace report
