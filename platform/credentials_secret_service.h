#pragma once
// Internal to the credential store and data protection: bounded calls into
// the freedesktop Secret Service through libsecret.
//
// Every call runs against a deadline. A watchdog cancels the operation's
// GCancellable when the deadline passes, so a keyring that never answers (or
// a prompt nobody sees) costs the caller at most the time-out. Nothing here
// asks the user: a locked collection is reported, not unlocked.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GError GError;

namespace platform {
namespace secrets {

// Cancels its GCancellable when `timeout_ms` passes before destruction.
class Deadline {
public:
    explicit Deadline(int timeout_ms);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const;

private:
    GCancellable* cancellable_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;     // guarded by mutex_
    bool expired_ = false;  // guarded by mutex_
    std::thread watchdog_;
};

// One attribute set of a schema item: (name, value) pairs.
using Attributes = std::vector<std::pair<const char*, QString>>;

struct ItemSchema {
    const char* name;
    std::vector<const char*> attributes;
};

// The Windows code for a failed Secret Service call: 1460 when the deadline
// passed, 1312 when no Secret Service is reachable, 5 when the item or the
// collection is locked, 31 for anything else. Frees the error.
uint32_t ErrorFromGError(GError* error, const Deadline& deadline);

// Reads the secret text of the first item that matches. Fails with 1168 when
// nothing matches and with 5 when the matching item is locked.
// `found` (optional) receives the item's attributes.
bool LookupText(const ItemSchema& schema, const Attributes& match, QByteArray* text,
                QMap<QString, QString>* found, uint32_t* error, const Deadline& deadline);

// Stores the secret text in the default collection, replacing an item with
// the same attributes. Fails with 5 when the collection is locked and 1312
// when there is no default collection.
bool StoreText(const ItemSchema& schema, const Attributes& attributes, const QString& label,
               const QByteArray& text, uint32_t* error, const Deadline& deadline);

}  // namespace secrets
}  // namespace platform
