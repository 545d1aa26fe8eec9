#pragma once
// The updater's dialog: an icon, a heading, a scrollable rich-text message
// and a row of buttons given by their labels. Each button stands for a
// choice (see ChoiceForLabel); clicking one stores it, emits onUserAction and
// accepts the dialog. Closing it any other way rejects it (result 0).

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QLabel;
class QPushButton;

class QUpdateDialog : public QDialog {
    Q_OBJECT

public:
    enum Icon { kIconInfo, kIconWarning, kIconError, kIconSuccess };

    QUpdateDialog(QWidget* parent, const QString& title, const QString& heading,
                  const QString& message, const QStringList& buttons, Icon icon = kIconInfo,
                  const QString& default_button = QString());

    // The choice a label stands for: "OK"/"Install Update" 1, "CANCEL"/"Skip
    // This Version" 2, "YES" 3, "NO"/"Remind Me Later" 4, "ABORT" 5, "RETRY"/
    // "RECOVER FIRUDARE" 6, "IGNORE" 7, "ALWAYSNEWER" 8; 0 for any other.
    static int ChoiceForLabel(const QString& label);
    // A link in the message stands for this choice.
    static constexpr int kLinkChoice = 9;
    // A button carrying this dynamic property stands for its value instead.
    static constexpr char kUserStateProperty[] = "QUpdateDialog_UserState";

    int userState() const { return user_state_; }
    // The label of the clicked button, or the activated link.
    QString clickedText() const { return clicked_text_; }

    QPushButton* button(const QString& label) const;
    QList<QPushButton*> buttons() const { return buttons_; }
    QString message() const;
    QString heading() const;

signals:
    void onUserAction(int state);

private:
    void Choose(int state, const QString& text);

    QLabel* heading_ = nullptr;
    QLabel* message_ = nullptr;
    QList<QPushButton*> buttons_;
    int user_state_ = 0;
    QString clicked_text_;
};
