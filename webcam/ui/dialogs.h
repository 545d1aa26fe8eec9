#pragma once
// The small fixed dialogs: the camera password prompt, the one-time
// explanation box, About and the open-source licences.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextBrowser;

namespace ui {

// 400 x 131: "Enter password:", a masked line edit, OK and Cancel. The entered
// text is read back after exec().
class QSetPasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit QSetPasswordDialog(const QString& title = QString(), QWidget* parent = nullptr);

    QString password() const;
    QLineEdit* lineEdit() const { return edit_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The explanation shown once after installation: picture, the caller's text,
// a "Learn more" link to the tutorial and a button that closes it.
class QImageBox : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kTutorialUrl =
        "https://support.orvo.com/hc/en-us/articles/wireless-webcam-getting-started";

    explicit QImageBox(const QString& text, QWidget* parent = nullptr);

    QLabel* textLabel() const { return text_; }
    QLabel* linkLabel() const { return link_; }
    QPushButton* button() const { return button_; }

private:
    QLabel* text_ = nullptr;
    QLabel* link_ = nullptr;
    QPushButton* button_ = nullptr;
};

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kCopyright =
        "Copyright \u00a9 2026 Orvo Inc. All rights reserved.";

    explicit AboutDialog(QWidget* parent = nullptr);

    // The controller passes "Version %1" filled with the program version.
    void setVersionText(const QString& text);
    QString versionText() const;

private:
    QLabel* version_ = nullptr;
};

class QVirtualCamLicenseWnd : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kLicensesUrl = "qrc:/FWOpenSourceLicenses.html";

    explicit QVirtualCamLicenseWnd(QWidget* parent = nullptr);

    QTextBrowser* browser() const { return browser_; }
    QPushButton* closeButton() const { return close_; }

private:
    QTextBrowser* browser_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace ui
