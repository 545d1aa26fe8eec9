#include "webcam/app/message_box.h"

#include <QPushButton>

#include <algorithm>

namespace msgbox {

namespace {
constexpr qsizetype kMinTitleWidth = 60;  // widens the box so short messages read well
}

QString PaddedTitle(const QString& title, const QString& message) {
    const qsizetype width = std::max(message.size(), kMinTitleWidth);
    return title.size() < width ? title.leftJustified(width, QLatin1Char(' ')) : title;
}

std::unique_ptr<QMessageBox> MakeErrorBox(const QString& title, const QString& message) {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::Critical);
    box->setText(PaddedTitle(title, message));
    box->setInformativeText(message);
    box->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    return box;
}

}  // namespace msgbox
