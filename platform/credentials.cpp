/*
 * Maps CredWrite and CredRead onto text items in the Secret Service. The blob is stored
 * base64-encoded, looked up by its target attribute alone and decoded on the way back. Each call
 * shares one deadline across its Secret Service operations.
 */
#include "platform/credentials.h"

#include "platform/credentials_secret_service.h"
#include "platform/system_error.h"

namespace platform {
namespace {

const secrets::ItemSchema& Schema() {
    // The schema is built once, on first use. Its attribute names must match the keys passed to
    // StoreText and LookupText.
    static const secrets::ItemSchema schema{kCredentialSchema, {"target", "user"}};
    return schema;
}

// A null error pointer is allowed, and the code is then dropped.
void SetError(uint32_t* error, uint32_t code) {
    if (error)
        *error = code;
}

}  // namespace

bool CredWrite(const Credential& cred, uint32_t flags, uint32_t* error, int timeout_ms) {
    if (cred.type != kCredTypeGeneric || cred.target_name.isEmpty() || flags != 0) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    secrets::Deadline deadline(timeout_ms);
    uint32_t code = kErrorSuccess;
    const bool ok =
        secrets::StoreText(Schema(), {{"target", cred.target_name}, {"user", cred.user_name}},
                           cred.target_name, cred.blob.toBase64(), &code, deadline);
    SetError(error, ok ? kErrorSuccess : code);
    return ok;
}

bool CredRead(const QString& target_name, uint32_t type, uint32_t flags, Credential* out,
              uint32_t* error, int timeout_ms) {
    if (type != kCredTypeGeneric || target_name.isEmpty() || flags != 0 || !out) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    secrets::Deadline deadline(timeout_ms);
    uint32_t code = kErrorSuccess;
    QByteArray text;
    QMap<QString, QString> attributes;
    // Only the target is matched, so the user name comes back from the stored item's attributes,
    // not from the caller.
    if (!secrets::LookupText(Schema(), {{"target", target_name}}, &text, &attributes, &code,
                             deadline)) {
        SetError(error, code);
        return false;
    }
    // Our items hold base64. An item another program wrote under the same
    // attributes may hold anything: its bytes are handed out as they are, and
    // the caller's decryption then refuses them.
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    out->type = kCredTypeGeneric;
    out->target_name = target_name;
    out->user_name = attributes.value(QStringLiteral("user"));
    // With strict decoding, any invalid base64 makes decoded false, and the raw text is returned
    // instead.
    out->blob = decoded ? decoded.decoded : text;
    out->persist = kCredPersistLocalMachine;
    SetError(error, kErrorSuccess);
    return true;
}

}  // namespace platform
