/*
 * Builds a modal dark dialog with an optional icon, a bold heading coloured by the icon kind, a
 * scrollable message and a right-aligned row of buttons. An optional check box and radio pair are
 * inserted above that row. Each button, and each link in the message, ends in choose, which
 * records the user state and the clicked text, emits onUserAction and accepts the dialog; exec
 * then returns the recorded state. A button's state comes from its kUserStateProperty when that is
 * set, else from the kLabels table by its exact label.
 */
#include "webcam/ui/message_window.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {
namespace {

constexpr int kButtonHeight = 30;
constexpr int kButtonMinWidth = 80;

struct LabelState {
    const char* label;
    int state;
};

// Labels are matched exactly and case-sensitively, so "Ok" or "Yes" give kNone; two different
// labels lead to kRetry.
constexpr LabelState kLabels[] = {
    {"OK", QCWMessageWindow::kOk},
    {"CANCEL", QCWMessageWindow::kCancel},
    {"YES", QCWMessageWindow::kYes},
    {"NO", QCWMessageWindow::kNo},
    {"ABORT", QCWMessageWindow::kAbort},
    {"RETRY", QCWMessageWindow::kRetry},
    {"RECOVER FIRMWARE", QCWMessageWindow::kRetry},
    {"IGNORE", QCWMessageWindow::kIgnore},
    {"ALWAYSNEWER", QCWMessageWindow::kAlwaysNewer},
};

// A dark window, so that every heading colour (white, green, yellow, red,
// blue) reads well.
constexpr char kWindowStyle[] =
    "QDialog { background-color: #2b2d33; }"
    " QLabel { color: #e8e9ec; }"
    " QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }"
    " QCheckBox, QRadioButton { color: #e8e9ec; }"
    " QPushButton { background-color: #474a55; color: #ffffff; border: none;"
    "   border-radius: 4px; padding: 0 10px; }"
    " QPushButton:hover { background-color: #565a67; }"
    " QPushButton:default { background-color: #3d60fc; }"
    " QPushButton:default:hover { background-color: #5474ff; }";

}  // namespace

int QCWMessageWindow::StateForLabel(const QString& label) {
    for (const LabelState& entry : kLabels) {
        if (label == QLatin1String(entry.label))
            return entry.state;
    }
    // Unknown labels report kNone, the same value user_state_ starts with.
    return kNone;
}

QString QCWMessageWindow::IconResource(IconKind kind) {
    switch (kind) {
        case kSuccess:
            return QStringLiteral(":/res/res/message_icons/modal-icon-success.png");
        case kWarning:
            return QStringLiteral(":/res/res/message_icons/modal-icon-warning.png");
        case kError:
            return QStringLiteral(":/res/res/message_icons/modal-icon-error.png");
        case kInfo:
            return QStringLiteral(":/res/res/message_icons/modal-icon-info.png");
        case kNoIcon:
            break;
    }
    // kNoIcon gives an empty path, which the constructor uses to hide the icon label.
    return QString();
}

QString QCWMessageWindow::HeadingStyle(IconKind kind) {
    switch (kind) {
        case kSuccess:
            return QStringLiteral("QLabel{ color: #6dc067; }");
        case kWarning:
            return QStringLiteral("QLabel{ color: #f6db35; }");
        case kError:
            return QStringLiteral("QLabel{ color: #cf202e; }");
        case kInfo:
            return QStringLiteral("QLabel{ color: #4085be; }");
        case kNoIcon:
            break;
    }
    // kNoIcon keeps a white heading on the dark background.
    return QStringLiteral("QLabel{ color: #ffffff; }");
}

QCWMessageWindow::QCWMessageWindow(QWidget* parent, const QString& heading, const QString& message,
                                   const QStringList& buttons, IconKind icon, Qt::WindowFlags flags,
                                   const QSize& fixed_size, const QString& default_button)
    : QDialog(parent, flags | (parent ? Qt::WindowFlags() : Qt::WindowStaysOnTopHint)) {
    setStyleSheet(QString::fromLatin1(kWindowStyle));
    setWindowTitle(heading);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 16);
    outer->setSpacing(16);

    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    const QString resource = IconResource(icon);
    if (!resource.isEmpty())
        icon_->setPixmap(QPixmap(resource));
    // The icon label is hidden for kNoIcon, so the body takes the whole width.
    icon_->setVisible(!resource.isEmpty());
    outer->addWidget(icon_, 0, Qt::AlignTop);

    body_ = new QVBoxLayout;
    body_->setSpacing(10);
    outer->addLayout(body_, 1);

    heading_ = new QLabel(heading, this);
    // The heading is always plain text while the message uses the given format, AutoText by
    // default, so only the message can carry links.
    heading_->setTextFormat(Qt::PlainText);
    heading_->setWordWrap(true);
    QFont heading_font = heading_->font();
    heading_font.setBold(true);
    // The heading is 1.25 times the inherited size, so 9 pt becomes 11.25 pt.
    heading_font.setPointSizeF(heading_font.pointSizeF() * 1.25);
    heading_->setFont(heading_font);
    heading_->setStyleSheet(HeadingStyle(icon));
    body_->addWidget(heading_);

    message_ = new QLabel(this);
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // Links are reported as a choice (9); the window opens nothing itself.
    message_->setOpenExternalLinks(false);
    QPalette links = message_->palette();
    links.setColor(QPalette::Link, QColor(0x8f, 0xa8, 0xff));
    message_->setPalette(links);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // The link is stored before choose, so activatedLink() is already set when onUserAction(9)
    // goes out; clickedText() becomes empty.
    connect(message_, &QLabel::linkActivated, this, [this](const QString& link) {
        activated_link_ = link;
        choose(kLinkActivated, QString());
    });
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(message_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With no horizontal scroll bar and a resizable widget, long lines wrap to the scroll area's
    // width, at least 320 px, and only the height scrolls.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(320);
    body_->addWidget(scroll, 1);
    setMessage(message);

    button_row_ = new QHBoxLayout;
    button_row_->setSpacing(8);
    button_row_->addStretch(1);
    // body_ now holds the heading, the scroll area, this spacing and the button row, in that
    // order; setCheckBox and setRadioButtons insert just before the spacing.
    body_->addSpacing(6);
    body_->addLayout(button_row_);

    for (const QString& label : buttons) {
        auto* b = new QPushButton(label, this);
        addButton(b);
        // The comparison is exact, and an empty default_button marks no button as default.
        if (!default_button.isEmpty() && label == default_button)
            b->setDefault(true);
    }
    if (fixed_size.isValid())
        setFixedSize(fixed_size);
}

