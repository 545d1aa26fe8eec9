#pragma once
// Remembers camera passwords for the current user: each password is encrypted
// with the user's data protection key and kept as one credential per key in
// the user's credential store. Nothing is written to a file or the settings.

#include <QObject>
#include <QString>

#include "platform/credentials.h"

namespace cameraman {

class QPasswordStorage : public QObject {
    Q_OBJECT
public:
    // `identifier` is the description of every encrypted blob and, as UTF-8,
    // the entropy of every encryption: a password saved under one identifier
    // reads back only with the same one.
    explicit QPasswordStorage(const QString& identifier, QObject* parent = nullptr);
    // `timeout_ms` bounds each call into the credential store.
    QPasswordStorage(const QString& identifier, int timeout_ms, QObject* parent);

    // The stored password, or an empty string when there is none or it does
    // not decrypt. Failures are logged.
    QString GetPassword(const QString& key) const;
    // Stores or replaces the password under the key. Failures are logged.
    void SavePassword(const QString& key, const QString& password) const;

private:
    QString identifier_;
    int timeout_ms_ = platform::kSecretServiceTimeoutMs;
};

}  // namespace cameraman
