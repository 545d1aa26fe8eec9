// QPasswordStorage, the credential store and data protection against a real
// gnome-keyring-daemon on a private bus (tests/rig/keyring-rig.sh).

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QString>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/credentials.h"
#include "platform/data_protection.h"
#include "tests/password/keyring_control.h"
#include "tests/support/log_capture.h"
#include "webcam/cameraman/password_storage.h"

namespace {

using cameraman::QPasswordStorage;
using orvo_test::LogCapture;

// The identifier also becomes the blob's readable description and the entropy that binds each blob
// to it, as TheStoredBlobHoldsNoPlaintext shows.
constexpr char kIdentifier[] = "com.orvo.wirelesswebcam";

// Matches whole lines exactly, unlike LogCapture::Contains, so an expected error code such as 5
// cannot be satisfied by 1460 or 1168.
bool Logged(const LogCapture& log, const std::string& line) {
    for (const std::string& l : log.Lines()) {
        if (l == line)
            return true;
    }
    return false;
}

// No password, or any of its bytes' base64, ever shows in the log.
void ExpectNotLogged(const LogCapture& log, const QString& password) {
    // Each captured line is searched for both the plain text and the base64 of the password's
    // UTF-8 bytes, and the offending line is printed on failure.
    for (const std::string& l : log.Lines()) {
        EXPECT_EQ(l.find(password.toStdString()), std::string::npos) << l;
        EXPECT_EQ(l.find(password.toUtf8().toBase64().toStdString()), std::string::npos) << l;
    }
}

// Error 87 comes back for an empty target, and for a type other than generic (2 here) on both
// write and read. After those refusals the same credential is written for real under target "x".
TEST(CredentialsTest, BadArgumentsAreRefused) {
    platform::Credential cred;
    uint32_t error = 0;
    cred.target_name = "";
    EXPECT_FALSE(platform::CredWrite(cred, 0, &error));
    EXPECT_EQ(error, 87u);
    cred.target_name = "x";
    cred.type = 2;
    EXPECT_FALSE(platform::CredWrite(cred, 0, &error));
    EXPECT_EQ(error, 87u);
    EXPECT_FALSE(platform::CredRead("x", 2, 0, &cred, &error));
    EXPECT_EQ(error, 87u);
    // Binary blobs with every byte value survive the store.
    cred.type = platform::kCredTypeGeneric;
    // Values 128 to 255 become negative chars, but each still stores one distinct byte, so the
    // blob holds all 256 byte values in order.
    for (int i = 0; i < 256; ++i)
        cred.blob.append(static_cast<char>(i));
    ASSERT_TRUE(platform::CredWrite(cred, 0, &error));
    platform::Credential back;
    ASSERT_TRUE(platform::CredRead("x", platform::kCredTypeGeneric, 0, &back, &error));
    EXPECT_EQ(back.blob, cred.blob);
}

// 1168 is the code logged for a key that was never saved, as distinct from a decrypt failure.
TEST(PasswordStorageTest, NeverSavedLogsNotFoundAndIsEmpty) {
    LogCapture log;
    QPasswordStorage store(kIdentifier);
    EXPECT_TRUE(store.GetPassword("ORVO-1234").isEmpty());
    EXPECT_TRUE(Logged(log, "GetPassword error 1168"));
}

TEST(PasswordStorageTest, PasswordsRoundTripAndTheLastSaveWins) {
    LogCapture log;
    QPasswordStorage store(kIdentifier);
    // The list covers plain ASCII, mixed scripts with a character outside the basic plane (a
    // surrogate pair in QString), right-to-left text, 1000 characters, and a newline, quotes and
    // markup characters.
    const QString passwords[] = {
        "secret",
        QString::fromUtf8("p\u00e4ssw\u00f6rd \u043a\u043b\u044e\u0447 \u5bc6\u7801 \U0001F511"),
        QString::fromUtf8("\u05e1\u05d5\u05d3 \u0633\u0631"),
        QString(1000, QChar('x')),
        "with\nnewline and \"quotes\" and <b>",
    };
    for (const QString& password : passwords) {
        SCOPED_TRACE(password.toStdString());
        store.SavePassword("ORVO-1234", password);
        EXPECT_EQ(store.GetPassword("ORVO-1234"), password);
    }
    // One entry per key: the other key is untouched.
    store.SavePassword("ORVO-5678", "other");
    // After the loop the last save for ORVO-1234 was passwords[4], so this read checks that later
    // saves replace earlier ones and that saving ORVO-5678 did not touch it.
    EXPECT_EQ(store.GetPassword("ORVO-1234"), passwords[4]);
    EXPECT_EQ(store.GetPassword("ORVO-5678"), "other");
    // A second store object (a later start of the program) reads them too.
    QPasswordStorage later(kIdentifier);
    EXPECT_EQ(later.GetPassword("ORVO-5678"), "other");
    for (const QString& password : passwords)
        ExpectNotLogged(log, password);
    // The test requires that no captured line contains "error" at all, not only that the round
    // trips matched.
    EXPECT_FALSE(log.Contains("error"));
}

TEST(PasswordStorageTest, TheStoredBlobHoldsNoPlaintext) {
    QPasswordStorage store(kIdentifier);
    const QString password = "plain-text-must-not-show";
    store.SavePassword("ORVO-1", password);
    platform::Credential first;
    uint32_t error = 0;
    ASSERT_TRUE(platform::CredRead("ORVO-1", platform::kCredTypeGeneric, 0, &first, &error));
    EXPECT_EQ(first.target_name, "ORVO-1");
    EXPECT_EQ(first.user_name, "ORVO-1");
    // The target and the user name are both the key, and the blob holds no UTF-8 copy of the
    // password.
    EXPECT_FALSE(first.blob.contains(password.toUtf8()));
    // The description is the identifier, readable in the clear.
    EXPECT_TRUE(first.blob.contains(kIdentifier));

    // A fresh nonce: saving the same password again gives another blob.
    store.SavePassword("ORVO-1", password);
    platform::Credential second;
    ASSERT_TRUE(platform::CredRead("ORVO-1", platform::kCredTypeGeneric, 0, &second, &error));
    // The two blobs must differ even though the password and key are the same; otherwise equal
    // passwords could be spotted by comparing blobs.
    EXPECT_NE(first.blob, second.blob);
    QString description;
    QByteArray plain;
    // The identifier's bytes serve as the entropy, which is exactly what a store built with
    // another identifier lacks.
    const QByteArray entropy = QByteArray(kIdentifier);
    ASSERT_TRUE(
        platform::CryptUnprotectData(second.blob, &description, &entropy, 0, &plain, &error));
    EXPECT_EQ(description, kIdentifier);
    EXPECT_EQ(plain, password.toUtf8());
}

TEST(PasswordStorageTest, AnotherIdentifierCannotDecrypt) {
    LogCapture log;
    QPasswordStorage store(kIdentifier);
    QPasswordStorage other("com.example.otherapp");
    store.SavePassword("ORVO-1", "secret");
    // A store with another identifier finds the item under the same key but cannot decrypt it. It
    // logs the decrypt failure, and the item stays readable for its own store.
    EXPECT_TRUE(other.GetPassword("ORVO-1").isEmpty());
    EXPECT_TRUE(Logged(log, "GetPassword error Could not decrypt data"));
    EXPECT_EQ(store.GetPassword("ORVO-1"), "secret");
}

TEST(PasswordStorageTest, ForeignOrTamperedItemsDoNotDecrypt) {
    LogCapture log;
    QPasswordStorage store(kIdentifier);
    uint32_t error = 0;

    // Another program's item under the same key: text, and base64 of junk.
    ASSERT_TRUE(orvo_test::StoreForeignCredential("ORVO-F1", "hunter2"));
    // This is base64 of 64 'A' bytes, stored as text, so it decodes but does not form a valid
    // blob.
    ASSERT_TRUE(orvo_test::StoreForeignCredential("ORVO-F2", QByteArray(64, 'A').toBase64()));
    for (const char* key : {"ORVO-F1", "ORVO-F2"}) {
        SCOPED_TRACE(key);
        // The line count is taken before each read so the check below proves a new line was
        // logged, not an old one left over.
        const size_t before = log.Lines().size();
        EXPECT_TRUE(store.GetPassword(key).isEmpty());
        ASSERT_GT(log.Lines().size(), before);
        EXPECT_EQ(log.Lines().back(), "GetPassword error Could not decrypt data");
    }

    // Our own blob with one byte changed anywhere: magic, description,
    // nonce, ciphertext or tag.
    store.SavePassword("ORVO-T", "secret");
    platform::Credential cred;
    ASSERT_TRUE(platform::CredRead("ORVO-T", platform::kCredTypeGeneric, 0, &cred, &error));
    const QByteArray original = cred.blob;
    // The first four offsets count from the start and the last two from the end, so those two are
    // always the final 20th byte and the final byte whatever the blob's length.
    const int positions[] = {0,
                             5,
                             9,
                             8 + 23 + 3,
                             static_cast<int>(original.size()) - 20,
                             static_cast<int>(original.size()) - 1};
    for (int pos : positions) {
        SCOPED_TRACE(pos);
        cred.blob = original;
        // XOR with 0x01 flips the lowest bit, so the byte always differs from the original.
        cred.blob[pos] = static_cast<char>(cred.blob[pos] ^ 0x01);
        // Writing under the same target replaces the stored item, so each read sees only this one
        // altered byte.
        ASSERT_TRUE(platform::CredWrite(cred, 0, &error));
        EXPECT_TRUE(store.GetPassword("ORVO-T").isEmpty());
        EXPECT_EQ(log.Lines().back(), "GetPassword error Could not decrypt data");
    }
    // Truncated blob.
    cred.blob = original.left(original.size() - 1);
    ASSERT_TRUE(platform::CredWrite(cred, 0, &error));
    EXPECT_TRUE(store.GetPassword("ORVO-T").isEmpty());
    // Restored, it reads again.
    cred.blob = original;
    // Reading the password back after the original blob is restored proves the failures came from
    // the changed bytes and not from a damaged item or store.
    ASSERT_TRUE(platform::CredWrite(cred, 0, &error));
    EXPECT_EQ(store.GetPassword("ORVO-T"), "secret");
}

TEST(PasswordStorageTest, AKeyringThatNeverAnswersCostsOnlyTheTimeout) {
    const char* pid_text = std::getenv("ORVO_TEST_KEYRING_PID");
    ASSERT_NE(pid_text, nullptr) << "run through tests/rig/keyring-rig.sh";
    const pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
    LogCapture log;
    // The 400 ms timeout is what bounds each call once the daemon stops answering.
    QPasswordStorage store(kIdentifier, 400, nullptr);
    store.SavePassword("ORVO-1", "secret");
    ASSERT_EQ(store.GetPassword("ORVO-1"), "secret");

    // Stopped, the daemon keeps its name on the bus but answers nothing.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    QElapsedTimer t;
    t.start();
    const QString got = store.GetPassword("ORVO-1");
    const qint64 get_ms = t.elapsed();
    t.restart();
    store.SavePassword("ORVO-1", "newer");
    const qint64 save_ms = t.elapsed();
    // The daemon is resumed before any expectation is checked, so a failed check never leaves it
    // stopped for the cases after.
    ASSERT_EQ(kill(pid, SIGCONT), 0);

    EXPECT_TRUE(got.isEmpty());
    EXPECT_TRUE(Logged(log, "GetPassword error 1460"));
    EXPECT_TRUE(Logged(log, "SavePassword error Encryption failed"));
    EXPECT_LT(get_ms, 3000);
    EXPECT_LT(save_ms, 3000);
    // Once it answers again nothing was lost or half-written.
    QPasswordStorage normal(kIdentifier);
    // Reading "secret" and not "newer" shows that the save made during the stop did not land.
    EXPECT_EQ(normal.GetPassword("ORVO-1"), "secret");
}

// Last: the keyring stays locked for the rest of a run of all cases.
TEST(PasswordStorageTest, ALockedKeyringGivesTheLoggedFailureAtOnce) {
    // The lock is never undone, which is why this case must run last. Code 5 is the access-denied
    // code that EACCES and EPERM map to.
    LogCapture log;
    QPasswordStorage store(kIdentifier);
    store.SavePassword("ORVO-1", "secret");
    ASSERT_EQ(store.GetPassword("ORVO-1"), "secret");
    ASSERT_TRUE(orvo_test::LockDefaultCollection());

    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(store.GetPassword("ORVO-1").isEmpty());
    EXPECT_TRUE(Logged(log, "GetPassword error 5"));
    store.SavePassword("ORVO-2", "secret");
    EXPECT_TRUE(Logged(log, "SavePassword error Encryption failed"));
    // Reported, not prompted for: well inside the time-out.
    EXPECT_LT(t.elapsed(), platform::kSecretServiceTimeoutMs);
}

}  // namespace
