// The device registry on disk: what survives a restart of the service.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "orvo-devhost/service/device_registry.h"
#include "orvo-devhost/service/device_setup.h"
#include "orvo-devhost/service/driver_host.h"
#include "orvo-devhost/service/event_sink.h"
#include "tests/support/temp_dir.h"

namespace {

using devhost::DeviceRecord;
using devhost::DeviceRegistry;

// Builds a top-level record of the media class, with an empty parent_id and every stored field
// set, so a reload can be checked field by field; only the instance id changes between calls.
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
    // The endpoint id comes from its parent with each backslash turned into '#', so
    // "ROOT\MEDIA\0000" gives "SWD\MMDEVAPI\ROOT#MEDIA#0000"; replace() changes a string in place,
    // so it runs on the temporary QString(parent) and not on the caller's argument.
    r.instance_id = QStringLiteral("SWD\\MMDEVAPI\\") + QString(parent).replace('\\', '#');
    r.class_guid = QLatin1String(devhost::kAudioEndpointClassGuid);
    r.class_name = QStringLiteral("AudioEndpoint");
    r.friendly_name = QStringLiteral("Orvo Virtual Microphone");
    // A non-empty parent_id is what makes this a child; the tests below tell microphones from
    // endpoints only by whether this field is empty.
    r.parent_id = parent;
    return r;
}

// Driver host that refuses every Start and reports nothing as served, so every device DeviceSetup
// builds from the registry has no running driver.
class NoStandIns final : public devhost::IDriverHost {
public:
    bool Start(const QString&, vdev::DeviceKind, std::string*) override { return false; }
    void Stop(const QString&) override {}
    bool IsServing(const QString&) const override { return false; }
};

// DeviceSetup needs an event sink; this one drops every report, since no test here checks events.
class NoEventsSink final : public devhost::IEventSink {
public:
    void Report(platform::EventType, const std::string&) override {}
};

}  // namespace

TEST(DeviceRegistryTest, RecordsSurviveAReloadWithTheirChangesAndRemovals) {
    orvo_test::TempDir dir;
    const QString folder = QString::fromStdString(dir.File("devices"));
    {
        // The first registry lives only inside this block, so whatever the reload below finds must
        // already have been written to the folder by the time it is destroyed.
        DeviceRegistry registry(folder);
        QString why;
        // Add takes a list of records that go in together; here that is a microphone and the
        // endpoint whose parent_id names it, and why receives the reason if Add fails.
        ASSERT_TRUE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0000")),
                                  Endpoint(QStringLiteral("ROOT\\MEDIA\\0000"))},
                                 &why))
            << why.toStdString();
        ASSERT_TRUE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0001")),
                                  Endpoint(QStringLiteral("ROOT\\MEDIA\\0001"))},
                                 &why));
        // The new name holds a quote and a newline, so the test also checks that the file's
        // encoding brings such characters back unchanged.
        ASSERT_TRUE(registry.SetFriendlyName(QStringLiteral("SWD\\MMDEVAPI\\ROOT#MEDIA#0001"),
                                             QStringLiteral("Studio \"mic\"\n2"), &why));
        QStringList removed;
        // Removing the microphone takes its endpoint with it; removed lists the child first and
        // the parent last.
        ASSERT_TRUE(registry.Remove(QStringLiteral("ROOT\\MEDIA\\0000"), &removed, &why));
        EXPECT_EQ(removed, (QStringList{QStringLiteral("SWD\\MMDEVAPI\\ROOT#MEDIA#0000"),
                                        QStringLiteral("ROOT\\MEDIA\\0000")}));
    }

    // A new registry on the same folder starts empty until Load reads it; problems receives one
    // entry for each file that could not be used.
    DeviceRegistry reloaded(folder);
    QStringList problems;
    reloaded.Load(&problems);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(';').toStdString();
    // Only the second microphone and its renamed endpoint remain, since the first pair was removed
    // as a whole.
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
    // A prefix with no records under it starts numbering at 0000.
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
    // A file that does not parse as JSON at all.
    std::ofstream(dir.File("devices/broken.device")) << "{ not json";
    // A valid record under a file name that is not its own.
    QFile::copy(folder + QStringLiteral("/ROOT#MEDIA#0000.device"),
                folder + QStringLiteral("/copy.device"));

    DeviceRegistry registry(folder);
    QStringList problems;
    registry.Load(&problems);
    EXPECT_EQ(registry.records().size(), 1u);
    // Two problems, one for broken.device and one for copy.device, whose content names an instance
    // with a different file name; only the original file becomes a record.
    EXPECT_EQ(problems.size(), 2);
}

