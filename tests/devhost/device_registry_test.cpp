// The device registry on disk: what survives a restart of the service.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fstream>

#include "orvo-devhost/service/device_registry.h"
#include "tests/support/temp_dir.h"

namespace {

using devhost::DeviceRecord;
using devhost::DeviceRegistry;

DeviceRecord Microphone(const QString& id) {
    DeviceRecord r;
    r.instance_id = id;
    r.class_guid = QLatin1String(devhost::kMediaClassGuid);
    r.class_name = QStringLiteral("MEDIA");
    r.hardware_id = QStringLiteral("Root\\orvo_componentized_audio");
    r.service = QStringLiteral("orvovad_componentizedaudio");
    r.friendly_name = QStringLiteral("Orvo Virtual Audio Device");
    r.driver_date = 133286688000000000ull;
    r.driver_version = QStringLiteral("0.8.2.0");
    return r;
}

DeviceRecord Endpoint(const QString& parent) {
    DeviceRecord r;
    r.instance_id = QStringLiteral("SWD\\MMDEVAPI\\") + QString(parent).replace('\\', '#');
    r.class_guid = QLatin1String(devhost::kAudioEndpointClassGuid);
    r.class_name = QStringLiteral("AudioEndpoint");
    r.friendly_name = QStringLiteral("Orvo Virtual Microphone");
    r.parent_id = parent;
    return r;
}

}  // namespace

TEST(DeviceRegistryTest, RecordsSurviveAReloadWithTheirChangesAndRemovals) {
    orvo_test::TempDir dir;
    const QString folder = QString::fromStdString(dir.File("devices"));
    {
        DeviceRegistry registry(folder);
        QString why;
        ASSERT_TRUE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0000")),
                                  Endpoint(QStringLiteral("ROOT\\MEDIA\\0000"))},
                                 &why))
            << why.toStdString();
        ASSERT_TRUE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0001")),
                                  Endpoint(QStringLiteral("ROOT\\MEDIA\\0001"))},
                                 &why));
        ASSERT_TRUE(registry.SetFriendlyName(QStringLiteral("SWD\\MMDEVAPI\\ROOT#MEDIA#0001"),
                                             QStringLiteral("Studio \"mic\"\n2"), &why));
        QStringList removed;
        ASSERT_TRUE(registry.Remove(QStringLiteral("ROOT\\MEDIA\\0000"), &removed, &why));
        EXPECT_EQ(removed, (QStringList{QStringLiteral("SWD\\MMDEVAPI\\ROOT#MEDIA#0000"),
                                        QStringLiteral("ROOT\\MEDIA\\0000")}));
    }

    DeviceRegistry reloaded(folder);
    QStringList problems;
    reloaded.Load(&problems);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(';').toStdString();
    ASSERT_EQ(reloaded.records().size(), 2u);
    const DeviceRecord* mic = reloaded.Find(QStringLiteral("ROOT\\MEDIA\\0001"));
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->service, QStringLiteral("orvovad_componentizedaudio"));
    EXPECT_EQ(mic->driver_date, 133286688000000000ull);
    EXPECT_EQ(mic->driver_version, QStringLiteral("0.8.2.0"));
    const DeviceRecord* endpoint = reloaded.Find(QStringLiteral("SWD\\MMDEVAPI\\ROOT#MEDIA#0001"));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->friendly_name, QStringLiteral("Studio \"mic\"\n2"));
    EXPECT_EQ(endpoint->parent_id, QStringLiteral("ROOT\\MEDIA\\0001"));
    // The removed number is the lowest free one again.
    EXPECT_EQ(reloaded.NextInstanceId(QStringLiteral("ROOT\\MEDIA\\")),
              QStringLiteral("ROOT\\MEDIA\\0000"));
    EXPECT_EQ(reloaded.NextInstanceId(QStringLiteral("ROOT\\CAMERA\\")),
              QStringLiteral("ROOT\\CAMERA\\0000"));
}

TEST(DeviceRegistryTest, DamagedOrForeignFilesAreLeftOutAndNamed) {
    orvo_test::TempDir dir;
    const QString folder = QString::fromStdString(dir.File("devices"));
    {
        DeviceRegistry registry(folder);
        QString why;
        ASSERT_TRUE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0000"))}, &why));
    }
    std::ofstream(dir.File("devices/broken.device")) << "{ not json";
    // A valid record under a file name that is not its own.
    QFile::copy(folder + QStringLiteral("/ROOT#MEDIA#0000.device"),
                folder + QStringLiteral("/copy.device"));

    DeviceRegistry registry(folder);
    QStringList problems;
    registry.Load(&problems);
    EXPECT_EQ(registry.records().size(), 1u);
    EXPECT_EQ(problems.size(), 2);
}

TEST(DeviceRegistryTest, AddIsAllOrNothingAndBounded) {
    DeviceRegistry registry{QString()};
    QString why;
    ASSERT_TRUE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0000"))}, &why));
    // The second record clashes: neither goes in.
    EXPECT_FALSE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0001")),
                               Microphone(QStringLiteral("ROOT\\MEDIA\\0000"))},
                              &why));
    EXPECT_EQ(registry.records().size(), 1u);

    for (size_t i = 1; i < DeviceRegistry::kMaxDevices; ++i) {
        ASSERT_TRUE(registry.Add(
            {Microphone(registry.NextInstanceId(QStringLiteral("ROOT\\MEDIA\\")))}, &why));
    }
    EXPECT_FALSE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\9999"))}, &why));
    EXPECT_EQ(registry.records().size(), DeviceRegistry::kMaxDevices);
}
