// The problem report form: the checks in their order, and OK keeping the
// form open on a failed check.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "webcam/report/report_problem_dialog.h"

namespace {

// One row: the three entries passed to Check, and the title and text it must return; attach is
// always true here, so it plays no part in the outcome.
struct CheckCase {
    const char* name;
    const char* email;
    const char* description;
    const char* title;  // empty: accepted
    const char* text;
};

TEST(ReportProblemDialogTest, ChecksInOrder) {
    // Checks run e-mail, then description, then name, so a row's fault shows only when every
    // earlier entry passes. A domain without a dot, the six-letter ending "museum" and a space are
    // refused. Mixed case, plus, underscore, percent and hyphen pass, with endings of two or three
    // letters.
    const CheckCase kCases[] = {
        // Everything empty: the e-mail is checked first.
        {"", "", "", "Email verification", "Email cannot be empty."},
        {"Ann", "", "it fails", "Email verification", "Email cannot be empty."},
        {"", "ann", "", "Email verification", "Email format is incorrect."},
        {"Ann", "ann@example", "x", "Email verification", "Email format is incorrect."},
        {"Ann", "ann@example.museum", "x", "Email verification", "Email format is incorrect."},
        {"Ann", "ann@exa mple.com", "x", "Email verification", "Email format is incorrect."},
        // Description before name.
        {"", "ann@example.com", "", "Description verification", "Description cannot be empty."},
        {"", "ann@example.com", "x", "Name verification", "Name cannot be empty."},
        {"Ann", "Ann.Lee+cam@Mail.Example.ORG", "x", "", ""},
        {"Ann", "a_b%c-d@sub-1.example.io", "it fails", "", ""},
    };
    for (const CheckCase& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + "|" + c.email + "|" + c.description);
        // Check is static, so the rules are tested without building a widget.
        const auto problem =
            ReportProblemDialog::Check({QString::fromUtf8(c.name), QString::fromUtf8(c.email),
                                        QString::fromUtf8(c.description), true});
        EXPECT_EQ(problem.title, QString::fromUtf8(c.title));
        EXPECT_EQ(problem.text, QString::fromUtf8(c.text));
    }
}

TEST(ReportProblemDialogTest, OkStaysOpenWithAWarningUntilTheEntriesPass) {
    ReportProblemDialog d({"Ann", "", "camera drops", false});
    EXPECT_EQ(d.windowTitle(), "Orvo Wireless Webcam Problem Report");
    EXPECT_EQ(d.nameEdit()->placeholderText(), "Name (required)");
    EXPECT_EQ(d.emailEdit()->placeholderText(), "E-mail address (required)");
    EXPECT_EQ(d.descriptionEdit()->placeholderText(), "Description of problem (required)");
    EXPECT_EQ(d.attachBox()->text(), "Attach logs");
    EXPECT_FALSE(d.attachBox()->isChecked());
    QStringList warnings;
    // A callback in place of the warning box keeps the test free of a modal dialog and records
    // each title/text pair.
    d.setWarning(
        [&](const QString& title, const QString& text) { warnings << title + "/" + text; });
    d.show();
    // With the e-mail empty, accept shows the warning and returns without closing.
    d.accept();
    EXPECT_EQ(warnings, QStringList{"Email verification/Email cannot be empty."});
    EXPECT_TRUE(d.isVisible());
    EXPECT_NE(d.result(), QDialog::Accepted);

    d.emailEdit()->setText("ann@example.com");
    // The entries now pass: no new warning, the dialog hides and its result is Accepted.
    d.accept();
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // entries reads the fields back as typed, including the unchecked attach box.
    const auto e = d.entries();
    EXPECT_EQ(e.name, "Ann");
    EXPECT_EQ(e.email, "ann@example.com");
    EXPECT_EQ(e.description, "camera drops");
    EXPECT_FALSE(e.attach);
}

}  // namespace
