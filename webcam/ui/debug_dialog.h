#pragma once
// The hidden debug window: live sync, audio and video statistics, and a few
// settings that are not meant for every user.

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace ui {

class DebugDialog : public QDialog {
    Q_OBJECT
public:
    DebugDialog(bool force_full_hd, bool corvin_support, QWidget* parent = nullptr);

    // Shows the interval in whole minutes; emits nothing.
    void SetUpdateInterval(int interval_ms);

    QTabWidget* tabs() const { return tabs_; }
    QLabel* syncLabel() const { return sync_; }
    QLabel* audioLabel() const { return audio_; }
    QLabel* videoLabel() const { return video_; }
    QLineEdit* intervalEdit() const { return interval_; }
    QCheckBox* forceFullHdBox() const { return force_full_hd_; }
    QCheckBox* corvinBox() const { return corvin_; }
    QCheckBox* pausedBox() const { return paused_; }
    QPushButton* resetButton() const { return reset_; }
    QPushButton* crashButton() const { return crash_; }

signals:
    void setUpdateInterval(const int interval_ms);
    void setForce1080(bool on);
    void enableCorvinSupport(bool on);
    void resetStatistics();

public slots:
    // Each does nothing while "Paused" is checked.
    void OnSyncStatistics(const QString& text);
    void OnAudioStatistics(const QString& text);
    void OnVideoStatistics(const QString& text);

private:
    void OnIntervalEdited(const QString& text);

    QTabWidget* tabs_ = nullptr;
    QLabel* sync_ = nullptr;
    QLabel* audio_ = nullptr;
    QLabel* video_ = nullptr;
    QLineEdit* interval_ = nullptr;
    QCheckBox* force_full_hd_ = nullptr;
    QCheckBox* corvin_ = nullptr;
    QCheckBox* paused_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* crash_ = nullptr;
};

}  // namespace ui
