/*
 * Builds the debug dialog: three read-only statistics tabs fed by the OnSyncStatistics,
 * OnAudioStatistics and OnVideoStatistics slots, and a settings tab whose controls are wired to
 * the class's signals. The interval field works in minutes, while its signal and its setter work
 * in milliseconds, converted through kMsPerMinute. The "Paused" box is read on every statistics
 * update, so unticking it lets the next update through without any other call.
 */
#include "webcam/ui/debug_dialog.h"

#include <QCheckBox>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdlib>

#include "webcam/base/log/app_log.h"

namespace ui {
namespace {

constexpr int kMsPerMinute = 60000;

// Makes one statistics tab and returns its label for later setText calls. The label sits in a
// resizable scroll area, so long statistics text scrolls instead of growing the dialog, and addTab
// reparents the scroll area to the tab widget.
QLabel* StatisticsTab(QTabWidget* tabs, const QString& title) {
    auto* label = new QLabel;
    QFont mono(QStringLiteral("PT Mono"));
    mono.setStyleHint(QFont::Monospace);
    label->setFont(mono);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMargin(8);
    auto* scroll = new QScrollArea;
    scroll->setWidget(label);
    scroll->setWidgetResizable(true);
    tabs->addTab(scroll, title);
    return label;
}

}  // namespace

DebugDialog::DebugDialog(bool force_full_hd, bool corvin_support, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("Debug"));
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);

    sync_ = StatisticsTab(tabs_, QStringLiteral("Sync"));
    audio_ = StatisticsTab(tabs_, QStringLiteral("Audio"));
    video_ = StatisticsTab(tabs_, QStringLiteral("Video"));

    auto* settings = new QWidget;
    auto* form = new QVBoxLayout(settings);
    auto* interval_row = new QHBoxLayout;
    interval_row->addWidget(new QLabel(QStringLiteral("Auto-check update period(min):")));
    interval_ = new QLineEdit;
    // The validator is parented to the edit, which owns and deletes it. It limits input to
    // 1..1440, so at most 1440 * 60000 = 86,400,000 ms reaches setUpdateInterval, well within int.
    interval_->setValidator(new QIntValidator(1, 1440, interval_));
    interval_->setMaximumWidth(90);
    interval_row->addWidget(interval_);
    interval_row->addStretch(1);
    form->addLayout(interval_row);

    force_full_hd_ =
        new QCheckBox(QStringLiteral("Force FullHD(Manuall reconnect to camera is needed)"));
    corvin_ = new QCheckBox(QStringLiteral("Enable Corvin Support"));
    paused_ = new QCheckBox(QStringLiteral("Paused"));
    // Initial states are set before the connect calls below, so they never emit the two
    // toggled-driven signals back to the caller.
    force_full_hd_->setChecked(force_full_hd);
    corvin_->setChecked(corvin_support);
    form->addWidget(force_full_hd_);
    form->addWidget(corvin_);
    form->addWidget(paused_);

    auto* buttons = new QHBoxLayout;
    reset_ = new QPushButton(QStringLiteral("Reset"));
    crash_ = new QPushButton(QStringLiteral("Crash Me!"));
    buttons->addWidget(reset_);
    buttons->addWidget(crash_);
    buttons->addStretch(1);
    form->addLayout(buttons);
    form->addStretch(1);
    tabs_->addTab(settings, QStringLiteral("Settings"));

    connect(interval_, &QLineEdit::textEdited, this, &DebugDialog::OnIntervalEdited);
    connect(force_full_hd_, &QCheckBox::toggled, this, &DebugDialog::setForce1080);
    connect(corvin_, &QCheckBox::toggled, this, &DebugDialog::enableCorvinSupport);
    connect(reset_, &QPushButton::clicked, this, &DebugDialog::resetStatistics);
    // Exercises the crash reporter: an abort is a fatal signal its handler records.
    connect(crash_, &QPushButton::clicked, this, [] {
        // Logged before the abort so the log shows that the crash was asked for.
        applog::Log(applog::Timed("DebugDialog", "CrashMe", QStringLiteral("crash requested")), 2);
        std::abort();
    });
    resize(520, 420);
}

void DebugDialog::SetUpdateInterval(int interval_ms) {
    // Integer division drops partial minutes: 150000 ms shows "2", and anything under 60000 shows
    // "0". setText does not fire textEdited, so nothing is emitted back.
    interval_->setText(QString::number(interval_ms / kMsPerMinute));
}

void DebugDialog::OnIntervalEdited(const QString& text) {
    bool ok = false;
    const int minutes = text.toInt(&ok);
    // Only values the validator accepts: 1 to 1440 minutes (one day).
    if (!ok || !interval_->hasAcceptableInput())
        return;
    // For example, "90" gives 5,400,000 ms.
    const int ms = minutes * kMsPerMinute;
    if (ms >= 1)
        emit setUpdateInterval(ms);
}

void DebugDialog::OnSyncStatistics(const QString& text) {
    // A text that arrives while paused is dropped, not queued; the label keeps the last text shown
    // before pausing.
    if (!paused_->isChecked())
        sync_->setText(text);
}

void DebugDialog::OnAudioStatistics(const QString& text) {
    if (!paused_->isChecked())
        audio_->setText(text);
}

void DebugDialog::OnVideoStatistics(const QString& text) {
    if (!paused_->isChecked())
        video_->setText(text);
}

}  // namespace ui
