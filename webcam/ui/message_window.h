#pragma once
// The one message window of the tray program: every notice, question and
// error. Buttons are given by label; each stands for a choice (user state).

#include <QDialog>
#include <QSize>
#include <QString>
#include <QStringList>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace ui {

class QCWMessageWindow : public QDialog {
    Q_OBJECT
public:
    enum IconKind { kNoIcon = 0, kSuccess, kWarning, kError, kInfo };

    // User states of the standard labels; 9 is a link in the message.
    enum UserState {
        kNone = 0,
        kOk = 1,
        kCancel = 2,
        kYes = 3,
        kNo = 4,
        kAbort = 5,
        kRetry = 6,
        kIgnore = 7,
        kAlwaysNewer = 8,
        kLinkActivated = 9,
    };

    // A button carrying this property stands for the property's value.
    static constexpr const char* kUserStateProperty = "QCWMessageWindow_UserState";

    // The choice a button label stands for; 0 for a label not in the table.
    static int StateForLabel(const QString& label);
    static QString IconResource(IconKind kind);
    static QString HeadingStyle(IconKind kind);

    // `fixed_size` is ignored when invalid. Without a parent the window also
    // stays on top. `default_button` names the label of the default button.
    QCWMessageWindow(QWidget* parent, const QString& heading, const QString& message,
                     const QStringList& buttons, IconKind icon = kInfo,
                     Qt::WindowFlags flags = Qt::WindowFlags(), const QSize& fixed_size = QSize(),
                     const QString& default_button = QString());

    // Adds a button that stands for `state` through the dynamic property.
    QPushButton* addCustomButton(const QString& text, int state);
    // Wires a button made elsewhere: by its property when it has one, else by its label.
    void addButton(QPushButton* button);

    void setMessage(const QString& text, Qt::TextFormat format = Qt::AutoText);
    QString message() const;
    void setCheckBox(const QString& text, bool checked);
    bool checkBoxState() const;
    // Shows the radio pair; the first is selected.
    void setRadioButtons(const QString& first = QStringLiteral("Transcoded"),
                         const QString& second = QStringLiteral("Original files"));
    bool firstRadioChecked() const;

    int userState() const { return user_state_; }
    QString clickedText() const { return clicked_text_; }
    QString activatedLink() const { return activated_link_; }

    QList<QPushButton*> buttons() const { return buttons_; }
    QPushButton* button(const QString& label) const;
    QLabel* messageLabel() const { return message_; }
    QLabel* headingLabel() const { return heading_; }

    // Modal; returns the user state.
    int exec() override;
    QSize sizeHint() const override;

signals:
    void onUserAction(int state);

private:
    void choose(int state, const QString& text);
    void styleButton(QPushButton* button);

    int user_state_ = kNone;
    QString clicked_text_;
    QString activated_link_;
    QLabel* icon_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* message_ = nullptr;
    QCheckBox* check_ = nullptr;
    QRadioButton* radio_first_ = nullptr;
    QRadioButton* radio_second_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QHBoxLayout* button_row_ = nullptr;
    QList<QPushButton*> buttons_;
};

}  // namespace ui
