#pragma once
// The problem report form: name, e-mail, description and "Attach logs".
// OK checks the entries in a fixed order and keeps the form open with a
// warning on the first one that fails.

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;

class ReportProblemDialog : public QDialog {
    Q_OBJECT

public:
    struct Entries {
        QString name;
        QString email;
        QString description;
        bool attach = true;
    };
    // A failed check: the warning's title and text; empty when all pass.
    struct Problem {
        QString title;
        QString text;
        bool ok() const { return title.isEmpty(); }
    };
    using WarningFunction = std::function<void(const QString& title, const QString& text)>;

    explicit ReportProblemDialog(const Entries& entries, QWidget* parent = nullptr);

    Entries entries() const;
    static Problem Check(const Entries& entries);

    // Test seam: how a warning is shown (default: a modal warning window).
    void setWarning(WarningFunction warning) { warning_ = std::move(warning); }

    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* emailEdit() const { return email_; }
    QPlainTextEdit* descriptionEdit() const { return description_; }
    QCheckBox* attachBox() const { return attach_; }

public slots:
    void accept() override;

private:
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* attach_ = nullptr;
    WarningFunction warning_;
};