TEST(DeviceRegistryTest, AddIsAllOrNothingAndBounded) {
    // This registry is given no folder, and nothing in this test is read back from disk.
    DeviceRegistry registry{QString()};
    QString why;
    ASSERT_TRUE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0000"))}, &why));
    // The second record clashes: neither goes in.
    EXPECT_FALSE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\0001")),
                               Microphone(QStringLiteral("ROOT\\MEDIA\\0000"))},
                              &why));
    EXPECT_EQ(registry.records().size(), 1u);

    // Starting from one record, this fills the registry to exactly kMaxDevices; NextInstanceId
    // hands out the lowest free number under the prefix, so each Add gets an unused id.
    for (size_t i = 1; i < DeviceRegistry::kMaxDevices; ++i) {
        ASSERT_TRUE(registry.Add(
            {Microphone(registry.NextInstanceId(QStringLiteral("ROOT\\MEDIA\\")))}, &why));
    }
    // The id is new, but the registry is full, so Add refuses it and the count stays at
    // kMaxDevices.
    EXPECT_FALSE(registry.Add({Microphone(QStringLiteral("ROOT\\MEDIA\\9999"))}, &why));
    EXPECT_EQ(registry.records().size(), DeviceRegistry::kMaxDevices);
}

namespace {

// Writes one record file as a previous service, a crash or a hostile hand
// might have left it.
void WriteFile(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the next one runs.
    std::ofstream(path) << text;
}

// Writes one record as JSON with every field present and the numbers as strings. id, guid and
// parent are pasted in unescaped, so callers pass backslashes already doubled; children is pasted
// raw as the value of "children", so a test can put anything there, including a value that is not
// a list.
std::string RecordJson(const std::string& id, const std::string& guid, const std::string& parent,
                       const std::string& children = "") {
    std::string json = "{\"instance_id\":\"" + id + "\",\"class_guid\":\"" + guid +
                       "\",\"class_name\":\"X\",\"hardware_id\":\"\",\"service\":\"\","
                       "\"friendly_name\":\"\",\"config_flags\":\"0\",\"parent_id\":\"" +
                       parent + "\",\"driver_date\":\"0\",\"driver_version\":\"\"";
    if (!children.empty())
        json += ",\"children\":" + children;
    return json + "}";
}

}  // namespace

// A state folder may hold anything; loading takes what is usable and names
// the rest, and nothing in it can make a later lookup follow records in a
// circle (a record that was its own parent once hung the service).
TEST(DeviceRegistryTest, LoadingSurvivesCyclesOrphansDuplicatesAndUnknownClasses) {
    orvo_test::TempDir dir;
    // The folder is made by hand because these files are written directly, without a registry
    // creating it.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.File("devices"))));
    const std::string media = devhost::kMediaClassGuid;
    const std::string endpoint = devhost::kAudioEndpointClassGuid;
    const std::string camera = devhost::kCameraClassGuid;
    // A good microphone whose children list holds one good endpoint and
    // every bad child there can be.
    const std::string children =
        "[" + RecordJson("SWD\\\\MMDEVAPI\\\\ROOT#MEDIA#0000", endpoint, "ROOT\\\\MEDIA\\\\0000") +
        "," + RecordJson("SWD\\\\MMDEVAPI\\\\SELF", endpoint, "SWD\\\\MMDEVAPI\\\\SELF") + "," +
        RecordJson("SWD\\\\MMDEVAPI\\\\OTHER", endpoint, "ROOT\\\\MEDIA\\\\0009") + "," +
        RecordJson("ROOT\\\\MEDIA\\\\0000", endpoint, "ROOT\\\\MEDIA\\\\0000") + "," +
        RecordJson("SWD\\\\MMDEVAPI\\\\CAM", camera, "ROOT\\\\MEDIA\\\\0000") + "," +
        RecordJson("swd\\\\mmdevapi\\\\root#media#0000", endpoint, "ROOT\\\\MEDIA\\\\0000") +
        ", 7, \"text\"]";
    // The file name is the microphone's id with '#' in place of each backslash, as the registry
    // names its files.
    WriteFile(dir.File("devices/ROOT#MEDIA#0000.device"),
              RecordJson("ROOT\\\\MEDIA\\\\0000", media, "", children));
    // Left out whole:
    WriteFile(dir.File("devices/ROOT#CAMERA#0000.device"),  // its own parent
              RecordJson("ROOT\\\\CAMERA\\\\0000", camera, "ROOT\\\\CAMERA\\\\0000"));
    WriteFile(dir.File("devices/SWD#MMDEVAPI#X.device"),  // a child stored alone
              RecordJson("SWD\\\\MMDEVAPI\\\\X", endpoint, "ROOT\\\\MEDIA\\\\0000"));
    WriteFile(dir.File("devices/ROOT#PRINTER#0000.device"),  // an unknown class
              RecordJson("ROOT\\\\PRINTER\\\\0000", "{00000000-0000-0000-0000-000000000000}", ""));
    WriteFile(dir.File("devices/ROOT#CAMERA#0001.device"),  // children not a list
              RecordJson("ROOT\\\\CAMERA\\\\0001", camera, "", "{}"));
    // This id differs from the first microphone's only in case; because it is left out, the
    // registry must be treating such ids as one.
    WriteFile(dir.File("devices/ROOT#media#0000.device"),  // the first one, in other case
              RecordJson("ROOT\\\\media\\\\0000", media, ""));
    // An id with a ".." component, whose file name would hold ".." as well.
    WriteFile(dir.File("devices/ROOT#CAMERA#..#0.device"),  // no root id
              RecordJson("ROOT\\\\CAMERA\\\\..\\\\0", camera, ""));

    DeviceRegistry registry(QString::fromStdString(dir.File("devices")));
    QStringList problems;
    registry.Load(&problems);
    QStringList ids;
    // records() yields pairs of id and record; the expected list fixes the microphone first and
    // its endpoint second.
    for (const auto& entry : registry.records())
        ids.append(entry.first);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("ROOT\\MEDIA\\0000"),
                                QStringLiteral("SWD\\MMDEVAPI\\ROOT#MEDIA#0000")}));
    // Seven bad children (five records, two non-objects) and six bad files.
    EXPECT_EQ(problems.size(), 13) << problems.join('\n').toStdString();

    // What a client sees is computed from that without following anything.
    NoStandIns drivers;
    NoEventsSink events;
    // DeviceSetup builds what a client sees from the loaded registry together with the driver host
    // and the event sink.
    devhost::DeviceSetup setup(&registry, &drivers, &events);
    const auto devices = setup.Devices();
    ASSERT_EQ(devices.size(), 2u);
    // NoStandIns serves nothing, so both the microphone and its endpoint carry
    // kProblemFailedInstall.
    EXPECT_EQ(devices[0].problem_code, devhost::kProblemFailedInstall);
    EXPECT_EQ(devices[1].problem_code, devhost::kProblemFailedInstall);
}

