#pragma once
// Line helpers shared by the control client, its worker and the kinds.

#include <QString>

#include "platform/debug_output.h"
#include "webcam/base/log/app_log.h"

namespace cameraman::detail {

// The calling thread's id as the "th=" fields show it.
inline QString ThreadId() {
    return QString::number(platform::CurrentThreadId(), 16);
}

// "[<now>] [CCameramanClient::<op>]: <message>"
inline void LogClient(const char* op, const QString& message) {
    applog::Log(applog::Timed("CCameramanClient", op, message));
}

// "[<now>] [CWorkThreadTask::<op>]: <message>"
inline void LogWorker(const char* op, const QString& message) {
    applog::Log(applog::Timed("CWorkThreadTask", op, message));
}

}  // namespace cameraman::detail
