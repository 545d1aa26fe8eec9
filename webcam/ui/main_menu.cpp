/*
 * Draws the tray panel: a frameless popup with a rounded grey background that lists camera rows
 * above fixed entries. Camera rows live in their own container, ordered by id through the QMap
 * cameras_, and a searching label stands in while there are none. Every public change ends in
 * relayout. relayout aligns the tick column, swaps the label and the container, and forces the
 * nested layouts to recompute. When the panel is shown, it also resizes the panel and places it
 * against the taskbar via PanelPosition. Any clicked entry hides the panel through buttonClicked.
 */
#include "webcam/ui/main_menu.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "webcam/base/log/app_log.h"
#include "webcam/ui/menu_item.h"

namespace ui {
namespace {

constexpr int kTickMargin = 24;
constexpr int kPlainMargin = 9;
constexpr int kMinWidth = 230;
constexpr int kMinHeight = 41;
constexpr int kCornerRadius = 7;
const QColor kBackground(0xcc, 0xcc, 0xcc);

// Children are activated before their parent so that the parent's size hint is computed from fresh
// child sizes. Both nested layouts and the layouts of child widgets are visited.
void ActivateRecursively(QLayout* layout) {
    if (!layout)
        return;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->layout())
            ActivateRecursively(item->layout());
        if (item->widget() && item->widget()->layout())
            ActivateRecursively(item->widget()->layout());
    }
    layout->invalidate();
    layout->activate();
}

// One past the last pixel, unlike QRect::right() and bottom(), so panel edges and available-area
// edges compare like for like.
int Right(const QRect& r) {
    return r.x() + r.width();
}
int Bottom(const QRect& r) {
    return r.y() + r.height();
}

}  // namespace

QPoint PanelPosition(const QRect& panel, const QRect& screen, const QRect& available,
                     const platform::AppBarData& taskbar, double ratio) {
    // Guards the device-to-logical division below against zero.
    if (ratio <= 0)
        ratio = 1;
    // When the taskbar reserves no space, the available area equals the whole screen. Its position
    // then has to come from its own rect, which is in device pixels.
    const bool auto_hidden = screen == available;
    const auto logical = [ratio](int device) { return static_cast<int>(device / ratio); };
    QRect r = panel;
    switch (taskbar.edge) {
        case platform::AppBarEdge::kBottom: {
            // Example with ratio 2, a 1920 x 1080 screen and an auto-hidden taskbar whose top is
            // 2120: the logical top is 1060 and the offset is 1080 - 1060 = 20, so a 300 px panel
            // gets top 1080 - 20 - 300 = 760.
            const int offset = auto_hidden ? Bottom(screen) - logical(taskbar.rect.top) : 0;
            if (Bottom(r) != Bottom(available))
                r.moveTop(Bottom(available) - offset - r.height());
            if (Right(r) != Right(available))
                r.moveLeft(Right(available) - r.width());
            break;
        }
        case platform::AppBarEdge::kRight: {
            const int offset = auto_hidden ? Right(screen) - logical(taskbar.rect.left) : 0;
            if (Right(r) != Right(available))
                r.moveLeft(Right(available) - offset - r.width());
            if (Bottom(r) != Bottom(available))
                r.moveTop(Bottom(available) - r.height());
            break;
        }
        case platform::AppBarEdge::kTop:
            // The top edge always moves the panel: just below the available area's top, or below
            // an auto-hidden taskbar's bottom edge.
            r.moveTop(available.y() + (auto_hidden ? logical(taskbar.rect.bottom) : 0));
            if (Right(r) != Right(available))
                r.moveLeft(Right(available) - r.width());
            break;
        case platform::AppBarEdge::kLeft:
            r.moveLeft(auto_hidden ? logical(taskbar.rect.right) : available.x());
            if (Bottom(r) != Bottom(available))
                r.moveTop(Bottom(available) - r.height());
            break;
        default:
            // An unknown edge leaves the panel where the anchor put it.
            return panel.topLeft();
    }
    return r.topLeft();
}

