/*
 * Stores camera passwords encrypted in the platform credential store. SavePassword encrypts the
 * UTF-8 password with the identifier as entropy and writes it as a generic credential named by the
 * key. GetPassword reads that credential back and decrypts it with the same entropy. Every failure
 * is logged and ends the call with nothing stored or an empty result. Plaintext byte buffers are
 * overwritten once they are no longer needed.
 */
#include "webcam/cameraman/password_storage.h"

#include <QByteArray>

#include "platform/data_protection.h"
#include "webcam/base/log/app_log.h"

namespace cameraman {
namespace {

void LogError(const char* operation, const QString& what) {
    applog::Log(QStringLiteral("%1 error %2").arg(QLatin1String(operation), what), 2);
}

// Overwrites a buffer that held a password before it is released.
void Wipe(QByteArray& bytes) {
    bytes.fill('\0');
    bytes.clear();
}

}  // namespace

QPasswordStorage::QPasswordStorage(const QString& identifier, QObject* parent)
    : QObject(parent), identifier_(identifier) {}

QPasswordStorage::QPasswordStorage(const QString& identifier, int timeout_ms, QObject* parent)
    : QObject(parent), identifier_(identifier), timeout_ms_(timeout_ms) {}

QString QPasswordStorage::GetPassword(const QString& key) const {
    platform::Credential cred;
    uint32_t error = 0;
    // Any read failure is logged with its error number and gives an empty string.
    if (!platform::CredRead(key, platform::kCredTypeGeneric, 0, &cred, &error, timeout_ms_)) {
        LogError("GetPassword", QString::number(error));
        return QString();
    }
    // Must equal the entropy SavePassword used, so a storage object with a different identifier
    // cannot decrypt the blob.
    const QByteArray entropy = identifier_.toUtf8();
    QByteArray plain;
    if (!platform::CryptUnprotectData(cred.blob, nullptr, &entropy, 0, &plain, &error,
                                      timeout_ms_)) {
        LogError("GetPassword", QStringLiteral("Could not decrypt data"));
        return QString();
    }
    const QString password = QString::fromUtf8(plain);
    // The decrypted bytes are overwritten once the QString holds the password.
    Wipe(plain);
    return password;
}

void QPasswordStorage::SavePassword(const QString& key, const QString& password) const {
    QByteArray plain = password.toUtf8();
    const QByteArray entropy = identifier_.toUtf8();
    QByteArray blob;
    uint32_t error = 0;
    const bool encrypted =
        platform::CryptProtectData(plain, identifier_, &entropy, 0, &blob, &error, timeout_ms_);
    // Wiped before the result is checked, so the plaintext buffer is cleared after a failed
    // encryption too.
    Wipe(plain);
    if (!encrypted) {
        LogError("SavePassword", QStringLiteral("Encryption failed"));
        return;
    }
    platform::Credential cred;
    cred.type = platform::kCredTypeGeneric;
    cred.target_name = key;
    // The key serves as both target and user name of the credential.
    cred.user_name = key;
    cred.blob = blob;
    cred.persist = platform::kCredPersistLocalMachine;
    if (!platform::CredWrite(cred, 0, &error, timeout_ms_))
        LogError("SavePassword", QString::number(error));
}

}  // namespace cameraman
