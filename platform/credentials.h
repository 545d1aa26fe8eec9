#pragma once
// CredWriteW / CredReadW over the freedesktop Secret Service (the user's
// keyring, through libsecret).
//
// One Secret Service item per target name: schema
// "com.orvo.wirelesswebcam.Credential", attributes `target` and `user`, the
// credential blob base64-encoded as the secret. Nothing is ever written
// anywhere else; with no Secret Service the calls fail.
//
// Every call is bounded by `timeout_ms`: a keyring that does not answer gives
// 1460, never a hang. Error numbers are the Windows ones:
//   1168 no credential under the target;
//   1312 no Secret Service reachable (no session bus, nobody serving, no
//        default collection);
//   5    the item or the default collection is locked (never unlocked here,
//        which would raise a prompt);
//   87   a bad argument (empty target, type other than generic);
//   1460 the time-out passed;
//   31   any other failure.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace platform {

inline constexpr uint32_t kCredTypeGeneric = 1;
inline constexpr uint32_t kCredPersistLocalMachine = 2;
inline constexpr uint32_t kErrorNoSuchLogonSession = 1312;
inline constexpr int kSecretServiceTimeoutMs = 5000;
inline constexpr char kCredentialSchema[] = "com.orvo.wirelesswebcam.Credential";

struct Credential {
    uint32_t type = kCredTypeGeneric;
    QString target_name;
    QString user_name;
    QByteArray blob;
    uint32_t persist = kCredPersistLocalMachine;
};

// Stores or replaces the credential of `cred.target_name`. `flags` must be 0.
bool CredWrite(const Credential& cred, uint32_t flags, uint32_t* error,
               int timeout_ms = kSecretServiceTimeoutMs);

// Reads the credential stored under `target_name`. `flags` must be 0.
bool CredRead(const QString& target_name, uint32_t type, uint32_t flags, Credential* out,
              uint32_t* error, int timeout_ms = kSecretServiceTimeoutMs);

}  // namespace platform
