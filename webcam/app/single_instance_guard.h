#pragma once
// One tray program per user log-on: a shared memory segment held for the
// whole run marks the running instance; a system semaphore serialises the
// test between programs that start at the same moment.

#include <memory>

#include "platform/single_instance.h"

class SingleInstanceGuard {
public:
    static constexpr char kSemaphoreKey[] = "orvo webcam: semaphore";
    static constexpr char kSharedMemoryKey[] = "orvo webcam: sharedMemory";

    SingleInstanceGuard();
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    bool already_running() const { return already_running_; }

private:
    // Destroyed in reverse: the segment (released) before the semaphore.
    std::unique_ptr<platform::SystemSemaphore> semaphore_;
    std::unique_ptr<platform::SharedMemory> shared_memory_;
    bool already_running_ = false;
};