// A microphone and its endpoint live in one file: a crash at any moment
// leaves the pair whole or absent. (Writing them one after the other left a
// microphone without its endpoint in 8 of 50 kill -9 runs.)
TEST(DeviceRegistryTest, AKilledWriterLeavesEveryMicrophoneWithItsEndpoint) {
    // Each run gets its own folder and kills the writer after a different delay, from 2 ms up to
    // about 24 ms, so writes are cut off at different points.
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        orvo_test::TempDir dir;
        const QString folder = QString::fromStdString(dir.File("devices"));
        // The child loops forever and never returns, so only the parent reaches the checks after
        // the kill.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DeviceRegistry registry(folder);
            for (int i = 0;; ++i) {
                QString why;
                // Each round adds a pair under the lowest free id and renames its endpoint; once
                // eight records exist it also removes one pair, so the folder keeps seeing new
                // files, rewrites and deletions.
                const QString id = registry.NextInstanceId(QStringLiteral("ROOT\\MEDIA\\"));
                registry.Add({Microphone(id), Endpoint(id)}, &why);
                registry.SetFriendlyName(Endpoint(id).instance_id, QString::number(i), &why);
                if (registry.records().size() >= 8) {
                    QStringList removed;
                    // If the first record in order is an endpoint, its parent_id names the
                    // microphone; Remove always gets a microphone, so a pair is removed as a
                    // whole.
                    registry.Remove(registry.records().begin()->second.parent_id.isEmpty()
                                        ? registry.records().begin()->first
                                        : registry.records().begin()->second.parent_id,
                                    &removed, &why);
                }
            }
        }
        // Killed somewhere in the middle of its writing.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 997 * (run % 23)));
        ::kill(child, SIGKILL);
        // status is not examined; waitpid only makes sure the child is gone and no longer writing
        // before the folder is loaded.
        int status = 0;
        ::waitpid(child, &status, 0);

        DeviceRegistry registry(folder);
        QStringList problems;
        registry.Load(&problems);
        // No file may be left half-written, so Load must report no problem at all.
        EXPECT_TRUE(problems.isEmpty()) << problems.join(';').toStdString();
        size_t microphones = 0;
        // Only top-level records are counted, and each one must have its endpoint.
        for (const auto& entry : registry.records()) {
            if (!entry.second.parent_id.isEmpty())
                continue;
            ++microphones;
            EXPECT_NE(registry.Find(Endpoint(entry.first).instance_id), nullptr)
                << entry.first.toStdString();
        }
        // The total must be twice the number of microphones, which rules out an endpoint left
        // without its microphone.
        EXPECT_EQ(registry.records().size(), 2 * microphones);
    }
}
