#pragma once
// The report's use of the program's message window, in one place.

#include <QDialog>
#include <QString>
#include <QStringList>

namespace report {

enum class MessageKind { kInfo, kSuccess, kWarning, kError };

// A non-modal message window, shown; the caller owns it. Clicking a button
// or closing it finishes the dialog (QDialog::finished).
QDialog* OpenMessageWindow(const QString& title, const QString& text, const QStringList& buttons,
                           MessageKind kind);

// The text a window opened above shows.
QString MessageText(const QDialog* window);

// A modal warning over parent.
void ShowWarning(QWidget* parent, const QString& title, const QString& text);

}  // namespace report
