#pragma once
// CryptProtectData / CryptUnprotectData: per-user encryption of small secrets.
//
// AES-256-GCM (OpenSSL) under a 32-byte per-user key. The key is itself a
// Secret Service item (schema "com.orvo.wirelesswebcam.DataProtectionKey",
// attribute `user`), made on first protection. Blob layout, integers
// little-endian:
//
//   +0      "ODP1"                    magic
//   +4      u32 N                     description length in bytes
//   +8      N bytes                   description, UTF-8, in the clear
//   +8+N    12 bytes                  nonce, fresh for every blob
//   +20+N   ciphertext                as long as the plaintext
//   end-16  16 bytes                  GCM tag
//
// The associated data is the header (magic, length, description) followed by
// the entropy, so a blob made with other entropy, another key, or whose
// description or bytes were changed, fails to decrypt.
//
// Error numbers: 13 the blob is malformed or does not decrypt; 87 bad
// arguments; otherwise the key store's (see credentials.h: 1312, 5, 1460, 31).

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "platform/credentials.h"

namespace platform {

inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr char kDataProtectionKeySchema[] = "com.orvo.wirelesswebcam.DataProtectionKey";

// `entropy` may be null (no associated data beyond the header). `flags` is
// accepted for the caller's sake; there is never a prompt.
bool CryptProtectData(const QByteArray& data, const QString& description, const QByteArray* entropy,
                      uint32_t flags, QByteArray* out, uint32_t* error,
                      int timeout_ms = kSecretServiceTimeoutMs);

// `description` (optional) receives the blob's description. Never creates a key.
bool CryptUnprotectData(const QByteArray& blob, QString* description, const QByteArray* entropy,
                        uint32_t flags, QByteArray* out, uint32_t* error,
                        int timeout_ms = kSecretServiceTimeoutMs);

}  // namespace platform
