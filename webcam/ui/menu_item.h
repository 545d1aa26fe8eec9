#pragma once
// Rows of the tray panel: MenuItem is one fixed entry (a tick label, the
// text and an empty right-hand label); OrvoItem is one camera row with its
// name, state text, battery level and lock.

#include <QLabel>
#include <QPushButton>
#include <QString>

class QHBoxLayout;

namespace ui {

class MenuItem : public QPushButton {
    Q_OBJECT
public:
    explicit MenuItem(const QString& text, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);

    bool greyed() const { return greyed_; }
    void setGreyed(bool greyed);
    bool hovered() const { return hovered_; }
    bool ticked() const { return ticked_; }
    void setTicked(bool ticked);

    // Left margin of the row's contents: the tick column's 24 px when some
    // camera is ticked, else 9 px. The tick label sits inside that margin.
    void setTickColumn(bool reserve);
    int leftMargin() const;

    // A push button measures only its own text; rows measure their labels.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QLabel* tickLabel() const { return tick_; }
    QLabel* nameLabel() const { return name_; }

signals:
    void Clicked(bool checked);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // Restyles labels and pictures after a change of greyed, hovered or ticked.
    void refresh();
    // Hooks for rows with more labels: the selector of the labels drawn in the
    // secondary colour, and the pictures to update for the current set.
    virtual QString secondaryLabels() const { return QStringLiteral("QLabel#right"); }
    virtual void refreshPictures(int icon_set) { (void)icon_set; }
    QHBoxLayout* rowLayout() const { return layout_; }

private:
    QString styleSheetForState() const;
    void placeTick();

    QString text_;
    bool greyed_ = false;
    bool hovered_ = false;
    bool ticked_ = false;
    QHBoxLayout* layout_ = nullptr;
    QLabel* tick_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* right_ = nullptr;
};

class OrvoItem : public MenuItem {
    Q_OBJECT
public:
    explicit OrvoItem(const QString& id, QWidget* parent = nullptr);

    const QString& id() const { return id_; }
    void setName(const QString& name);
    QString name() const { return name_text_; }
    void setStateText(const QString& state);
    QString stateText() const;
    // The label shows the value as given; the picture clamps it to 0..100.
    void setBattery(int percent);
    int battery() const { return battery_; }
    void setLocked(bool locked);
    bool locked() const { return locked_; }

    QLabel* stateLabel() const { return state_; }
    QLabel* batteryLabel() const { return battery_label_; }
    QLabel* batteryIconLabel() const { return battery_icon_; }
    QLabel* lockLabel() const { return lock_; }

signals:
    // The user clicked the row; `checked` is the state the row asks for
    // (the opposite of its current tick). The controller decides and ticks.
    void orvoActionToggled(const QString& id, bool checked);

protected:
    QString secondaryLabels() const override {
        return QStringLiteral("QLabel#state, QLabel#battery");
    }
    void refreshPictures(int icon_set) override;

private:
    void elideName();

    QString id_;
    QString name_text_;
    int battery_ = 0;
    bool locked_ = false;
    QLabel* state_ = nullptr;
    QLabel* battery_label_ = nullptr;
    QLabel* battery_icon_ = nullptr;
    QLabel* lock_ = nullptr;
};

}  // namespace ui
