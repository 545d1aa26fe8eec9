/*
 * Builds the tray panel's rows as flat push buttons whose visible content is a horizontal layout
 * of labels that ignore the mouse, with a tick picture placed by hand in the left margin. Every
 * change of greyed, hovered, ticked, battery or lock goes through refresh. refresh rebuilds the
 * style sheet for the state, picks an icon set (greyed over hovered over normal) and hands it to
 * the virtual refreshPictures hook. OrvoItem adds state, battery and lock labels to the inherited
 * layout. It turns a click into orvoActionToggled with the opposite of its current tick, and
 * leaves the tick itself to whoever receives the signal.
 */
#include "webcam/ui/menu_item.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>

#include "webcam/ui/icon_sets.h"

namespace ui {
namespace {

constexpr int kRowHeight = 25;
constexpr int kTickMargin = 24;
constexpr int kPlainMargin = 9;
constexpr int kTickX = 6;
// Names wider than this are elided, so a camera with a very long name cannot
// stretch the panel across the screen.
constexpr int kNameMaxWidth = 190;

QLabel* MakeLabel(const char* object_name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(object_name));
    // Names come from the network: never let them be read as markup.
    label->setTextFormat(Qt::PlainText);
    // Clicks and hover pass through to the row button beneath, so the whole row reacts as one
    // button.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

MenuItem::MenuItem(const QString& text, QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setFixedHeight(kRowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The tick label is never added to this layout; placeTick puts it at x = 6 inside the left
    // margin, so switching the margin between 9 and 24 px moves the name but never the tick.
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(kPlainMargin, 0, 9, 0);
    layout_->setSpacing(6);
    tick_ = MakeLabel("tick", this);
    tick_->hide();
    name_ = MakeLabel("name", this);
    right_ = MakeLabel("right", this);
    // Stretch 1 on the name pushes the right-hand label and anything added after it to the row's
    // right edge.
    layout_->addWidget(name_, 1);
    layout_->addWidget(right_);

    connect(this, &QPushButton::clicked, this, &MenuItem::Clicked);
    setText(text);
    // Virtual calls made from this constructor reach MenuItem's own secondaryLabels and
    // refreshPictures, not a subclass's; OrvoItem therefore calls refresh again at the end of its
    // constructor.
    refresh();
}

void MenuItem::setText(const QString& text) {
    text_ = text;
    name_->setText(text);
}

void MenuItem::setGreyed(bool greyed) {
    // Returning on an unchanged value avoids setting the same style sheet and pictures again.
    if (greyed_ == greyed)
        return;
    greyed_ = greyed;
    refresh();
}

void MenuItem::setTicked(bool ticked) {
    if (ticked_ == ticked)
        return;
    ticked_ = ticked;
    refresh();
}

void MenuItem::setTickColumn(bool reserve) {
    QMargins m = layout_->contentsMargins();
    m.setLeft(reserve ? kTickMargin : kPlainMargin);
    layout_->setContentsMargins(m);
    tick_->setVisible(reserve);
    placeTick();
}

int MenuItem::leftMargin() const {
    return layout_->contentsMargins().left();
}

QSize MenuItem::sizeHint() const {
    return QSize(layout_->sizeHint().width(), kRowHeight);
}

QSize MenuItem::minimumSizeHint() const {
    return QSize(layout_->minimumSize().width(), kRowHeight);
}

void MenuItem::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    refresh();
    QPushButton::enterEvent(event);
}

void MenuItem::leaveEvent(QEvent* event) {
    hovered_ = false;
    refresh();
    QPushButton::leaveEvent(event);
}

void MenuItem::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    placeTick();
}

void MenuItem::placeTick() {
    const QSize s = tick_->sizeHint();
    // Centres the tick vertically: in the 25 px row a 15 px high tick lands at y = (25 - 15) / 2 =
    // 5. It runs again on every resize and after each new pixmap.
    tick_->setGeometry(kTickX, (height() - s.height()) / 2, s.width(), s.height());
}

QString MenuItem::styleSheetForState() const {
    const QString button = QStringLiteral(
        "QPushButton { background: transparent; border: none; text-align: left;"
        " color: black; padding-left: 7px; }");
    // The selector of the labels drawn in the secondary colour; for an OrvoItem it is a grouped
    // selector, so one rule colours both state and battery.
    const QString sec = secondaryLabels();
    // Greyed is checked first, so a greyed row keeps its transparent background even under the
    // mouse and all its labels turn grey.
    if (greyed_)
        return button + QStringLiteral(" QLabel { color: #7e7e7e; }");
    if (hovered_) {
        return QStringLiteral(
                   "QPushButton { background-color: #3d60fc; border: none; border-radius: 3px;"
                   " text-align: left; color: grey; padding-left: 7px; }"
                   " QLabel#name { color: white; } %1 { color: #e4e8ff; }")
            .arg(sec);
    }
    return button +
           QStringLiteral(" QLabel#name { color: black; } %1 { color: #4e4e4e; }").arg(sec);
}

void MenuItem::refresh() {
    setStyleSheet(styleSheetForState());
    // Greyed wins over hovered: a busy camera does not light up.
    const IconSet set =
        greyed_ ? IconSet::kGreyed : (hovered_ ? IconSet::kHighlighted : IconSet::kNormal);
    // A greyed row never shows its tick, even while ticked_ stays true. adjustSize fits the label
    // to the new pixmap before placeTick centres it.
    tick_->setPixmap(Icon(set, ticked_ && !greyed_ ? kIconTick : kIconEmpty));
    tick_->adjustSize();
    placeTick();
    // The enum travels as an int through the virtual hook; OrvoItem casts it back.
    refreshPictures(static_cast<int>(set));
}

OrvoItem::OrvoItem(const QString& id, QWidget* parent) : MenuItem(QString(), parent), id_(id) {
    state_ = MakeLabel("state", this);
    battery_label_ = MakeLabel("battery", this);
    battery_icon_ = MakeLabel("batteryIcon", this);
    lock_ = MakeLabel("lock", this);
    nameLabel()->setMaximumWidth(kNameMaxWidth);
    QHBoxLayout* row = rowLayout();
    // The new labels follow the empty right-hand label, so the state, battery and lock sit after a
    // 12 px gap to the right of the name.
    row->addSpacing(12);
    row->addWidget(state_);
    row->addWidget(battery_label_);
    row->addWidget(battery_icon_);
    row->addWidget(lock_);
    // Runs alongside the base Clicked re-emission. The row's own tick is not changed here, so an
    // unticked row asks for true, and a ticked one for false.
    connect(this, &QPushButton::clicked, this, [this] { emit orvoActionToggled(id_, !ticked()); });
    refresh();
}

void OrvoItem::setName(const QString& name) {
    name_text_ = name;
    elideName();
}

void OrvoItem::elideName() {
    const QFontMetrics fm(nameLabel()->font());
    // Elides to the same 190 px the label is capped at, measured in the label's own font; name()
    // still returns the full text while text() returns the shortened one.
    const QString shown = fm.elidedText(name_text_, Qt::ElideRight, kNameMaxWidth);
    // The shortened text becomes the row text. The tool tip that follows carries the full name
    // only when something was cut off, and an empty tip clears an earlier one once the name fits.
    MenuItem::setText(shown);
    // A tool tip is read as rich text when it looks like it; escape it.
    setToolTip(shown == name_text_ ? QString() : name_text_.toHtmlEscaped());
}

void OrvoItem::setStateText(const QString& state) {
    state_->setText(state);
}

QString OrvoItem::stateText() const {
    return state_->text();
}

void OrvoItem::setBattery(int percent) {
    battery_ = percent;
    // The label shows the number as given, so 150 reads "150%" and -1 reads "-1%"; the picture
    // comes from BatteryIcon in refreshPictures.
    battery_label_->setText(QStringLiteral("%1%").arg(percent));
    refresh();
}

void OrvoItem::setLocked(bool locked) {
    // Unlike setGreyed there is no early return, so every call restyles the row.
    locked_ = locked;
    refresh();
}

void OrvoItem::refreshPictures(int icon_set) {
    const auto set = static_cast<IconSet>(icon_set);
    battery_icon_->setPixmap(Icon(set, BatteryIcon(battery_)));
    lock_->setPixmap(Icon(set, locked_ ? kIconLock : kIconEmpty));
    // The lock label is hidden while unlocked, so it takes no room in the row.
    lock_->setVisible(locked_);
}

}  // namespace ui
