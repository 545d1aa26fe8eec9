#pragma once
// orvo-probe --browse: one camera browser as the tray program runs it, its
// events printed as JSON lines.

#include <QCoreApplication>
#include <QStringList>

namespace probe {

// True when the arguments (without the program name) ask for --browse.
bool WantsBrowse(const QStringList& arguments);

// Runs the browse mode (options --browse [--kind 0|1|2] [--seconds N]) and
// returns the exit code: 0 when done, 2 on bad arguments.
int RunBrowse(QCoreApplication& app, const QStringList& arguments);

}  // namespace probe
