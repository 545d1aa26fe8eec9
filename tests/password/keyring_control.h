#pragma once
// Test-side control of the rig's keyring: lock its default collection, and
// write an item under the credential schema the way another program would.

#include <QString>

namespace orvo_test {

// Locks the default collection (as the screen locker would). True on success.
bool LockDefaultCollection();

// Stores `secret` as-is under the credential schema's attributes.
bool StoreForeignCredential(const QString& target, const QString& secret);

}  // namespace orvo_test
