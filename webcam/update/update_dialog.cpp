/*
 * Builds the updater's modal dialog from plain strings and turns each way of answering it into an
 * integer choice. Every button click and link activation goes through Choose, which records the
 * choice and its text, emits onUserAction and accepts the dialog. As a result, exec returns
 * Accepted only after one of these, and callers read userState and clickedText afterwards.
 */
#include "webcam/update/update_dialog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kButtonHeight = 30;
constexpr int kButtonMinWidth = 80;
constexpr int kButtonTextPadding = 20;

// The program's message icons when its resources are linked in; the
// style's own otherwise (tests, tools).
QString ResourceFor(QUpdateDialog::Icon icon) {
    // kIconInfo, and any value outside the enum, falls out of the switch to the info image.
    switch (icon) {
        case QUpdateDialog::kIconWarning:
            return QStringLiteral(":/res/res/message_icons/modal-icon-warning.png");
        case QUpdateDialog::kIconError:
            return QStringLiteral(":/res/res/message_icons/modal-icon-error.png");
        case QUpdateDialog::kIconSuccess:
            return QStringLiteral(":/res/res/message_icons/modal-icon-success.png");
        case QUpdateDialog::kIconInfo:
            break;
    }
    return QStringLiteral(":/res/res/message_icons/modal-icon-info.png");
}

// Used only when the resource image cannot be loaded; success maps to the style's apply icon.
QStyle::StandardPixmap PixmapFor(QUpdateDialog::Icon icon) {
    switch (icon) {
        case QUpdateDialog::kIconWarning:
            return QStyle::SP_MessageBoxWarning;
        case QUpdateDialog::kIconError:
            return QStyle::SP_MessageBoxCritical;
        case QUpdateDialog::kIconSuccess:
            return QStyle::SP_DialogApplyButton;
        case QUpdateDialog::kIconInfo:
            break;
    }
    return QStyle::SP_MessageBoxInformation;
}

}  // namespace

int QUpdateDialog::ChoiceForLabel(const QString& label) {
    static const struct {
        const char* label;
        int choice;
    } kChoices[] = {
        {"OK", 1},
        {"Install Update", 1},
        {"CANCEL", 2},
        {"Skip This Version", 2},
        {"YES", 3},
        {"NO", 4},
        {"Remind Me Later", 4},
        {"ABORT", 5},
        {"RETRY", 6},
        {"RECOVER FIRUDARE", 6},
        {"IGNORE", 7},
        {"ALWAYSNEWER", 8},
    };
    // Exact, case-sensitive match on the whole label, so "Ok" or "OK " yields 0.
    for (const auto& c : kChoices) {
        if (label == QLatin1String(c.label))
            return c.choice;
    }
    return 0;
}

QUpdateDialog::QUpdateDialog(QWidget* parent, const QString& title, const QString& heading,
                             const QString& message, const QStringList& buttons, Icon icon,
                             const QString& default_button)
    : QDialog(parent) {
    setWindowTitle(title);
    auto* root = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    auto* icon_label = new QLabel(this);
    const int icon_size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    // A resource path that is not linked in loads as a null pixmap, which selects the style's
    // standard icon at the same size instead.
    const QPixmap art(ResourceFor(icon));
    icon_label->setPixmap(
        art.isNull()
            ? style()->standardIcon(PixmapFor(icon)).pixmap(icon_size, icon_size)
            : art.scaled(icon_size, icon_size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon_label->setAlignment(Qt::AlignTop);
    top->addWidget(icon_label);

    auto* texts = new QVBoxLayout;
    heading_ = new QLabel(heading, this);
    QFont bold = heading_->font();
    bold.setBold(true);
    heading_->setFont(bold);
    heading_->setVisible(!heading.isEmpty());
    texts->addWidget(heading_);

    message_ = new QLabel(message, this);
    message_->setTextFormat(Qt::RichText);
    message_->setWordWrap(true);
    // Links are not opened; activating one ends the dialog as kLinkChoice, with the link target as
    // the clicked text.
    message_->setOpenExternalLinks(false);
    message_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(message_, &QLabel::linkActivated, this,
            [this](const QString& link) { Choose(kLinkChoice, link); });
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(message_);
    // Resizable, so the label is sized to the area's width and its word wrap takes effect.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    texts->addWidget(scroll);
    top->addLayout(texts, 1);
    root->addLayout(top);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (const QString& label : buttons) {
        auto* b = new QPushButton(label, this);
        const int text_width = b->fontMetrics().horizontalAdvance(label);
        b->setFixedHeight(kButtonHeight);
        b->setMinimumWidth(kButtonMinWidth);
        // Width runs from 80 up to the text width plus 20, never below 80: a 50-pixel label gives
        // a fixed 80, while a 120-pixel one may grow to 140.
        b->setMaximumWidth(std::max(kButtonMinWidth, text_width + kButtonTextPadding));
        b->setFocusPolicy(Qt::NoFocus);
        // Only an exact label match becomes the default button, which a QDialog triggers on Enter;
        // an empty default_button marks none.
        b->setDefault(!default_button.isEmpty() && label == default_button);
        connect(b, &QPushButton::clicked, this, [this, b] {
            // The property, when set, wins over the label.
            const QVariant state = b->property(kUserStateProperty);
            // An unset dynamic property reads as an invalid QVariant, so only buttons given
            // kUserStateProperty bypass the label table.
            if (state.isValid()) {
                Choose(state.toInt(), b->text());
            } else {
                Choose(ChoiceForLabel(b->text()), b->text());
            }
        });
        buttons_.append(b);
        row->addWidget(b);
    }
    root->addLayout(row);
}

void QUpdateDialog::Choose(int state, const QString& text) {
    // Stored before the signal so slots of onUserAction already see userState and clickedText;
    // accept then ends exec with Accepted.
    user_state_ = state;
    clicked_text_ = text;
    emit onUserAction(state);
    accept();
}

QPushButton* QUpdateDialog::button(const QString& label) const {
    // Returns the first button with this exact text, so of two equal labels only the earlier is
    // found; null when none matches.
    for (QPushButton* b : buttons_) {
        if (b->text() == label)
            return b;
    }
    return nullptr;
}

QString QUpdateDialog::message() const {
    return message_->text();
}

QString QUpdateDialog::heading() const {
    return heading_->text();
}
