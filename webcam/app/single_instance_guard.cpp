#include "webcam/app/single_instance_guard.h"

SingleInstanceGuard::SingleInstanceGuard()
    : semaphore_(std::make_unique<platform::SystemSemaphore>(kSemaphoreKey, 1)),
      shared_memory_(std::make_unique<platform::SharedMemory>(kSharedMemoryKey)) {
    const bool acquired = semaphore_->Acquire();
    if (shared_memory_->Attach()) {
        already_running_ = true;
    } else {
        // A failing create is ignored: the program then runs unguarded
        // rather than not at all.
        shared_memory_->Create(1);
    }
    if (acquired)
        semaphore_->Release();
}

SingleInstanceGuard::~SingleInstanceGuard() {
    shared_memory_.reset();
    semaphore_.reset();
}
