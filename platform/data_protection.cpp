/*
 * Encrypts and decrypts small blobs with AES-256-GCM under one 32-byte key per user, kept in the
 * Secret Service. CryptProtectData loads or creates the key through LoadKey, builds the header
 * from the description, draws a fresh nonce and seals the data with the header plus optional
 * entropy as associated data. CryptUnprotectData checks the blob's layout before it touches the
 * key store. It then loads the key without ever creating one and accepts plaintext only when the
 * tag verifies. Key bytes, their Base64 text and rejected plaintext are wiped with
 * OPENSSL_cleanse.
 */
#include "platform/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/credentials_secret_service.h"
#include "platform/system_error.h"

namespace platform {
namespace {

constexpr char kMagic[4] = {'O', 'D', 'P', '1'};
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// The smallest valid blob is this fixed part plus the nonce and tag: 8 + 12 + 16 = 36 bytes.
constexpr int kFixedHeader = 8;  // magic + description length

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Wipes the key when it goes out of scope.
struct Key {
    unsigned char bytes[kKeySize] = {};
    ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// Example: 0x01020304 is written as the bytes 04 03 02 01.
void WriteLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t ReadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The error pointer may be null; the code is then dropped.
void SetError(uint32_t* error, uint32_t code) {
    if (error)
        *error = code;
}

const secrets::ItemSchema& KeySchema() {
    static const secrets::ItemSchema schema{kDataProtectionKeySchema, {"user"}};
    return schema;
}

secrets::Attributes KeyAttributes() {
    // The item is keyed by the numeric uid, so each local user gets a separate key.
    return {{"user", QString::number(static_cast<qulonglong>(getuid()))}};
}

// Reads the per-user key; with `create`, makes and stores one when the store
// holds none yet. Only a definite "not found" creates a key: a locked or
// unreachable keyring must not replace the key that older blobs need.
bool LoadKey(bool create, Key* key, uint32_t* error, int timeout_ms) {
    // One deadline covers both the lookup and a possible store, so the whole call takes at most
    // timeout_ms.
    secrets::Deadline deadline(timeout_ms);
    QByteArray text;
    uint32_t code = kErrorSuccess;
    if (secrets::LookupText(KeySchema(), KeyAttributes(), &text, nullptr, &code, deadline)) {
        const auto decoded =
            QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
        // A stored key of the wrong length is reported as invalid data; no new key is made in its
        // place.
        if (!decoded || decoded.decoded.size() != kKeySize) {
            SetError(error, kErrorInvalidData);
            return false;
        }
        QByteArray raw = *decoded;
        memcpy(key->bytes, raw.constData(), kKeySize);
        OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size()));
        return true;
    }
    // Every lookup failure other than not-found, and not-found without create, passes the key
    // store's code through unchanged.
    if (code != kErrorNotFound || !create) {
        SetError(error, code);
        return false;
    }
    if (RAND_bytes(key->bytes, kKeySize) != 1) {
        SetError(error, kErrorGenFailure);
        return false;
    }
    // The key is stored as Base64 because the item's secret is handled as text.
    QByteArray encoded = QByteArray(reinterpret_cast<const char*>(key->bytes), kKeySize).toBase64();
    const bool stored = secrets::StoreText(
        KeySchema(), KeyAttributes(), QStringLiteral("Orvo Wireless Webcam data protection key"),
        encoded, &code, deadline);
    OPENSSL_cleanse(encoded.data(), static_cast<size_t>(encoded.size()));
    // When storing fails the fresh key is not used, so no blob is ever sealed under a key that was
    // never saved.
    if (!stored) {
        SetError(error, code);
        return false;
    }
    return true;
}

// Puts the entropy bytes after the header. A null entropy adds nothing, so it gives the same
// associated data as an empty one.
QByteArray AssociatedData(const QByteArray& header, const QByteArray* entropy) {
    QByteArray aad = header;
    if (entropy)
        aad.append(*entropy);
    return aad;
}

}  // namespace

