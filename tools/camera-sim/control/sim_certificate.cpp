/*
 * Generates a P-256 key with OpenSSL, builds a self-signed X.509 certificate for it, writes both
 * as PEM into memory BIOs and loads those bytes into Qt's certificate and key types. Each OpenSSL
 * object is held by a unique_ptr with its own free function, so when Check throws at any step,
 * everything made so far is released.
 */
#include "tools/camera-sim/control/sim_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace camsim {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Turns a failed OpenSSL call into std::runtime_error carrying the step's name, which the caller
// of MakeSelfSignedIdentity receives.
void Check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// Returns the bytes written so far to a memory BIO, as a QByteArray copy of them.
QByteArray BioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

}  // namespace

SimIdentity MakeSelfSignedIdentity() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EC key generation failed");

    X509Ptr cert(X509_new());
    Check(cert != nullptr, "X509_new failed");
    // Version numbers in X.509 are zero-based, so 2 marks a version 3 certificate.
    Check(X509_set_version(cert.get(), 2) == 1, "X509_set_version failed");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial failed");
    // Validity starts a minute before now and ends seven days after it.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "notBefore failed");
    // Long enough for any test run or support session.
    Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr,
          "notAfter failed");
    Check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey failed");
    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("orvo-camera-sim"), -1,
                                     -1, 0) == 1,
          "subject failed");
    // The issuer is set to the subject name, which makes the certificate self-signed once it is
    // signed with its own key below.
    Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer failed");
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign failed");

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    Check(cert_bio != nullptr && key_bio != nullptr, "BIO_new failed");
    Check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "PEM certificate failed");
    // The null cipher arguments write the private key in PEM without a passphrase, so Qt can load
    // it without one.
    Check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr) == 1,
          "PEM key failed");

    SimIdentity identity;
    identity.certificate = QSslCertificate(BioBytes(cert_bio.get()), QSsl::Pem);
    identity.key = QSslKey(BioBytes(key_bio.get()), QSsl::Ec, QSsl::Pem);
    // Qt parses the PEM itself; a null result means its TLS back-end rejected the certificate or
    // the key.
    Check(!identity.certificate.isNull() && !identity.key.isNull(),
          "Qt refused the generated identity");
    return identity;
}

}  // namespace camsim
