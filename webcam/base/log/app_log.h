#pragma once
// How the Qt classes log: a QString message at a level (0 INFO, 1 WARNING,
// 2 ERROR, 3 DEBUG), plus the pieces of the usual line shapes.

#include <QString>

namespace applog {

// Sends the message as UTF-8, cut at its first zero character.
void Log(const QString& message, int level = 0);

// The caller's time as the timed line form writes it: "yyyy-MM-dd  HH:mm:ss.zzz".
QString Now();

// "[<now>] [<cls>::<op>]: <message>"
QString Timed(const char* cls, const char* op, const QString& message);

}  // namespace applog