bool CryptProtectData(const QByteArray& data, const QString& description, const QByteArray* entropy,
                      uint32_t /*flags*/, QByteArray* out, uint32_t* error, int timeout_ms) {
    if (!out) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    Key key;
    if (!LoadKey(true, &key, error, timeout_ms))
        return false;

    const QByteArray desc = description.toUtf8();
    QByteArray header(kMagic, 4);
    uint8_t length[4];
    // The length field counts UTF-8 bytes, not characters.
    WriteLE32(length, static_cast<uint32_t>(desc.size()));
    header.append(reinterpret_cast<const char*>(length), 4);
    header.append(desc);

    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        SetError(error, kErrorGenFailure);
        return false;
    }
    const QByteArray aad = AssociatedData(header, entropy);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // GCM output is as long as its input, so the ciphertext buffer is sized to the data.
    QByteArray cipher(data.size(), '\0');
    unsigned char tag[kTagSize];
    unsigned char final_block[16];
    int n = 0;
    // The first init picks the cipher and the IV length is set before the key and nonce. The
    // associated data goes in through an update with a null output buffer. Empty data skips the
    // payload update. Final writes no bytes for GCM, and the tag is read only after it.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(aad.constData()),
                          static_cast<int>(aad.size())) == 1 &&
        (data.isEmpty() ||
         EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                           reinterpret_cast<const unsigned char*>(data.constData()),
                           static_cast<int>(data.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), final_block, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) {
        SetError(error, kErrorGenFailure);
        return false;
    }
    // Example: a 2-byte description and 5 bytes of data give a 10-byte header and a blob of 10 +
    // 12 + 5 + 16 = 43 bytes.
    QByteArray blob = header;
    blob.append(reinterpret_cast<const char*>(nonce), kNonceSize);
    blob.append(cipher);
    blob.append(reinterpret_cast<const char*>(tag), kTagSize);
    *out = blob;
    SetError(error, kErrorSuccess);
    return true;
}

bool CryptUnprotectData(const QByteArray& blob, QString* description, const QByteArray* entropy,
                        uint32_t /*flags*/, QByteArray* out, uint32_t* error, int timeout_ms) {
    if (!out) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    // Parse before touching the key store: a malformed blob fails at once.
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob.constData());
    const size_t size = static_cast<size_t>(blob.size());
    if (size < kFixedHeader + kNonceSize + kTagSize || memcmp(bytes, kMagic, 4) != 0) {
        SetError(error, kErrorInvalidData);
        return false;
    }
    const uint32_t desc_size = ReadLE32(bytes + 4);
    // Here size is at least 36, so the subtraction cannot wrap, and a length that leaves no room
    // for nonce and tag is rejected. For the 43-byte example the limit is 7, and desc_size 2
    // passes.
    if (desc_size > size - kFixedHeader - kNonceSize - kTagSize) {
        SetError(error, kErrorInvalidData);
        return false;
    }
    const size_t header_size = kFixedHeader + desc_size;
    // Whatever lies between the nonce and the last 16 bytes is ciphertext: 43 - 10 - 12 - 16 = 5
    // in the example.
    const size_t cipher_size = size - header_size - kNonceSize - kTagSize;
    const QByteArray header = blob.left(static_cast<qsizetype>(header_size));
    const uint8_t* nonce = bytes + header_size;
    const uint8_t* cipher = nonce + kNonceSize;
    const uint8_t* tag = cipher + cipher_size;

    Key key;
    // With create false, a missing key fails with the store's not-found code instead of making a
    // new key that could not open the blob anyway.
    if (!LoadKey(false, &key, error, timeout_ms))
        return false;

    const QByteArray aad = AssociatedData(header, entropy);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray plain(static_cast<qsizetype>(cipher_size), '\0');
    int n = 0;
    unsigned char final_block[16];
    unsigned char tag_copy[kTagSize];
    // The tag is copied because the set-tag control takes a non-const pointer.
    memcpy(tag_copy, tag, kTagSize);
    // The tag is set before the final call, which is where GCM checks it. A changed header,
    // entropy, nonce, ciphertext or key fails there.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(aad.constData()),
                          static_cast<int>(aad.size())) == 1 &&
        (cipher_size == 0 ||
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, cipher,
                           static_cast<int>(cipher_size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), final_block, &n) == 1;
    if (!ok) {
        // Never hand out bytes whose tag did not verify.
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        SetError(error, kErrorInvalidData);
        return false;
    }
    // The description comes from the authenticated header, so it has passed the tag check as well.
    if (description)
        *description = QString::fromUtf8(header.mid(kFixedHeader));
    *out = plain;
    SetError(error, kErrorSuccess);
    return true;
}

}  // namespace platform
