#pragma once
// Runs a callable on another object's thread through Qt's event queue.
//
// Qt hands a queued call to the receiving thread under locks inside Qt. When
// Qt itself is not built with ThreadSanitizer (Debian's is not), the sanitizer
// cannot see that hand-over and takes everything the poster wrote before
// posting, and the receiver then reads, for a race. Under ThreadSanitizer this
// helper states the edge itself: a release on the target before posting, an
// acquire on it before the call runs. Otherwise it is a plain queued
// invokeMethod; the call is dropped when the target is destroyed first.

#include <QMetaObject>
#include <QObject>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define ORVO_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVO_TSAN_ANNOTATIONS 1
#endif
#endif

#ifdef ORVO_TSAN_ANNOTATIONS
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace cameraman {

template <typename F>
void PostQueued(QObject* target, F&& f) {
    auto call = [target, f = std::forward<F>(f)]() mutable {
#ifdef ORVO_TSAN_ANNOTATIONS
        __tsan_acquire(target);
#else
        (void)target;
#endif
        f();
    };
#ifdef ORVO_TSAN_ANNOTATIONS
    __tsan_release(target);
#endif
    QMetaObject::invokeMethod(target, std::move(call), Qt::QueuedConnection);
}

}  // namespace cameraman