QMainMenu::QMainMenu(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Popup),
      modifiers_([] { return QGuiApplication::queryKeyboardModifiers(); }) {
    // Lets the corners outside the rounded rectangle in paintEvent stay transparent.
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setObjectName(QStringLiteral("QMainMenu"));

    main_ = new QVBoxLayout(this);
    main_->setContentsMargins(4, 6, 4, 6);
    main_->setSpacing(0);
    main_->setSizeConstraint(QLayout::SetMinimumSize);

    searching_ = new QLabel(QStringLiteral("Looking for orvo cameras..."), this);
    searching_->setTextFormat(Qt::PlainText);
    searching_->setFixedHeight(25);
    searching_->setStyleSheet(QStringLiteral("QLabel { color: #4e4e4e; }"));
    main_->addWidget(searching_);

    container_ = new QWidget(this);
    rows_ = new QVBoxLayout(container_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    main_->addWidget(container_);
    container_->hide();

    camera_separator_ = addSeparator();
    for (const char* text :
         {"Check for updates...", "Help", "About", "Open Source licenses", "Report problem"})
        addFixed(QString::fromLatin1(text));
    addSeparator();
    debug_item_ = addFixed(QStringLiteral("Debug window"));
    MenuItem* exit = addFixed(QStringLiteral("Exit"));

    // The indices follow the loop's order above; debug and exit are fixed_[5] and fixed_[6] and
    // are connected by pointer instead.
    connect(fixed_[0], &MenuItem::Clicked, this, &QMainMenu::updateActionTriggered);
    connect(fixed_[1], &MenuItem::Clicked, this, &QMainMenu::helpActionTriggered);
    connect(fixed_[2], &MenuItem::Clicked, this, &QMainMenu::aboutActionTriggered);
    connect(fixed_[3], &MenuItem::Clicked, this, &QMainMenu::licenseActionTriggered);
    connect(fixed_[4], &MenuItem::Clicked, this, &QMainMenu::reportActionTriggered);
    connect(debug_item_, &MenuItem::Clicked, this, &QMainMenu::debugActionTriggered);
    connect(exit, &MenuItem::Clicked, this, &QMainMenu::exitActionTriggered);
    relayout();
}

MenuItem* QMainMenu::addFixed(const QString& text) {
    auto* item = new MenuItem(text, this);
    main_->addWidget(item);
    fixed_.append(item);
    // Every fixed entry, like every camera row, also hides the panel on click, besides emitting
    // its own signal.
    connect(item, &MenuItem::Clicked, this, &QMainMenu::buttonClicked);
    return item;
}

QWidget* QMainMenu::addSeparator() {
    auto* holder = new QWidget(this);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(10, 4, 10, 4);
    auto* line = new QWidget(holder);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet(QStringLiteral("background-color: #8e8e8e;"));
    layout->addWidget(line);
    main_->addWidget(holder);
    return holder;
}

void QMainMenu::AddCamera(const QString& id, const QString& name, const QString& state, int battery,
                          bool locked, bool disabled) {
    // A repeated id replaces the old row instead of adding a second one.
    if (cameras_.contains(id))
        RemoveCamera(id);
    auto* item = new OrvoItem(id, container_);
    item->setName(name);
    item->setStateText(state);
    item->setBattery(battery);
    item->setLocked(locked);
    item->setDisabled(disabled);
    item->setTicked(false);
    // Rows keep the map's order, which is the order of their ids.
    cameras_.insert(id, item);
    // The row index is the id's position in the sorted map: with ids "a" and "c" present, adding
    // "b" inserts at index 1.
    rows_->insertWidget(static_cast<int>(std::distance(cameras_.begin(), cameras_.find(id))), item);
    // Shown now, not by the layout's later event, so that the size hint below
    // already counts the row.
    item->show();
    connect(item, &OrvoItem::orvoActionToggled, this, &QMainMenu::orvoActionToggled);
    connect(item, &MenuItem::Clicked, this, &QMainMenu::buttonClicked);
    relayout();
}

void QMainMenu::UpdateCamera(const QString& id, const QString& name, const QString& state,
                             int battery, bool locked, bool greyed) {
    // Unknown ids are ignored; unlike AddCamera, this sets greyed, not disabled.
    OrvoItem* item = cameras_.value(id);
    if (!item)
        return;
    item->setName(name);
    item->setStateText(state);
    item->setBattery(battery);
    item->setLocked(locked);
    item->setGreyed(greyed);
    relayout();
}

void QMainMenu::RemoveCamera(const QString& id) {
    OrvoItem* item = cameras_.take(id);
    if (!item)
        return;
    rows_->removeWidget(item);
    // Hidden at once so the relayout below no longer counts it; deleteLater destroys it from the
    // event loop.
    item->hide();
    item->deleteLater();
    relayout();
}

void QMainMenu::SelectCamera(const QString& id) {
    // An empty id greys every row; otherwise only the row with that id stays ungreyed, so
    // selecting "b" greys "a" and "c".
    for (auto it = cameras_.begin(); it != cameras_.end(); ++it)
        it.value()->setGreyed(id.isEmpty() || it.key() != id);
    relayout();
}

void QMainMenu::SetTicked(const QString& id, bool ticked) {
    if (OrvoItem* item = cameras_.value(id)) {
        item->setTicked(ticked);
        relayout();
    }
}

void QMainMenu::SetStateText(const QString& id, const QString& state) {
    if (OrvoItem* item = cameras_.value(id)) {
        item->setStateText(state);
        relayout();
    }
}

QStringList QMainMenu::CameraIds() const {
    return cameras_.keys();
}

OrvoItem* QMainMenu::cameraItem(const QString& id) const {
    return cameras_.value(id);
}

MenuItem* QMainMenu::fixedItem(const QString& text) const {
    for (MenuItem* item : fixed_) {
        if (item->text() == text)
            return item;
    }
    return nullptr;
}

int QMainMenu::tickColumnMargin() const {
    // 24 px while any camera row is ticked, otherwise 9 px.
    for (OrvoItem* item : cameras_) {
        if (item->ticked())
            return kTickMargin;
    }
    return kPlainMargin;
}

void QMainMenu::relayout() {
    const int margin = tickColumnMargin();
    const bool reserve = margin == kTickMargin;
    // All rows and fixed entries reserve the tick column together so their text lines up, and the
    // searching label takes the same left margin.
    for (OrvoItem* item : cameras_)
        item->setTickColumn(reserve);
    for (MenuItem* item : fixed_)
        item->setTickColumn(reserve);
    searching_->setContentsMargins(margin, 0, 9, 0);
    searching_->setVisible(cameras_.isEmpty());
    container_->setVisible(!cameras_.isEmpty());
    ActivateRecursively(layout());
    // A hidden panel is only laid out; setVisible does the sizing and placing when it opens.
    if (isVisible())
        resizeAndPlace();
}

void QMainMenu::resizeAndPlace() {
    const QSize s = sizeHint();
    resize(s);
    place(s);
}

QSize QMainMenu::sizeHint() const {
    // At least 41 px high and wide enough for the fixed entries; then as
    // large as the visible rows ask for.
    return QSize(kMinWidth, kMinHeight).expandedTo(main_->sizeHint());
}

void QMainMenu::setVisible(bool visible) {
    if (visible) {
        // The debug entry appears only when Ctrl is held as the panel opens; a null modifiers_
        // hides it.
        debug_item_->setVisible(modifiers_ && (modifiers_() & Qt::ControlModifier));
        relayout();
        // Sized and placed before QWidget::setVisible so the panel first appears at its final size
        // and spot, since relayout alone skips placing while the panel is hidden.
        resizeAndPlace();
    }
    QWidget::setVisible(visible);
}

void QMainMenu::buttonClicked() {
    hide();
}

// Moves to the anchor corner at the current size without resizing.
void QMainMenu::adjustPos() {
    place(size());
}

void QMainMenu::place(const QSize& size) {
    const QPoint anchor = anchor_.topLeft();
    const QRect panel(anchor, size);

    QScreen* found = nullptr;
    // The first screen whose geometry holds the anchor wins; each screen checked on the way is
    // logged.
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        const QRect v = screen->virtualGeometry();
        applog::Log(applog::Timed("QMainMenu", "adjustPos",
                                  QStringLiteral("screen (%1,%2 %3x%4), pos (%5,%6), virtual "
                                                 "screen (%7,%8 %9x%10), devicePerPixel(%11) ")
                                      .arg(g.x())
                                      .arg(g.y())
                                      .arg(g.width())
                                      .arg(g.height())
                                      .arg(anchor.x())
                                      .arg(anchor.y())
                                      .arg(v.x())
                                      .arg(v.y())
                                      .arg(v.width())
                                      .arg(v.height())
                                      .arg(screen->devicePixelRatio())));
        if (g.contains(anchor)) {
            found = screen;
            break;
        }
    }
    if (!found) {
        applog::Log(applog::Timed("QMainMenu", "adjustPos",
                                  QStringLiteral("Screen backup not found. Draw on primary! ")));
        found = QGuiApplication::primaryScreen();
    }
    // With no screen at all, the panel stays where it is.
    if (!found)
        return;

    const QRect screen = found->geometry();
    const QRect available = found->availableGeometry();
    const double ratio = found->devicePixelRatio();
    // The taskbar's edge and rect come from the platform layer for this screen; PanelPosition then
    // snaps the panel to it.
    const platform::AppBarData taskbar = platform::GetTaskbarPos(screen, available, ratio);
    move(PanelPosition(panel, screen, available, taskbar, ratio));
}

void QMainMenu::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layout may grow the window on its own (a row's text got longer);
    // keep it against the taskbar corner.
    if (isVisible())
        place(event->size());
}

void QMainMenu::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0xa8, 0xa8, 0xa8));
    p.setBrush(kBackground);
    // Inset by half a pixel so the 1 px antialiased border falls on pixel centres instead of being
    // blurred across two pixels.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
}

}  // namespace ui