void QCWMessageWindow::styleButton(QPushButton* button) {
    const int text_width = QFontMetrics(button->font()).horizontalAdvance(button->text());
    button->setFixedHeight(kButtonHeight);
    button->setMinimumWidth(kButtonMinWidth);
    // The width is the text plus 20 px, matching the style sheet's 10 px padding on each side, but
    // never under 80. A 40 px text gives exactly 80 px; a 100 px text lets the button range from
    // 80 to 120 px.
    button->setMaximumWidth(std::max(kButtonMinWidth, text_width + 20));
    button->setFocusPolicy(Qt::NoFocus);
    // No focus and no auto-default, so Enter triggers only a button that was made default
    // explicitly, not whichever button was last focused.
    button->setAutoDefault(false);
}

QPushButton* QCWMessageWindow::addCustomButton(const QString& text, int state) {
    auto* b = new QPushButton(text, this);
    // The property is set before addButton, though the click handler reads it only at click time.
    b->setProperty(kUserStateProperty, state);
    addButton(b);
    return b;
}

void QCWMessageWindow::addButton(QPushButton* button) {
    // Reparents a button made elsewhere, so it is owned and deleted with the window.
    button->setParent(this);
    styleButton(button);
    button_row_->addWidget(button);
    buttons_.append(button);
    connect(button, &QPushButton::clicked, this, [this, button] {
        // Read when clicked, so a property set after addButton still counts; a valid property wins
        // over the label table.
        const QVariant custom = button->property(kUserStateProperty);
        const int state = custom.isValid() ? custom.toInt() : StateForLabel(button->text());
        choose(state, button->text());
    });
}

void QCWMessageWindow::choose(int state, const QString& text) {
    user_state_ = state;
    clicked_text_ = text;
    // The signal goes out before accept, so a receiver sees userState() and clickedText() already
    // set while the dialog is still open.
    emit onUserAction(state);
    accept();
}

void QCWMessageWindow::setMessage(const QString& text, Qt::TextFormat format) {
    message_->setTextFormat(format);
    message_->setText(text);
}

QString QCWMessageWindow::message() const {
    return message_->text();
}

void QCWMessageWindow::setCheckBox(const QString& text, bool checked) {
    if (!check_) {
        check_ = new QCheckBox(this);
        // With heading 0, scroll area 1, spacing 2 and button row 3, the index is 3 - 1 = 2, so
        // the box lands above the spacing, which stays between it and the buttons. The box is
        // created once; later calls only change its text and state.
        body_->insertWidget(body_->indexOf(button_row_) - 1, check_);
    }
    check_->setText(text);
    check_->setChecked(checked);
}

bool QCWMessageWindow::checkBoxState() const {
    // False when no check box was ever added.
    return check_ && check_->isChecked();
}

void QCWMessageWindow::setRadioButtons(const QString& first, const QString& second) {
    if (!radio_first_) {
        radio_first_ = new QRadioButton(this);
        radio_second_ = new QRadioButton(this);
        auto* row = new QHBoxLayout;
        row->addWidget(radio_first_);
        row->addWidget(radio_second_);
        row->addStretch(1);
        // Inserted the same way as the check box; after a check box the button row is at 4, so the
        // radios go to 3 and follow it. Only the first creation selects the first button.
        body_->insertLayout(body_->indexOf(button_row_) - 1, row);
        radio_first_->setChecked(true);
    }
    radio_first_->setText(first);
    radio_second_->setText(second);
}

bool QCWMessageWindow::firstRadioChecked() const {
    return radio_first_ && radio_first_->isChecked();
}

QPushButton* QCWMessageWindow::button(const QString& label) const {
    for (QPushButton* b : buttons_) {
        if (b->text() == label)
            return b;
    }
    return nullptr;
}

int QCWMessageWindow::exec() {
    // Closing or pressing Escape reaches no choose, so the result stays as it was: kNone on the
    // first run, or the earlier choice on a reused window.
    QDialog::exec();
    return user_state_;
}

QSize QCWMessageWindow::sizeHint() const {
    // Starts from the layout's hint raised to the layout's minimum, then raises it to the widget's
    // minimum and lowers it to the widget's maximum when those were set. After setFixedSize(500,
    // 200) both bounds are 500×200, and so is the hint.
    QSize s = layout()->sizeHint().expandedTo(layout()->minimumSize());
    const QSize min = minimumSize();
    const QSize max = maximumSize();
    if (min.width() > 0 || min.height() > 0)
        s = s.expandedTo(min);
    if (max.width() < QWIDGETSIZE_MAX || max.height() < QWIDGETSIZE_MAX)
        s = s.boundedTo(max);
    return s;
}

}  // namespace ui
