/*
 * Checks the message-box helpers: PaddedTitle widens a title with trailing spaces to the message
 * length, with a floor of 60 characters and never shortening a longer title, and MakeErrorBox
 * builds the critical box shown when startup fails, with that padded title as its text and the
 * message as the informative text.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>

#include <cstring>

#include "webcam/app/message_box.h"

TEST(MessageBoxTest, TitleIsPaddedToMessageButNeverBelowSixty) {
    const struct {
        const char* title;
        int message_length;
        int expected_length;  // 0: the title as it is
    } cases[] = {
        {"Orvo Wireless Webcam", 9, 60},   // short message: at least 60
        {"Orvo Wireless Webcam", 75, 75},  // long message: its length
        {"A title that is longer than sixty characters and than the message too", 10, 0},
    };
    for (const auto& c : cases) {
        const QString message(c.message_length, QLatin1Char('m'));
        // Example: a 20-character title with a 9-character message gives 60 characters; with a
        // 75-character message it gives 75.
        const QString padded = msgbox::PaddedTitle(QLatin1String(c.title), message);
        const qsizetype expected =
            c.expected_length != 0 ? c.expected_length : static_cast<qsizetype>(strlen(c.title));
        EXPECT_EQ(padded.size(), expected) << c.title;
        EXPECT_TRUE(padded.startsWith(QLatin1String(c.title)));
        // startsWith together with trimmed proves that only whitespace was appended and the title
        // itself is untouched.
        EXPECT_EQ(padded.trimmed(), QLatin1String(c.title));
    }
}

TEST(MessageBoxTest, ErrorBoxForStartupFailure) {
    auto box =
        msgbox::MakeErrorBox(QStringLiteral("Orvo Wireless Webcam"), QStringLiteral("SSL error"));
    // The message "SSL error" has 9 characters, under the floor, so the title is padded to 60.
    EXPECT_EQ(box->text(), QStringLiteral("Orvo Wireless Webcam").leftJustified(60, ' '));
    EXPECT_EQ(box->informativeText(), QStringLiteral("SSL error"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    const auto buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Ok"));
    EXPECT_EQ(box->buttonRole(buttons[0]), QMessageBox::AcceptRole);
}
