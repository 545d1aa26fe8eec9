#pragma once
// A named auto-reset event (CreateEventA / SetEvent / WaitForSingleObject)
// as a POSIX named semaphore "/<name>.<uid>": each user's log-on gets its own
// event, as in the Windows session namespace. The value is 0 (clear) or 1
// (set); a successful wait takes it back to 0.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

class NamedEvent {
public:
    enum class WaitResult { kFailed = 0, kSet, kTimeout };

    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(NamedEvent&& other) noexcept;
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // "/" + name + "." + uid; empty when the name cannot be one (empty, with
    // a '/', or too long).
    static std::string SemaphoreName(const std::string& name, uid_t uid);

    // Creates the calling user's event clear (mode 0600), or opens it when it
    // exists. On failure the event is invalid and *error holds a Windows code
    // (5 when the object is owned by another user: whoever made it could set
    // it at will).
    static NamedEvent CreateOrOpen(const std::string& name, uint32_t* error);

    // Opens `uid`'s existing event only (2 when there is none).
    static NamedEvent OpenExisting(const std::string& name, uid_t uid, uint32_t* error);

    bool valid() const { return sem_ != nullptr; }

    // Waits at most `timeout_ms` on the monotonic clock.
    WaitResult Wait(uint32_t timeout_ms);

    // Sets the event unless it is set already. Two setters racing may both
    // see it clear and both post; a waiter then wakes twice, which the one
    // waiter of this system (it leaves after its first wake) never sees.
    bool Set();

    bool IsSet() const;

    // Clears the event if it is set (a wait that does not block).
    void Reset();

private:
    static NamedEvent Open(const std::string& semaphore_name, uid_t owner, bool create,
                           uint32_t* error);

    void* sem_ = nullptr;  // sem_t*, kept opaque so callers need no semaphore header
};

}  // namespace platform
