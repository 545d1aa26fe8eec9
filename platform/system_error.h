#pragma once
// Windows error codes stay this layer's error numbers, so log lines read the
// same on every system; this is the FormatMessage stand-in.

#include <cstdint>
#include <string>

namespace platform {

enum WinError : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorBadFormat = 11,
    kErrorNoMoreFiles = 18,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorHandleEof = 38,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorInsufficientBuffer = 122,
    kErrorSemTimeout = 121,
    kErrorAlreadyExists = 183,
    kErrorMoreData = 234,
    kErrorNoData = 232,
    kErrorPipeBusy = 231,
    kErrorWaitTimeout = 258,
    kErrorOperationAborted = 995,
    kErrorIoPending = 997,
    kErrorDeviceNotConnected = 1167,
    kErrorNotFound = 1168,
    kErrorTimeout = 1460,
};

// The system's text for a Windows error code, without trailing line breaks;
// "Unknown error N" for a code the table does not hold.
std::string SystemErrorText(uint32_t code);

// Maps a POSIX errno to the Windows code of the same meaning; errors with no
// close equivalent become 31 ("A device attached to the system is not functioning.").
uint32_t ErrorFromErrno(int err);

}  // namespace platform
