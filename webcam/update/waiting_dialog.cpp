/*
 * Builds the update's progress window and keeps its label, bar and button so callers can change
 * the message, caption and percentage later. The constructor stacks a logo and bold title beside
 * the message, then the bar, then a right-aligned button. setProgress drives the bar, and reject
 * closes the window before emitting closed.
 */
#include "webcam/update/waiting_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

QWaitingDialog::QWaitingDialog(QWidget* parent, const QString& title, const QString& text)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setWindowTitle(title);
    auto* root = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* logo = new QLabel(this);
    // The product logo when the program's resources are linked in.
    const QPixmap art(QStringLiteral(":/images/icon-macos.png"));
    // Falls back to the style's computer icon when the resource image can't be loaded; either way
    // the logo fits within 48 by 48.
    logo->setPixmap(art.isNull()
                        ? style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48)
                        : art.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    top->addWidget(logo);
    auto* texts = new QVBoxLayout;
    auto* heading = new QLabel(title, this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    texts->addWidget(heading);
    text_ = new QLabel(text, this);
    texts->addWidget(text_);
    top->addLayout(texts, 1);
    root->addLayout(top);

    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    // A fixed format replaces Qt's own text, so setProgress must rewrite it on every update.
    bar_->setFormat(QStringLiteral("%1%  ").arg(0));
    root->addWidget(bar_);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    button_ = new QPushButton(QStringLiteral("CANCEL"), this);
    button_->setFixedHeight(30);
    button_->setMinimumWidth(80);
    button_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(button_);
    root->addLayout(row);
    setMinimumWidth(360);
}

void QWaitingDialog::setText(const QString& text) {
    text_->setText(text);
}

QString QWaitingDialog::text() const {
    return text_->text();
}

void QWaitingDialog::setButtonText(const QString& text) {
    button_->setText(text);
}

void QWaitingDialog::setProgress(qint64 received, qint64 total) {
    if (total <= 0) {
        bar_->setRange(0, 0);
        return;
    }
    // Clamping keeps the percent in 0..100: 50 of 200 gives 25, and 300 of 200 gives 100.
    const qint64 clamped = std::clamp<qint64>(received, 0, total);
    const int percent = static_cast<int>(clamped * 100 / total);
    bar_->setRange(0, 100);
    bar_->setValue(percent);
    bar_->setFormat(QStringLiteral("%1%  ").arg(percent));
}

void QWaitingDialog::reject() {
    // The dialog is already hidden and its result set to Rejected when listeners receive closed.
    QDialog::reject();
    emit closed();
}
