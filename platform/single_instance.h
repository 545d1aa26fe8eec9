#pragma once
// System semaphore and shared memory segment behind the single-instance test.
//
// Keys are per user (and per XDG_RUNTIME_DIR, so isolated test runs do not see
// each other). System V objects outlive a killed process: a segment that no
// process has attached any more is the leftover of a killed run and counts as
// absent.

#include <cstddef>
#include <string>

namespace platform {

class SystemSemaphore {
public:
    // Opens the semaphore, creating it with `initial` when it does not exist
    // yet (an existing count is kept).
    SystemSemaphore(const std::string& key, int initial);
    ~SystemSemaphore() = default;
    SystemSemaphore(const SystemSemaphore&) = delete;
    SystemSemaphore& operator=(const SystemSemaphore&) = delete;

    // The kernel undoes an acquisition held by a process that dies.
    bool Acquire();
    bool Release();

private:
    int id_ = -1;
};

class SharedMemory {
public:
    explicit SharedMemory(const std::string& key);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Attaches read-write to a live segment. A segment nobody is attached to
    // is removed and reported as absent.
    bool Attach();
    bool Create(size_t size);
    bool IsAttached() const { return address_ != nullptr; }
    // Detaches; the last one out removes the segment.
    void Detach();

private:
    int key_ = 0;
    int id_ = -1;
    void* address_ = nullptr;
};

}  // namespace platform
