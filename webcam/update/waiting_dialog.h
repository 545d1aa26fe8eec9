#pragma once
// The update's progress window: a small frameless window with the product
// logo, a message, a progress bar and one button (first "CANCEL").

#include <QDialog>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;

class QWaitingDialog : public QDialog {
    Q_OBJECT

public:
    QWaitingDialog(QWidget* parent, const QString& title, const QString& text);

    void setText(const QString& text);
    QString text() const;
    void setButtonText(const QString& text);
    QPushButton* button() const { return button_; }
    QProgressBar* progressBar() const { return bar_; }

public slots:
    // The bar shows received / total as a percentage; an unknown total
    // (0 or less) shows a busy bar.
    void setProgress(qint64 received, qint64 total);

signals:
    // The user closed the window (not emitted by hide() or delete).
    void closed();

protected:
    // Escape and the window's close button both end here.
    void reject() override;

private:
    QLabel* text_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* button_ = nullptr;
};
