#pragma once
// The frame rate the session asks the camera for. The pair goes to the camera
// unchanged as "frame_rate": {"time_scale", "value"}; {30000, 1001} is 29.97 fps.

#include <QMetaType>

#include <cstdint>

namespace cameraman {

struct SVideoFrameRate {
    uint32_t time_scale = 0;
    uint32_t value = 0;
};

inline bool operator==(const SVideoFrameRate& a, const SVideoFrameRate& b) {
    return a.time_scale == b.time_scale && a.value == b.value;
}

}  // namespace cameraman

Q_DECLARE_METATYPE(cameraman::SVideoFrameRate)
