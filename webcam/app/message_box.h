#pragma once
// The program's modal message boxes: a title widened to the message (at least
// 60 characters), the message as informative text, and fixed buttons.

#include <QMessageBox>
#include <QString>

#include <memory>

namespace msgbox {

// The title padded on the right with spaces to the message's length, but to
// no less than 60 characters; a longer title is left as it is.
QString PaddedTitle(const QString& title, const QString& message);

// Critical icon, one "Ok" button with the accept role.
std::unique_ptr<QMessageBox> MakeErrorBox(const QString& title, const QString& message);

// Warning icon, one "Ok" button with the accept role.
std::unique_ptr<QMessageBox> MakeWarningBox(const QString& title, const QString& message);

// Question icon, "Cancel" (reject role) then "Ok" (accept role).
std::unique_ptr<QMessageBox> MakeQuestionBox(const QString& title, const QString& message);

// Runs the question box; true only when "Ok" was pressed.
bool Ask(const QString& title, const QString& message);

}  // namespace msgbox
