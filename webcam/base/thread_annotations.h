#pragma once
// Lock annotations checked by clang's -Wthread-safety (empty under other
// compilers) and a mutex that carries them.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ORVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVO_THREAD_ANNOTATION(x)
#endif

#define ORVO_CAPABILITY(x) ORVO_THREAD_ANNOTATION(capability(x))
#define ORVO_SCOPED_CAPABILITY ORVO_THREAD_ANNOTATION(scoped_lockable)
#define ORVO_GUARDED_BY(x) ORVO_THREAD_ANNOTATION(guarded_by(x))
#define ORVO_PT_GUARDED_BY(x) ORVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ORVO_REQUIRES(...) ORVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORVO_EXCLUDES(...) ORVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ORVO_ACQUIRE(...) ORVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVO_RELEASE(...) ORVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For a predicate lambda run by MutexLock::Wait, which holds the lock.
#define ORVO_NO_THREAD_SAFETY_ANALYSIS ORVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace transport {

class ORVO_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ORVO_ACQUIRE() { mutex_.lock(); }
    void unlock() ORVO_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class ORVO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ORVO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() ORVO_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits on `cv` until `ready()` holds; the mutex is held again on return.
    template <typename Predicate>
    void Wait(std::condition_variable_any& cv, Predicate ready) {
        cv.wait(mutex_, ready);
    }

private:
    Mutex& mutex_;
};

}  // namespace transport
