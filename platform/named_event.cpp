/*
 * Implements the named event as a POSIX named semaphore that Set raises from 0 to 1 only when it
 * reads 0. CreateOrOpen and OpenExisting build the per-user name with SemaphoreName and both go
 * through Open. Open also checks that the backing file under /dev/shm belongs to the expected
 * user. The object owns the sem_t handle: the destructor and move assignment close it, a move
 * leaves the source empty, and each operation on an empty object fails or does nothing.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system_error.h"

namespace platform {
namespace {

// glibc keeps named semaphores as files "sem.<name>" here.
constexpr char kSemaphoreFolder[] = "/dev/shm/sem.";

sem_t* AsSem(void* p) {
    return static_cast<sem_t*>(p);
}

}  // namespace

NamedEvent::~NamedEvent() {
    if (sem_ != nullptr)
        ::sem_close(AsSem(sem_));
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        if (sem_ != nullptr)
            ::sem_close(AsSem(sem_));
        sem_ = std::exchange(other.sem_, nullptr);
    }
    return *this;
}

std::string NamedEvent::SemaphoreName(const std::string& name, uid_t uid) {
    if (name.empty() || name.find('/') != std::string::npos)
        return std::string();
    // Example: name "quit" and uid 1000 give "/quit.1000" (10 characters), so the file is
    // "sem.quit.1000", 10 - 1 + 4 = 13 characters, well under NAME_MAX.
    std::string full = "/" + name + "." + std::to_string(uid);
    // The file name "sem." + the name without its slash must fit NAME_MAX.
    if (full.size() - 1 + 4 > NAME_MAX)
        return std::string();
    return full;
}

NamedEvent NamedEvent::CreateOrOpen(const std::string& name, uint32_t* error) {
    const uid_t uid = ::geteuid();
    return Open(SemaphoreName(name, uid), uid, /*create=*/true, error);
}

NamedEvent NamedEvent::OpenExisting(const std::string& name, uid_t uid, uint32_t* error) {
    return Open(SemaphoreName(name, uid), uid, /*create=*/false, error);
}

NamedEvent NamedEvent::Open(const std::string& semaphore_name, uid_t owner, bool create,
                            uint32_t* error) {
    NamedEvent event;
    if (semaphore_name.empty()) {
        *error = kErrorInvalidParameter;
        return event;
    }
    sem_t* sem = create ? ::sem_open(semaphore_name.c_str(), O_CREAT, 0600, 0)
                        : ::sem_open(semaphore_name.c_str(), 0);
    if (sem == SEM_FAILED) {
        *error = ErrorFromErrno(errno);
        return event;
    }
    event.sem_ = sem;
    // /dev/shm is writable by everyone: another user may have made the
    // semaphore under this name first, open to all, to quit our program at will.
    struct stat info {};
    // The file name is the folder prefix plus the name without its leading slash. If it cannot be
    // checked, or has another owner, a new empty object is returned and `event` closes the handle
    // as it leaves scope.
    const std::string file = kSemaphoreFolder + semaphore_name.substr(1);
    if (::stat(file.c_str(), &info) != 0) {
        *error = ErrorFromErrno(errno);
        return NamedEvent();
    }
    if (info.st_uid != owner) {
        *error = kErrorAccessDenied;
        return NamedEvent();
    }
    *error = kErrorSuccess;
    return event;
}

NamedEvent::WaitResult NamedEvent::Wait(uint32_t timeout_ms) {
    if (sem_ == nullptr)
        return WaitResult::kFailed;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Example: 1500 ms from a tv_nsec of 600000000 adds one second and gives 1100000000 ns, which
    // the carry turns into two seconds and 100000000 ns.
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (::sem_clockwait(AsSem(sem_), CLOCK_MONOTONIC, &deadline) == 0)
            return WaitResult::kSet;
        // An interrupted wait restarts with the same absolute deadline, so signals do not lengthen
        // the total wait.
        if (errno == EINTR)
            continue;
        return errno == ETIMEDOUT ? WaitResult::kTimeout : WaitResult::kFailed;
    }
}

bool NamedEvent::Set() {
    if (sem_ == nullptr)
        return false;
    if (IsSet())
        return true;
    return ::sem_post(AsSem(sem_)) == 0;
}

bool NamedEvent::IsSet() const {
    int value = 0;
    return sem_ != nullptr && ::sem_getvalue(AsSem(sem_), &value) == 0 && value > 0;
}

void NamedEvent::Reset() {
    if (sem_ == nullptr)
        return;
    // Keeps taking the value down until sem_trywait fails, so a count above 1 left by racing
    // setters is cleared as well.
    while (::sem_trywait(AsSem(sem_)) == 0) {
    }
}

}  // namespace platform
