#pragma once
// The media library's own log hooks. Lines reach one process-wide log
// function; by default it hands them to the application log facade
// (utils::CWLogManager), which drops them while no logger is registered.
//
//   printf-style:  LibraryLog(level, "%s:: fd: %d ...", logName(), fd)
//   stream-style:  LibraryLogStream() << "text" << '\n'   (a line ends at CR or LF)
//   trace:         TraceStream() << ...   (a NullStream unless a developer redirects it)

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "webcam/base/thread_annotations.h"

namespace transport {

// Levels of the application log: 0 INFO, 1 WARNING, 2 ERROR, 3 DEBUG.
enum LogLevel : int32_t { kLogInfo = 0, kLogWarning = 1, kLogError = 2, kLogDebug = 3 };

using LibraryLogFunction = void (*)(int32_t level, const char* text, size_t length);

// Installs `fn` (null restores the bridge to the application log); returns the
// previous function.
LibraryLogFunction SetLibraryLogFunction(LibraryLogFunction fn);

// The default: utils::CWLogManager::Log. A text the facade cannot convert is
// dropped rather than thrown into the media threads.
void ApplicationLogBridge(int32_t level, const char* text, size_t length);

// Formats at most 2,048 bytes (longer lines are cut) and passes them on.
void LibraryLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Collects characters under its mutex; a write that ends with CR or LF hands
// the collected text (without the line break) to the log function.
class LogStream : public std::streambuf {
public:
    explicit LogStream(int32_t level = kLogInfo) : level_(level) {}

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize count) override;

private:
    void Append_locked(const char* s, size_t count) ORVO_REQUIRES(mutex_);

    const int32_t level_;
    Mutex mutex_;
    std::string pending_ ORVO_GUARDED_BY(mutex_);
};

// An output stream that drops everything; its failbit makes `<<` return at once.
class NullStream : public std::ostream {
public:
    NullStream() : std::ostream(nullptr) { setstate(std::ios_base::badbit); }
};

// The process-wide stream-style log (a LogStream at INFO).
std::ostream& LibraryLogStream();

// Where the transport's trace lines go: a NullStream unless SetTraceStream
// points it elsewhere (for a debugging session; the stream must outlive its use).
std::ostream& TraceStream();
void SetTraceStream(std::ostream* stream);
// Whether trace lines go anywhere; callers skip formatting them otherwise.
bool TraceEnabled();

}  // namespace transport
