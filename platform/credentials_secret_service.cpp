// GLib's headers use `signals` as a name, which Qt defines as a keyword
// macro: they come before any Qt header.
#include <libsecret/secret.h>

#include "platform/credentials_secret_service.h"

#include <chrono>
#include <memory>

#include "platform/credentials.h"
#include "platform/system_error.h"

namespace platform {
namespace secrets {
namespace {

// Deleter for GPtr that skips null, which g_object_unref does not accept, so an empty pointer from
// a failed call can be destroyed.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Deleter for the tables made by MakeAttributes; like GObjectUnref it ignores null.
struct HashUnref {
    void operator()(GHashTable* t) const {
        if (t)
            g_hash_table_unref(t);
    }
};

// libsecret needs a SecretSchema that outlives the calls; the attribute
// names are all strings.
SecretSchema MakeSchema(const ItemSchema& schema) {
    // Zero-initialised, so every attribute slot not filled below has a null name, which ends the
    // attribute list for libsecret.
    SecretSchema s{};
    // Only pointers are copied, so the ItemSchema's strings must outlive every call that uses the
    // returned schema.
    s.name = schema.name;
    s.flags = SECRET_SCHEMA_NONE;
    size_t i = 0;
    for (const char* attribute : schema.attributes) {
        // One slot is always left empty as the terminator. Attributes beyond the capacity are
        // dropped without notice.
        if (i >= G_N_ELEMENTS(s.attributes) - 1)
            break;
        s.attributes[i].name = attribute;
        s.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        ++i;
    }
    return s;
}

// The table owns g_strdup'd copies of the names and UTF-8 values, freed with g_free. A repeated
// name keeps only its last value, since GLib's insert replaces the value of an existing key.
std::unique_ptr<GHashTable, HashUnref> MakeAttributes(const Attributes& attributes) {
    std::unique_ptr<GHashTable, HashUnref> table(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.toUtf8().constData()));
    return table;
}

// Opens a connection to the Secret Service of the session bus. The session
// bus connection is GLib's shared one; it must not end the program when the
// bus goes away (its default), since the tray program outlives a keyring.
GPtr<SecretService> OpenService(uint32_t* error, const Deadline& deadline) {
    GError* gerror = nullptr;
    // GLib returns its shared session connection here, so the unref at scope end drops only this
    // reference.
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &gerror));
    if (!bus) {
        *error = deadline.expired() ? kErrorTimeout : kErrorNoSuchLogonSession;
        g_clear_error(&gerror);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GPtr<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                         SECRET_SERVICE_OPEN_SESSION,
                                                         deadline.cancellable(), &gerror));
    if (!service) {
        *error = ErrorFromGError(gerror, deadline);
        return nullptr;
    }
    return service;
}

}  // namespace

Deadline::Deadline(int timeout_ms) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, timeout_ms] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate ends the wait early only once the destructor has set done_, and it also
        // covers a notify sent before the wait began and spurious wake-ups.
        if (!wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return done_; })) {
            // expired_ is set before the cancel, so a caller who gets the cancelled error already
            // sees expired() as true.
            expired_ = true;
            lock.unlock();
            // Thread-safe; a D-Bus call in progress returns G_IO_ERROR_CANCELLED.
            g_cancellable_cancel(cancellable_);
        }
    });
}

Deadline::~Deadline() {
    {
        // done_ is set under the mutex so the watchdog cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    // Joining before the unref keeps the watchdog from cancelling a freed GCancellable.
    watchdog_.join();
    g_object_unref(cancellable_);
}

bool Deadline::expired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
}

