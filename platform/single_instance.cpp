/*
 * Wraps one System V semaphore and one shared memory segment. Each is keyed by a hash of the
 * caller's name, a kind letter, the user id and XDG_RUNTIME_DIR, so equal names in different users
 * or runtime folders never meet. The semaphore is created exclusively, so only its creator sets
 * the initial count. SharedMemory either attaches to a live segment or creates a new one, and the
 * process that detaches last removes it. A segment that Attach finds with no attachments is
 * removed and reported as absent.
 */
#include "platform/single_instance.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

// A creator killed between semget and SETVAL would leave the count at 0; give
// up waiting after this long rather than hang start-up.
constexpr time_t kAcquireTimeoutS = 5;

// The kind letter keeps a semaphore and a segment of the same name on different keys. The mask
// keeps the key non-negative.
key_t MakeKey(const std::string& name, char kind) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string text = name + '|' + kind + '|' + std::to_string(::getuid()) + '|' +
                             (runtime != nullptr ? runtime : "");
    // FNV-1a: stable across builds, unlike std::hash.
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    // IPC_PRIVATE is 0; never hand that out.
    return static_cast<key_t>(h == 0 ? 1 : h & 0x7fffffff);
}

}  // namespace

SystemSemaphore::SystemSemaphore(const std::string& key, int initial) {
    const key_t k = MakeKey(key, 's');
    id_ = ::semget(k, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id_ >= 0) {
        ::semctl(id_, 0, SETVAL, initial);
        return;
    }
    // Another process won the exclusive create, so open what it made and keep its count. Any other
    // failure leaves id_ negative, and then Acquire and Release return false.
    if (errno == EEXIST)
        id_ = ::semget(k, 1, 0600);
}

bool SystemSemaphore::Acquire() {
    if (id_ < 0)
        return false;
    sembuf op{0, -1, SEM_UNDO};
    // semtimedop does not shorten the relative timeout, so a retry after EINTR waits the full five
    // seconds again. Running out of time gives EAGAIN and returns false.
    timespec timeout{kAcquireTimeoutS, 0};
    while (::semtimedop(id_, &op, 1, &timeout) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool SystemSemaphore::Release() {
    if (id_ < 0)
        return false;
    sembuf op{0, 1, SEM_UNDO};
    return ::semop(id_, &op, 1) == 0;
}

SharedMemory::SharedMemory(const std::string& key) : key_(MakeKey(key, 'm')) {}

SharedMemory::~SharedMemory() {
    Detach();
}

bool SharedMemory::Attach() {
    if (address_ != nullptr)
        return true;
    const int id = ::shmget(key_, 0, 0600);
    if (id < 0)
        return false;
    shmid_ds ds{};
    if (::shmctl(id, IPC_STAT, &ds) != 0)
        return false;
    if (ds.shm_nattch == 0) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    void* p = ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1))
        return false;
    id_ = id;
    address_ = p;
    return true;
}

bool SharedMemory::Create(size_t size) {
    if (address_ != nullptr)
        return false;
    const int id = ::shmget(key_, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0)
        return false;
    void* p = ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    id_ = id;
    address_ = p;
    return true;
}

void SharedMemory::Detach() {
    if (address_ == nullptr)
        return;
    ::shmdt(address_);
    address_ = nullptr;
    shmid_ds ds{};
    // The attachment count is read after shmdt, so only a process that sees zero removes the
    // segment. A failed IPC_STAT leaves the segment in place.
    if (::shmctl(id_, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0)
        ::shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
}

}  // namespace platform
