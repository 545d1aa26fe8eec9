#pragma once
// The tray panel: a frameless popup listing the cameras found on the network,
// one OrvoItem per camera, followed by the fixed entries.

#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

#include "platform/app_bar.h"

class QLabel;
class QVBoxLayout;

namespace ui {

class MenuItem;
class OrvoItem;

// Where the panel goes for a taskbar on the given edge. `panel` holds the
// panel's start geometry (the anchor's top-left corner and the panel's size);
// geometries are logical pixels, the taskbar rectangle device pixels, as the
// shell reports it. Auto-hidden means the screen has no reserved area.
QPoint PanelPosition(const QRect& panel, const QRect& screen, const QRect& available,
                     const platform::AppBarData& taskbar, double ratio);

class QMainMenu : public QWidget {
    Q_OBJECT
public:
    explicit QMainMenu(QWidget* parent = nullptr);

    void AddCamera(const QString& id, const QString& name, const QString& state, int battery,
                   bool locked, bool disabled);
    void UpdateCamera(const QString& id, const QString& name, const QString& state, int battery,
                      bool locked, bool greyed);
    void RemoveCamera(const QString& id);
    void SelectCamera(const QString& id);
    void SetTicked(const QString& id, bool ticked);
    void SetStateText(const QString& id, const QString& state);
    QStringList CameraIds() const;

    // The row of a camera, or nullptr; for the controller's tests and the gallery.
    OrvoItem* cameraItem(const QString& id) const;
    MenuItem* fixedItem(const QString& text) const;
    QLabel* searchingLabel() const { return searching_; }
    // 24 px while some camera is ticked, else 9 px.
    int tickColumnMargin() const;

    // Shows the "Debug window" entry when Ctrl is held at that moment, then
    // lays out, resizes to the size hint and positions the panel.
    void setVisible(bool visible) override;
    QSize sizeHint() const override;

    // The tray icon's geometry: the panel is placed next to it on the taskbar's side.
    void setAnchor(const QRect& anchor) { anchor_ = anchor; }
    QRect anchor() const { return anchor_; }
    void adjustPos();

    // Where the Ctrl state comes from; the default asks the window system.
    void setModifierSource(std::function<Qt::KeyboardModifiers()> source) {
        modifiers_ = std::move(source);
    }

signals:
    void updateActionTriggered();
    void helpActionTriggered();
    void aboutActionTriggered();
    void licenseActionTriggered();
    void reportActionTriggered();
    void debugActionTriggered();
    void exitActionTriggered();
    void orvoActionToggled(const QString& id, bool checked);

public slots:
    // Ends the interaction after any row was clicked.
    void buttonClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MenuItem* addFixed(const QString& text);
    QWidget* addSeparator();
    void relayout();
    // Resizes to the size hint and places the panel for that size: a visible
    // window's size() follows a resize only once the window system confirms it.
    void resizeAndPlace();
    void place(const QSize& size);

    QRect anchor_;
    QLabel* searching_ = nullptr;
    QWidget* container_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QVBoxLayout* main_ = nullptr;
    QWidget* camera_separator_ = nullptr;
    QMap<QString, OrvoItem*> cameras_;
    QList<MenuItem*> fixed_;
    MenuItem* debug_item_ = nullptr;
    std::function<Qt::KeyboardModifiers()> modifiers_;
};

}  // namespace ui
