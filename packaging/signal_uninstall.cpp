// orvo-signal-uninstall: the uninstall step's signal to running tray
// programs. It sets each user's uninstaller event and waits for a program to
// take it, so the programs quit before their files are removed.
//
//   orvo-signal-uninstall [--uid UID]... [--timeout-ms N] [--event NAME]
//
// Without --uid: the calling user, or, for root, every user that has the
// event (one exists while that user's program runs). --event names another
// event (tests). A set that no program takes within the time-out is taken
// back, so that it cannot make the user's next start quit at once; a program
// that takes it is looked for again, since one user may run the program in
// several sessions.
//
// Prints one line per user. Exit codes: 0 done (whether or not a program was
// running), 1 an event could not be set, 2 bad arguments.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/named_event.h"
#include "platform/system_error.h"

namespace {

// The name the tray program's uninstaller monitor waits on.
constexpr char kEventName[] = "RvznXjqhsu Tuzxrchvs Caqdw gunhq";
constexpr uint32_t kDefaultTimeoutMs = 5000;
// A waiting monitor takes a set at once; after the first program has, this is
// how long another one of the same user is given.
constexpr uint32_t kFurtherProgramTimeoutMs = 1000;
// More programs per user than this is not a thing; the bound keeps a program
// that keeps re-setting the event from holding the uninstall up for ever.
constexpr int kMaxProgramsPerUser = 16;
constexpr auto kPollPause = std::chrono::milliseconds(20);

constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: orvo-signal-uninstall [--uid UID]... [--timeout-ms N] [--event NAME]\n");
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-')
        return false;
    *value = v;
    return true;
}

// Users whose event exists: /dev/shm holds "sem.<name>.<uid>" for each.
std::set<uid_t> UsersWithEvent(const std::string& event_name) {
    std::set<uid_t> users;
    const std::string prefix = "sem." + event_name + ".";
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr)
        return users;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        unsigned long uid = 0;
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            ParseNumber(name.c_str() + prefix.size(), static_cast<uid_t>(-1) - 1u, &uid)) {
            users.insert(static_cast<uid_t>(uid));
        }
    }
    ::closedir(dir);
    return users;
}

bool WaitTaken(platform::NamedEvent* event, uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!event->IsSet())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

// Returns false when the event exists but cannot be set.
bool SignalUser(const std::string& event_name, uid_t uid, uint32_t timeout_ms) {
    const std::string semaphore = platform::NamedEvent::SemaphoreName(event_name, uid);
    uint32_t error = 0;
    platform::NamedEvent event = platform::NamedEvent::OpenExisting(event_name, uid, &error);
    if (!event.valid()) {
        if (error == platform::kErrorFileNotFound) {
            std::printf("user %u: no program running (no event %s)\n", static_cast<unsigned>(uid),
                        semaphore.c_str());
            return true;
        }
        std::printf("user %u: cannot open %s: %s\n", static_cast<unsigned>(uid), semaphore.c_str(),
                    platform::SystemErrorText(error).c_str());
        return false;
    }
    int programs = 0;
    while (programs < kMaxProgramsPerUser) {
        if (!event.Set()) {
            std::printf("user %u: cannot set %s\n", static_cast<unsigned>(uid), semaphore.c_str());
            return false;
        }
        const uint32_t wait_ms =
            programs == 0 ? timeout_ms : std::min(timeout_ms, kFurtherProgramTimeoutMs);
        if (!WaitTaken(&event, wait_ms)) {
            event.Reset();
            break;
        }
        ++programs;
    }
    std::printf("user %u: %d program(s) told to quit\n", static_cast<unsigned>(uid), programs);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::set<uid_t> users;
    unsigned long timeout_ms = kDefaultTimeoutMs;
    std::string event_name = kEventName;
    // Every option takes a value: the arguments go by pairs.
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long number = 0;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--uid" && ParseNumber(value, static_cast<uid_t>(-1) - 1u, &number)) {
            users.insert(static_cast<uid_t>(number));
        } else if (arg == "--timeout-ms" && ParseNumber(value, 600000, &number)) {
            timeout_ms = number;
        } else if (arg == "--event" && value != nullptr &&
                   !platform::NamedEvent::SemaphoreName(value, 0).empty()) {
            event_name = value;
        } else {
            std::fprintf(stderr, "orvo-signal-uninstall: bad argument '%s'\n", arg.c_str());
            Usage(stderr);
            return kExitBadArguments;
        }
    }
    if (users.empty()) {
        users = ::geteuid() == 0 ? UsersWithEvent(event_name) : std::set<uid_t>{::geteuid()};
    }
    if (users.empty())
        std::printf("no program running\n");

    bool ok = true;
    for (const uid_t uid : users) {
        ok = SignalUser(event_name, uid, static_cast<uint32_t>(timeout_ms)) && ok;
    }
    return ok ? 0 : kExitFailed;
}