uint32_t ErrorFromGError(GError* gerror, const Deadline& deadline) {
    uint32_t code = kErrorGenFailure;
    // The deadline is checked first, so any failure after the time-out is reported as a time-out
    // whatever the error says.
    if (deadline.expired() ||
        (gerror && g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
        code = kErrorTimeout;
    } else if (gerror && g_error_matches(gerror, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        code = kErrorAccessDenied;
    } else if (gerror && gerror->domain == G_DBUS_ERROR) {
        // The bus answered but nobody provides the Secret Service.
        code = kErrorNoSuchLogonSession;
    } else if (gerror && g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        code = kErrorTimeout;
    }
    g_clear_error(&gerror);
    return code;
}

bool LookupText(const ItemSchema& schema, const Attributes& match, QByteArray* text,
                QMap<QString, QString>* found, uint32_t* error, const Deadline& deadline) {
    GPtr<SecretService> service = OpenService(error, deadline);
    if (!service)
        return false;
    const SecretSchema s = MakeSchema(schema);
    auto attributes = MakeAttributes(match);
    GError* gerror = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked
    // behind the user's back (that would raise a prompt).
    GList* items =
        secret_service_search_sync(service.get(), &s, attributes.get(), SECRET_SEARCH_LOAD_SECRETS,
                                   deadline.cancellable(), &gerror);
    // Whatever list came back with the error is freed before returning.
    if (gerror) {
        *error = ErrorFromGError(gerror, deadline);
        g_list_free_full(items, g_object_unref);
        return false;
    }
    if (!items) {
        *error = kErrorNotFound;
        return false;
    }
    // Only the first match is used; any further matches are ignored.
    auto* item = static_cast<SecretItem*>(items->data);
    bool ok = false;
    // A locked item, or an unlocked one without a loaded secret, fails with access denied and
    // leaves *text unwritten.
    if (secret_item_get_locked(item)) {
        *error = kErrorAccessDenied;
    } else if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        *text = QByteArray(bytes, static_cast<qsizetype>(length));
        secret_value_unref(value);
        if (found) {
            // secret_item_get_attributes returns a new table reference, released once it has been
            // copied.
            GHashTable* table = secret_item_get_attributes(item);
            GHashTableIter it;
            gpointer key = nullptr;
            gpointer val = nullptr;
            g_hash_table_iter_init(&it, table);
            // Entries already in *found are kept; the item's attributes are added and overwrite
            // keys of the same name.
            while (g_hash_table_iter_next(&it, &key, &val)) {
                found->insert(QString::fromUtf8(static_cast<const char*>(key)),
                              QString::fromUtf8(static_cast<const char*>(val)));
            }
            g_hash_table_unref(table);
        }
        ok = true;
    } else {
        *error = kErrorAccessDenied;
    }
    g_list_free_full(items, g_object_unref);
    return ok;
}

bool StoreText(const ItemSchema& schema, const Attributes& attributes, const QString& label,
               const QByteArray& text, uint32_t* error, const Deadline& deadline) {
    GPtr<SecretService> service = OpenService(error, deadline);
    if (!service)
        return false;
    GError* gerror = nullptr;
    // Looks up the collection behind the default alias without attempting any unlock.
    GPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, deadline.cancellable(), &gerror));
    if (gerror) {
        *error = ErrorFromGError(gerror, deadline);
        return false;
    }
    // No error and no collection means the default alias is not set.
    if (!collection) {
        *error = kErrorNoSuchLogonSession;
        return false;
    }
    // A locked default collection fails with access denied before any item is built.
    if (secret_collection_get_locked(collection.get())) {
        *error = kErrorAccessDenied;
        return false;
    }
    const SecretSchema s = MakeSchema(schema);
    auto table = MakeAttributes(attributes);
    // The secret bytes go into the value with a text/plain content type, and the value is released
    // right after the create call.
    SecretValue* value = secret_value_new(text.constData(), text.size(), "text/plain");
    // SECRET_ITEM_CREATE_REPLACE overwrites an existing item with the same schema and attributes
    // instead of adding a second one.
    GPtr<SecretItem> item(secret_item_create_sync(
        collection.get(), &s, table.get(), label.toUtf8().constData(), value,
        SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &gerror));
    secret_value_unref(value);
    if (!item) {
        *error = ErrorFromGError(gerror, deadline);
        return false;
    }
    return true;
}

}  // namespace secrets
}  // namespace platform
