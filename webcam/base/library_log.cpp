/*
 * Routes media-library log text to one atomically swapped function: printf calls are formatted
 * into a stack buffer, and stream writes are assembled into lines under a mutex. Trace output goes
 * to a swappable stream that is a dropping NullStream by default.
 */
#include "webcam/base/library_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "webcam/base/log/wlog_manager.h"

namespace transport {
namespace {

std::atomic<LibraryLogFunction> g_log_function{&ApplicationLogBridge};

NullStream g_null_stream;
std::atomic<std::ostream*> g_trace_stream{&g_null_stream};

constexpr size_t kMaxLineBytes = 2048;

}  // namespace

LibraryLogFunction SetLibraryLogFunction(LibraryLogFunction fn) {
    // Null is never stored, so LibraryLog and LogStream can call the loaded function without a
    // check.
    return g_log_function.exchange(fn != nullptr ? fn : &ApplicationLogBridge);
}

void ApplicationLogBridge(int32_t level, const char* text, size_t length) {
    try {
        utils::CWLogManager::Log(level, text, length);
    } catch (const std::exception&) {
        // A line with bytes the facade cannot convert is not worth ending a
        // media thread for.
    }
}

void LibraryLog(int32_t level, const char* format, ...) {
    char line[kMaxLineBytes + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the untruncated length, so n can exceed the buffer; e.g. n = 3000 is
    // clamped to 2,048 below.
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0)
        return;
    const size_t length =
        static_cast<size_t>(n) < kMaxLineBytes ? static_cast<size_t>(n) : kMaxLineBytes;
    g_log_function.load()(level, line, length);
}

LogStream::int_type LogStream::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    // Single characters take the same path as block writes, so a lone '\n' ends a line too.
    xsputn(&c, 1);
    return ch;
}

std::streamsize LogStream::xsputn(const char* s, std::streamsize count) {
    if (count <= 0)
        return 0;
    std::string line;
    {
        MutexLock lock(mutex_);
        Append_locked(s, static_cast<size_t>(count));
        const char last = s[count - 1];
        // A write that does not end in CR or LF only collects; its text waits for a later
        // terminated write.
        if (last != '\r' && last != '\n')
            return count;
        // Drop the line breaks that ended this write; the log adds its own.
        while (!pending_.empty() && (pending_.back() == '\r' || pending_.back() == '\n')) {
            pending_.pop_back();
        }
        // Swapping leaves pending_ empty for the next line and moves the text out before the lock
        // is released.
        line.swap(pending_);
    }
    // Call out without the stream's mutex: the log function takes its own lock.
    g_log_function.load()(level_, line.data(), line.size());
    return count;
}

void LogStream::Append_locked(const char* s, size_t count) {
    pending_.append(s, count);
}

std::ostream& LibraryLogStream() {
    static LogStream buffer(kLogInfo);
    static std::ostream stream(&buffer);
    return stream;
}

std::ostream& TraceStream() {
    return *g_trace_stream.load();
}

void SetTraceStream(std::ostream* stream) {
    g_trace_stream.store(stream != nullptr ? stream : &g_null_stream);
}

bool TraceEnabled() {
    // Only the pointer's identity is compared; nothing is read through it here.
    return g_trace_stream.load(std::memory_order_relaxed) != &g_null_stream;
}

}  // namespace transport
