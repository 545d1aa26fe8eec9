// With nobody serving the Secret Service (tests/rig/keyring-rig.sh
// --no-keyring): passwords are neither read nor saved anywhere else, the
// failures are logged, and nothing waits.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "platform/credentials.h"
#include "platform/data_protection.h"
#include "tests/support/log_capture.h"
#include "webcam/cameraman/password_storage.h"

namespace {

TEST(NoKeyringTest, ReadAndSaveFailLoggedAndFast) {
    orvo_test::LogCapture log;
    cameraman::QPasswordStorage store("com.orvo.wirelesswebcam");
    QElapsedTimer t;
    t.start();
    store.SavePassword("ORVO-1", "secret");
    EXPECT_TRUE(store.GetPassword("ORVO-1").isEmpty());
    EXPECT_LT(t.elapsed(), 2000);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SavePassword error Encryption failed");
    EXPECT_EQ(lines[1], "GetPassword error 1312");
}

TEST(NoKeyringTest, MalformedBlobsFailBeforeTheKeyStoreIsAsked) {
    const QByteArray entropy("e");
    QByteArray header("ODP1", 4);
    const QByteArray huge_length = header + QByteArray("\xff\xff\xff\x7f", 4) + QByteArray(40, 0);
    const QByteArray cases[] = {QByteArray(), QByteArray("ODP1"), QByteArray(60, 'x'), huge_length};
    for (const QByteArray& blob : cases) {
        QByteArray out;
        uint32_t error = 0;
        EXPECT_FALSE(platform::CryptUnprotectData(blob, nullptr, &entropy, 0, &out, &error));
        // 13, not the key store's 1312: the blob was refused on its own.
        EXPECT_EQ(error, platform::kErrorInvalidData);
        EXPECT_TRUE(out.isEmpty());
    }
}

}  // namespace
