/*
 * Builds the problem report form from prefilled Entries, reads the widgets back as Entries, and
 * validates them when OK is pressed. accept() runs Check on the current entries. Only when every
 * check passes does the dialog close through QDialog::accept. Otherwise the first failing check's
 * title and text go to the function set by setWarning, or to report::ShowWarning, and the form
 * stays open with what was typed.
 */
#include "webcam/report/report_problem_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "webcam/report/message_window.h"

ReportProblemDialog::ReportProblemDialog(const Entries& entries, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Orvo Wireless Webcam Problem Report"));
    auto* layout = new QVBoxLayout(this);
    name_ = new QLineEdit(entries.name, this);
    name_->setPlaceholderText(QStringLiteral("Name (required)"));
    email_ = new QLineEdit(entries.email, this);
    email_->setPlaceholderText(QStringLiteral("E-mail address (required)"));
    description_ = new QPlainTextEdit(entries.description, this);
    description_->setPlaceholderText(QStringLiteral("Description of problem (required)"));
    attach_ = new QCheckBox(QStringLiteral("Attach logs"), this);
    attach_->setChecked(entries.attach);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &ReportProblemDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ReportProblemDialog::reject);
    layout->addWidget(name_);
    layout->addWidget(email_);
    // Stretch factor 1 gives the description box all the spare height when the window is resized.
    layout->addWidget(description_, 1);
    layout->addWidget(attach_);
    layout->addWidget(buttons);
    resize(420, 360);
}

ReportProblemDialog::Entries ReportProblemDialog::entries() const {
    return {name_->text(), email_->text(), description_->toPlainText(), attach_->isChecked()};
}

// Checks run e-mail, then description, then name, and only the first failure is returned; entries
// with an empty e-mail and an empty name report just the e-mail.
ReportProblemDialog::Problem ReportProblemDialog::Check(const Entries& entries) {
    static const QString kEmail = QStringLiteral("Email verification");
    if (entries.email.isEmpty())
        return {kEmail, QStringLiteral("Email cannot be empty.")};
    QRegularExpressionValidator validator(
        QRegularExpression(QStringLiteral("\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,4}\\b"),
                           QRegularExpression::CaseInsensitiveOption));
    QString email = entries.email;
    int position = 0;
    if (validator.validate(email, position) != QValidator::Acceptable)
        return {kEmail, QStringLiteral("Email format is incorrect.")};
    if (entries.description.isEmpty())
        return {QStringLiteral("Description verification"),
                QStringLiteral("Description cannot be empty.")};
    if (entries.name.isEmpty())
        return {QStringLiteral("Name verification"), QStringLiteral("Name cannot be empty.")};
    return {};
}

// Replaces the OK path so an invalid form never closes; Cancel still goes straight to reject.
void ReportProblemDialog::accept() {
    const Problem problem = Check(entries());
    if (problem.ok()) {
        QDialog::accept();
        return;
    }
    // A function set through setWarning takes the place of the modal window.
    if (warning_) {
        warning_(problem.title, problem.text);
        return;
    }
    report::ShowWarning(this, problem.title, problem.text);
}
