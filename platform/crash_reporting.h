#pragma once
// Crash reporting client stand-in: a fatal-signal handler that writes a small
// report with async-signal-safe calls only, and the optional handler program.

#include <map>
#include <string>
#include <vector>

namespace platform {

struct CrashReportingOptions {
    // Started when it exists; start-up goes on when not. A relative name is
    // looked for beside the program (in its own folder), never in the
    // working directory, which anyone who starts the program can choose.
    std::string handler_path;
    std::string database_dir;  // reports are written to <database_dir>/reports/
    std::string metrics_dir;
    std::string upload_url;  // empty: nothing is uploaded
    std::map<std::string, std::string> annotations;
    std::vector<std::string> arguments;
};

// Where `handler_path` is looked for: itself when absolute, else the same
// name (a leading "./" dropped) in the folder of /proc/self/exe; empty when
// that folder cannot be read.
std::string HandlerPathBesideProgram(const std::string& handler_path);

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (the
// report names the signal, the annotations and a backtrace; the signal is then
// raised again) and starts the handler program. Returns whether that program
// was started.
bool StartCrashReporting(const CrashReportingOptions& options);

}  // namespace platform
