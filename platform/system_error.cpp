/*
 * Turns Windows error codes into their English message text and maps errno values onto those
 * codes. The text lookup scans a fixed table in order and falls back to "Unknown error N" for a
 * code it lacks. ErrorFromErrno folds several errno values into one code, so the mapping cannot be
 * reversed. Every errno without its own case becomes code 31, general failure.
 */
#include "platform/system_error.h"

#include <cerrno>

namespace platform {
namespace {

// One table row. SystemErrorText returns the first row whose code matches, so a code that appears
// twice shows only its first text.
struct Entry {
    uint32_t code;
    const char* text;
};

// The usual English texts of the codes this layer produces.
constexpr Entry kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {18, "There are no more files."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {183, "Cannot create a file when that file already exists."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {997, "Overlapped I/O operation is in progress."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1312, "A specified logon session does not exist. It may already have been terminated."},
    {1460, "This operation returned because the timeout period expired."},
};

}  // namespace

// A linear scan suits the table's thirty rows. For example, 232 gives "The pipe is being closed.",
// while 9999 matches no row and gives "Unknown error 9999".
std::string SystemErrorText(uint32_t code) {
    for (const Entry& e : kTexts) {
        if (e.code == code)
            return e.text;
    }
    return "Unknown error " + std::to_string(code);
}

uint32_t ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return kErrorSuccess;
        // A refused Unix socket connection shares code 2 with a missing path. For example,
        // connecting to a socket file with no listener gives ECONNREFUSED, which comes out as "The
        // system cannot find the file specified."
        case ENOENT:
        case ECONNREFUSED:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
        case ENOBUFS:
            return kErrorNotEnoughMemory;
        case EEXIST:
            return kErrorAlreadyExists;
        case EINVAL:
        case ENAMETOOLONG:
            return kErrorInvalidParameter;
        // The three errors for a peer that has gone all become 1167, device not connected.
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            return kErrorDeviceNotConnected;
        // A would-block result becomes 231, all pipe instances busy, and not a timeout code. EBUSY
        // shares that code.
        case EAGAIN:
        case EBUSY:
            return kErrorPipeBusy;
        case ETIMEDOUT:
            return kErrorTimeout;
        // EMSGSIZE, a message too large for the buffer, is reported as 234, more data available.
        case EMSGSIZE:
            return kErrorMoreData;
        case ENOTSUP:
            return kErrorNotSupported;
        // For example, EIO has no case and returns 31.
        default:
            return kErrorGenFailure;
    }
}

}  // namespace platform
