#pragma once
// A throw-away identity for the simulated camera: a P-256 key and a
// self-signed certificate made at start, as a real camera carries one of its
// own that the client does not verify.

#include <QSslCertificate>
#include <QSslKey>

namespace camsim {

struct SimIdentity {
    QSslCertificate certificate;
    QSslKey key;
};

// Throws std::runtime_error when OpenSSL fails.
SimIdentity MakeSelfSignedIdentity();

}  // namespace camsim
