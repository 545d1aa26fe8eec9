/*
 * Installs a fatal-signal handler that writes a small text report and raises the signal again,
 * then starts a separate crash handler program. StartCrashReporting prepares everything that needs
 * memory up front: the report folder, path prefix, annotation header, unwinder and alternate
 * stack. OnFatalSignal then works only from those globals. The handler program is launched through
 * a double fork, so it is never this process's child.
 */
#include "platform/crash_reporting.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything the handler needs is prepared up front: it may not allocate.
char g_report_prefix[4096];  // "<database>/reports/crash-"
char g_report_header[1024];  // annotation lines
size_t g_report_header_len = 0;
// A stack overflow leaves no room on the faulting stack, so the handler runs on this one
// (SA_ONSTACK).
char g_alt_stack[64 * 1024];

// Writes v's decimal digits without a terminator and returns their count. The do-while makes 0
// come out as "0", and 24 bytes hold the 20 digits of the largest 64-bit value.
size_t FormatUnsigned(unsigned long v, char* out) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

void WriteRaw(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        // A partial write continues from where it stopped and EINTR retries. Any other error, or a
        // zero write, gives up silently.
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void OnFatalSignal(int sig) {
    // The 64 extra bytes hold the pid, a dash, the signal and ".txt" with its terminator. Prefix
    // "/db/reports/crash-", pid 4242 and SIGSEGV (11) give "/db/reports/crash-4242-11.txt".
    char path[sizeof(g_report_prefix) + 64];
    size_t len = std::strlen(g_report_prefix);
    std::memcpy(path, g_report_prefix, len);
    len += FormatUnsigned(static_cast<unsigned long>(::getpid()), path + len);
    path[len++] = '-';
    len += FormatUnsigned(static_cast<unsigned long>(sig), path + len);
    std::memcpy(path + len, ".txt", 5);

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[64] = "signal=";
        size_t n = 7;
        n += FormatUnsigned(static_cast<unsigned long>(sig), line + n);
        line[n++] = '\n';
        WriteRaw(fd, line, n);
        WriteRaw(fd, g_report_header, g_report_header_len);
        WriteRaw(fd, "backtrace:\n", 11);
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // SA_RESETHAND restored the default action; let it end the process.
    ::raise(sig);
}

bool StartHandlerProgram(const CrashReportingOptions& options) {
    const std::string handler = HandlerPathBesideProgram(options.handler_path);
    if (handler.empty() || ::access(handler.c_str(), X_OK) != 0)
        return false;

    std::vector<std::string> args{handler, "--database=" + options.database_dir,
                                  "--metrics-dir=" + options.metrics_dir};
    if (!options.upload_url.empty())
        args.push_back("--url=" + options.upload_url);
    for (const auto& [key, value] : options.annotations) {
        args.push_back("--annotation=" + key + "=" + value);
    }
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Started detached (a grandchild), so it never lingers as our zombie.
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The intermediate child exits at once and is reaped below. The grandchild is reparented
        // and runs the handler in its own session; if execv fails it reaches _exit too.
        if (::fork() == 0) {
            ::setsid();
            ::execv(argv[0], argv.data());
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

std::string HandlerPathBesideProgram(const std::string& handler_path) {
    if (handler_path.empty() || handler_path.front() == '/')
        return handler_path;
    std::string name = handler_path;
    // Every leading "./" is stripped, so "././handler" becomes "handler".
    while (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return std::string();
    const std::string program(exe, static_cast<size_t>(n));
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return program.substr(0, slash + 1) + name;
}

bool StartCrashReporting(const CrashReportingOptions& options) {
    std::string reports = options.database_dir;
    if (!reports.empty() && reports.back() != '/')
        reports += '/';
    reports += "reports";
    // mkdir -p of the database folder and its reports folder.
    for (size_t pos = 1; pos != std::string::npos;) {
        // The search starts at index 2, past a leading slash. "/var/db/reports" makes "/var", then
        // "/var/db", then the whole path when find returns npos and ends the loop. mkdir errors
        // such as EEXIST are ignored.
        pos = reports.find('/', pos + 1);
        ::mkdir(reports.substr(0, pos).c_str(), 0700);
    }
    const std::string prefix = reports + "/crash-";
    if (prefix.size() < sizeof(g_report_prefix)) {
        std::memcpy(g_report_prefix, prefix.c_str(), prefix.size() + 1);
    }
    std::string header;
    for (const auto& [key, value] : options.annotations)
        header += key + "=" + value + "\n";
    // Annotations past 1024 bytes are cut off, not rejected.
    g_report_header_len = std::min(header.size(), sizeof(g_report_header));
    std::memcpy(g_report_header, header.data(), g_report_header_len);

    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void* warm[1];
    ::backtrace(warm, 1);

    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof(g_alt_stack);
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // Because of SA_RESETHAND, the raise at the end of the handler takes the default action
    // instead of entering the handler again.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kFatalSignals)
        ::sigaction(sig, &sa, nullptr);

    return StartHandlerProgram(options);
}

}  // namespace platform
