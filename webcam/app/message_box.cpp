/*
 * Builds the modal boxes declared in the header. Each factory goes through MakeBox, which sets the
 * icon, puts the padded title in the main text and the message in the informative text, and then
 * adds its own buttons. Ask runs a question box until it closes and then reads the role of the
 * button the user clicked.
 */
#include "webcam/app/message_box.h"

#include <QPushButton>

#include <algorithm>

namespace msgbox {

namespace {
constexpr qsizetype kMinTitleWidth = 60;  // widens the box so short messages read well
}

QString PaddedTitle(const QString& title, const QString& message) {
    // For a 10-character message the width is 60, and for a 75-character message it is 75, so the
    // title line is at least as wide as the message under it.
    const qsizetype width = std::max(message.size(), kMinTitleWidth);
    return title.size() < width ? title.leftJustified(width, QLatin1Char(' ')) : title;
}

namespace {

std::unique_ptr<QMessageBox> MakeBox(QMessageBox::Icon icon, const QString& title,
                                     const QString& message) {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(icon);
    box->setText(PaddedTitle(title, message));
    box->setInformativeText(message);
    return box;
}

}  // namespace

std::unique_ptr<QMessageBox> MakeErrorBox(const QString& title, const QString& message) {
    auto box = MakeBox(QMessageBox::Critical, title, message);
    box->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    return box;
}

std::unique_ptr<QMessageBox> MakeWarningBox(const QString& title, const QString& message) {
    auto box = MakeBox(QMessageBox::Warning, title, message);
    box->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    return box;
}

std::unique_ptr<QMessageBox> MakeQuestionBox(const QString& title, const QString& message) {
    auto box = MakeBox(QMessageBox::Question, title, message);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* ok = box->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    return box;
}

bool Ask(const QString& title, const QString& message) {
    auto box = MakeQuestionBox(title, message);
    box->exec();
    // A null clicked button counts as a refusal, the same as Cancel.
    const QAbstractButton* clicked = box->clickedButton();
    return clicked &&
           box->buttonRole(const_cast<QAbstractButton*>(clicked)) == QMessageBox::AcceptRole;
}

}  // namespace msgbox
