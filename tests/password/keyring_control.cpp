// GLib's headers use `signals` as a name: they come before any Qt header.
#include <libsecret/secret.h>

#include "tests/password/keyring_control.h"

namespace orvo_test {

// Returns true only when the lock call reports at least one object locked. It returns false when
// the Secret Service cannot be reached, when the default alias names no collection, or when the
// lock fails.
bool LockDefaultCollection() {
    GError* error = nullptr;
    // SECRET_SERVICE_LOAD_COLLECTIONS loads the service's collections before it is returned, which
    // the alias lookup below works from.
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return false;
    }
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool ok = false;
    if (collection) {
        // The lock call takes a list of objects, so a one-element list is built around the
        // collection. g_list_free releases only the list cells, which is why the collection is
        // unreffed on its own.
        GList* objects = g_list_append(nullptr, collection);
        ok = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
        g_list_free(objects);
        g_object_unref(collection);
    }
    // Only one of the two calls can have left an error here, because the lock is reached only when
    // the lookup succeeded, so a single clear covers both.
    g_clear_error(&error);
    g_object_unref(service);
    return ok;
}

bool StoreForeignCredential(const QString& target, const QString& secret) {
    // The schema name and the "target" and "user" attributes are the ones the foreign-item test
    // expects the credential store to look items up by. The row of nullptr ends the attribute
    // list.
    static const SecretSchema schema = {"com.orvo.wirelesswebcam.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    GError* error = nullptr;
    const QByteArray t = target.toUtf8();
    const QByteArray s = secret.toUtf8();
    // The secret goes in as raw UTF-8 under the label "foreign", with the target used for both
    // attributes. That mirrors the store's own items, whose user name equals the target, but skips
    // the store's protection, so the store cannot decrypt it.
    const gboolean ok = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "foreign",
                                                   s.constData(), nullptr, &error, "target",
                                                   t.constData(), "user", t.constData(), nullptr);
    g_clear_error(&error);
    return ok;
}

}  // namespace orvo_test
