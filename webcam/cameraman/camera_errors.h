#pragma once
// The camera's error codes 0..102 and their texts.

#include <QString>

#include <cstdint>

namespace cameraman {

enum ECameraError : uint32_t {
    kErrorNone = 0,
    kErrorInUse = 1,
    kErrorUnauthorized = 2,
    kErrorAnotherSession = 22,
    kErrorFirmwareUpdate = 23,
    kErrorInvalidSyntax = 31,  // also ours, for an answer that failed without a code
    kErrorTryAnotherEncoder = 89,
    kErrorUserWaitDelay = 101,
};

inline constexpr uint32_t kLastCameraError = 102;

// The table entry, or "Illegal error code" above 102.
QString ErrorText(uint32_t code);

}  // namespace cameraman
