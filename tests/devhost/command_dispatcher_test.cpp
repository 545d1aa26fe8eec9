// Request in, answer out: the dispatcher over an in-memory registry and
// recorded stand-ins.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "orvo-devhost/service/command_dispatcher.h"
#include "orvo-devhost/service/device_registry.h"
#include "orvo-devhost/service/device_setup.h"
#include "orvo-devhost/service/driver_host.h"
#include "tests/devhost/devhost_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace devhost_test;

// Stand-ins that only remember which devices they serve; `refuse` makes
// every start fail, as when the sockets cannot be made.
class RecordedDrivers final : public devhost::IDriverHost {
public:
    bool Start(const QString& id, vdev::DeviceKind, std::string* why) override {
        if (refuse) {
            *why = "refused by the test";
            return false;
        }
        // A set, so starting an id that is already served changes nothing.
        serving.insert(id);
        return true;
    }
    // Erasing an id that is not served is a no-op.
    void Stop(const QString& id) override { serving.erase(id); }
    bool IsServing(const QString& id) const override { return serving.count(id) != 0; }

    // Off by default, so only a test that sets it sees failing starts; it is read on every Start
    // call, not latched.
    bool refuse = false;
    // Ordered set of instance ids, compared whole against expected sets in the tests below.
    std::set<QString> serving;
};

// Each test gets a fresh registry, drivers, event sink, setup and dispatcher. Members are built in
// declaration order, so `setup_` must stay below the three objects it points to, and `dispatcher_`
// below `setup_`.
class CommandDispatcherTest : public ::testing::Test {
protected:
    // Sends raw request bytes as the fixture's client and returns the answer bytes unparsed, so
    // malformed requests can be sent too.
    std::vector<uint8_t> Send(const std::vector<uint8_t>& request) {
        return dispatcher_.Dispatch(request.data(), request.size(), client_);
    }
    // 0xDEAD stands in when the answer is not a 32-bit install answer. An error-text answer then
    // matches neither 0 nor 1 in the checks.
    uint32_t Install(const std::string& inf, const std::string& hardware_id) {
        return U32Answer(Send(Message(kInstall, InstallPayload(inf, hardware_id))), kInstall)
            .value_or(0xDEAD);
    }
    // nullopt when the answer does not parse as an audio device answer, for example an error text
    // for a bad index.
    std::optional<DeviceFields> Audio(uint32_t index) {
        return ParseAudioAnswer(Send(Message(kGetAudio, U32(index))));
    }
    std::optional<DeviceFields> Video(uint32_t index) {
        return ParseVideoAnswer(Send(Message(kGetVideo, U32(index))));
    }
    // Enumerating also sets the list that later index-based commands (get, remove, rename) refer
    // to. Tests call it before using an index, and again to see changes made since.
    uint32_t Count(uint32_t enum_code) {
        return U32Answer(Send(Message(enum_code, U32(0))), enum_code).value_or(0xDEAD);
    }

    // The current process's uid and gid, so requests come from the user running the tests.
    devhost::ClientIdentity client_{::getuid(), ::getgid(), {}};
    // Built with an empty QString argument.
    devhost::DeviceRegistry registry_{QString()};
    RecordedDrivers drivers_;
    RecordingEventSink events_;
    devhost::DeviceSetup setup_{&registry_, &drivers_, &events_};
    devhost::CommandDispatcher dispatcher_{&setup_};
};

}  // namespace

// Both calls must give exactly these bytes, with and without the 4-byte payload.
TEST_F(CommandDispatcherTest, VersionAndUnknownCommandAnswersAreByteExact) {
    constexpr uint8_t kVersion[] = {0x00, 0x00, 0xAA, 0x55, 0x04, 0x00,
                                    0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(Send(Message(kGetVersion, U32(0))),
              std::vector<uint8_t>(std::begin(kVersion), std::end(kVersion)));
    // The version does not depend on the payload.
    EXPECT_EQ(Send(Message(kGetVersion, {})),
              std::vector<uint8_t>(std::begin(kVersion), std::end(kVersion)));

    // 23 is the 8 bytes compared below plus the 15 characters of "Unknown command". The text runs
    // to the end of the answer, with no terminator after it.
    const std::vector<uint8_t> unknown = Send(Message(0x55AA0099, U32(0)));
    ASSERT_EQ(unknown.size(), 23u);
    EXPECT_EQ(std::vector<uint8_t>(unknown.begin(), unknown.begin() + 8),
              (std::vector<uint8_t>{0x01, 0x00, 0xAA, 0x55, 0x0F, 0x00, 0x00, 0x00}));
    EXPECT_EQ(std::string(unknown.begin() + 8, unknown.end()), "Unknown command");
    // An error code sent as a request is no command either.
    EXPECT_EQ(ErrorText(Send(Message(kError, {}))), "Unknown command");
}

// One device of each kind is installed and enumerated first, so index 1 is exactly "index = count"
// for both lists.
TEST_F(CommandDispatcherTest, MalformedRequestsGetTheirErrorTexts) {
    // For the same reason, index 0 is valid in the audio rename case.
    ASSERT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    ASSERT_EQ(Count(kEnumAudio), 1u);
    ASSERT_EQ(Install(ShippedVideoInf(), "orvovideocamera"), 1u);
    ASSERT_EQ(Count(kEnumVideo), 1u);

    const std::vector<uint8_t> install = InstallPayload(ShippedVideoInf(), "orvovideocamera");
    const std::vector<uint8_t> rename = RenamePayload(0, u"x");
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        const char* error;
    };
    // Each request is checked only for its error text. The size cases take one byte off or add one
    // byte to a valid payload, so both sides of an exact-size check are hit. The "lies" cases
    // declare a size the bytes do not back.
    const Case cases[] = {
        {"empty", {}, "Command size to small"},
        {"7 bytes", {0x00, 0x00, 0xAA, 0x55, 0x00, 0x00, 0x00}, "Command size to small"},
        {"longer than a pipe message", Message(kGetVersion, std::vector<uint8_t>(4089)),
         "Command size to big"},
        {"audio index of 3 bytes", MessageDeclaring(kGetAudio, 3, {0, 0, 0}),
         "Invalid Cmd_GetAudioDevice command size"},
        {"audio index promised, not sent", MessageDeclaring(kGetAudio, 4, {}),
         "Invalid Cmd_GetAudioDevice command size"},
        {"audio index = count", Message(kGetAudio, U32(1)), "Invalid audio device index"},
        {"audio index 0xFFFFFFFF", Message(kGetAudio, U32(0xFFFFFFFF)),
         "Invalid audio device index"},
        {"remove without index", MessageDeclaring(kRemoveAudio, 0, {}),
         "Invalid Cmd_RemoveDevice command size"},
        {"remove index = count", Message(kRemoveAudio, U32(1)), "Invalid audio device index"},
        {"install of 1279 bytes",
         Message(kInstall, std::vector<uint8_t>(install.begin(), install.end() - 1)),
         "Invalid InstallDeviceCmd size"},
        {"install of 1281 bytes",
         [&] {
             // A valid install payload plus one zero byte: one over the exact size, where the
             // trimmed case above is one under.
             auto longer = install;
             longer.push_back(0);
             return Message(kInstall, longer);
         }(),
         "Invalid InstallDeviceCmd size"},
        {"install length field lies",
         MessageDeclaring(kInstall, 1280,
                          std::vector<uint8_t>(install.begin(), install.begin() + 100)),
         "Invalid InstallDeviceCmd size"},
        {"rename of 1027 bytes",
         Message(kRename, std::vector<uint8_t>(rename.begin(), rename.end() - 1)),
         "Invalid RenameDevice size"},
        {"rename index = count", Message(kRename, RenamePayload(1, u"x")),
         "Invalid audio device index"},
        {"video index not sent", MessageDeclaring(kGetVideo, 4, {}), "Invalid video device index"},
        {"video index = count", Message(kGetVideo, U32(1)), "Invalid video device index"},
        {"video remove index = count", Message(kRemoveVideo, U32(1)), "Invalid video device index"},
    };
    // SCOPED_TRACE names the failing case, since all cases share one EXPECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorText(Send(c.request)), std::string(c.error));
    }
    // None of that changed anything.
    EXPECT_EQ(Count(kEnumAudio), 1u);
    EXPECT_EQ(Count(kEnumVideo), 1u);
}

TEST_F(CommandDispatcherTest, InstallRecordsTheDeviceWithItsEndpointAndStandIn) {
    EXPECT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    ASSERT_EQ(Count(kEnumAudio), 1u);
    // Valid only because Count just refreshed the audio list.
    const auto mic = Audio(0);
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->instance_id, "ROOT\\MEDIA\\0000");
    EXPECT_EQ(mic->service, "orvovad_componentizedaudio");
    EXPECT_EQ(mic->problem_code, 0u);
    EXPECT_EQ(mic->config_flags, 0u);
    EXPECT_EQ(mic->endpoint_name, "Orvo Virtual Microphone");
    EXPECT_EQ(mic->endpoint_config_flags, 0u);
    EXPECT_EQ(mic->endpoint_problem_code, 0u);
    EXPECT_EQ(mic->driver_date, 133286688000000000ull);
    EXPECT_EQ(mic->driver_version, "0.8.2.0");
    EXPECT_EQ(drivers_.serving, (std::set<QString>{QStringLiteral("ROOT\\MEDIA\\0000")}));

    // Another kind's install does not show in the audio list.
    EXPECT_EQ(Install(ShippedVideoInf(), "orvovideocamera"), 1u);
    EXPECT_EQ(Count(kEnumAudio), 1u);
    ASSERT_EQ(Count(kEnumVideo), 1u);
    const auto camera = Video(0);
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->instance_id, "ROOT\\CAMERA\\0000");
    EXPECT_EQ(camera->service, "OrvoVideoCamera");
    EXPECT_EQ(camera->problem_code, 0u);
}

TEST_F(CommandDispatcherTest, ProblemCodesTellWhyADeviceDoesNotWork) {
    // A recorded device that is not one of the shipped ones (a registry from
    // elsewhere): listed, not working, no stand-in.
    devhost::DeviceRecord other;
    other.instance_id = QStringLiteral("ROOT\\CAMERA\\0000");
    other.class_guid = QLatin1String(devhost::kCameraClassGuid);
    other.class_name = QStringLiteral("Camera");
    other.hardware_id = QStringLiteral("other_cam");
    other.service = QStringLiteral("othercam");
    QString why;
    // Add takes a list of records and reports why it refused through `why`, which is printed if
    // the assertion fails.
    ASSERT_TRUE(registry_.Add({other}, &why)) << why.toStdString();
    // A stand-in whose sockets cannot be made.
    drivers_.refuse = true;
    EXPECT_EQ(Install(ShippedVideoInf(), "orvovideocamera"), 1u);

    ASSERT_EQ(Count(kEnumVideo), 2u);
    const auto first = Video(0);
    const auto second = Video(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->instance_id, "ROOT\\CAMERA\\0000");
    EXPECT_EQ(first->service, "othercam");
    EXPECT_EQ(first->problem_code, 28u);
    EXPECT_EQ(second->instance_id, "ROOT\\CAMERA\\0001");
    EXPECT_EQ(second->problem_code, 10u);
    EXPECT_TRUE(drivers_.serving.empty()) << "no stand-in runs for either";
}

// Any local user may ask for an install, and the service runs as root: only
// the two shipped devices are ever installed, whatever an INF claims.
TEST_F(CommandDispatcherTest, InstallRefusesAnythingButTheShippedDevices) {
    orvo_test::TempDir dir;
    // Writes a minimal INF with one class, GUID, hardware id and service. Each case below changes
    // one of these from the shipped camera or microphone, or mixes values between the two.
    const auto inf = [&dir](const std::string& name, const std::string& cls,
                            const std::string& guid, const std::string& hardware_id,
                            const std::string& service) {
        const std::string path = dir.File(name);
        std::ofstream(path) << "[Version]\nClass=" << cls << "\nClassGuid=" << guid
                            << "\n[Manufacturer]\nX=M\n[M]\nDevice=I," << hardware_id
                            << "\n[I.Services]\nAddService=" << service << ",2\n";
        return path;
    };
    const std::string camera_guid = devhost::kCameraClassGuid;
    const std::string media_guid = devhost::kMediaClassGuid;
    struct Case {
        const char* what;
        std::string path;
        std::string hardware_id;
    };
    const Case cases[] = {
        // Another class with the camera's GUID and service once became
        // ROOT\AAA\0000 and took over the real camera's sockets.
        {"another class name",
         inf("aaa.inf", "AAA", camera_guid, "orvovideocamera", "OrvoVideoCamera"),
         "orvovideocamera"},
        {"another service", inf("svc.inf", "Camera", camera_guid, "orvovideocamera", "othercam"),
         "orvovideocamera"},
        {"another hardware id", inf("hw.inf", "Camera", camera_guid, "evilcam", "OrvoVideoCamera"),
         "evilcam"},
        {"camera service in the media class",
         inf("mix.inf", "MEDIA", media_guid, "orvovideocamera", "OrvoVideoCamera"),
         "orvovideocamera"},
        {"microphone values with the camera's GUID",
         inf("mic.inf", "MEDIA", camera_guid, "Root\\orvo_componentized_audio",
             "orvovad_componentizedaudio"),
         "Root\\orvo_componentized_audio"},
        {"another media device", inf("snd.inf", "MEDIA", media_guid, "snd", "snd"), "snd"},
    };
    // Every variant must answer 0, the refused-install result, not an error text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Install(c.path, c.hardware_id), 0u);
    }
    // Nothing was recorded or started for any refused variant.
    EXPECT_TRUE(registry_.records().empty());
    EXPECT_TRUE(drivers_.serving.empty());

    // The shipped ones, hardware ids without case as Windows compares them.
    EXPECT_EQ(Install(ShippedVideoInf(), "OrvoVideoCamera"), 1u);
    EXPECT_EQ(Install(ShippedAudioInf(), "root\\ORVO_componentized_audio"), 1u);
    EXPECT_EQ(drivers_.serving, (std::set<QString>{QStringLiteral("ROOT\\CAMERA\\0000"),
                                                   QStringLiteral("ROOT\\MEDIA\\0000")}));
}

TEST_F(CommandDispatcherTest, UnusableInstallRequestsGiveResultZeroAndRecordNothing) {
    orvo_test::TempDir dir;
    // 512 slashes fill all 512 UTF-16 slots of the path field, leaving no room for a terminator.
    // The id field added below makes the overall size valid, so only the missing terminator is
    // wrong.
    std::vector<uint8_t> unterminated = Utf16Field(std::u16string(512, u'/'), 512);
    const std::vector<uint8_t> id = Utf16Field(u"orvovideocamera", 128);
    unterminated.insert(unterminated.end(), id.begin(), id.end());

    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {"path without terminator", unterminated},
        {"missing file", InstallPayload(dir.File("missing.inf"), "orvovideocamera")},
        {"directory", InstallPayload(dir.path(), "orvovideocamera")},
        {"/dev/zero", InstallPayload("/dev/zero", "orvovideocamera")},
        {"hardware id the INF lacks", InstallPayload(ShippedVideoInf(), "nosuchdevice")},
        {"empty hardware id", InstallPayload(ShippedVideoInf(), "")},
        {"Windows path", InstallPayload("c:\\Program Files\\x.inf", "orvovideocamera")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All these payloads pass the size check, so the answer is a parsed install result of 0
        // rather than an error text.
        EXPECT_EQ(U32Answer(Send(Message(kInstall, c.payload)), kInstall), 0u);
    }
    // Neither list nor the registry gained an entry from any case.
    EXPECT_EQ(Count(kEnumVideo), 0u);
    EXPECT_EQ(Count(kEnumAudio), 0u);
    EXPECT_TRUE(registry_.records().empty());
}

TEST_F(CommandDispatcherTest, RemoveTakesTheDeviceItsEndpointAndStandIn) {
    // The second microphone becomes ROOT\MEDIA\0001.
    ASSERT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    ASSERT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    ASSERT_EQ(Install(ShippedVideoInf(), "orvovideocamera"), 1u);
    ASSERT_EQ(Count(kEnumAudio), 2u);

    // Removes ROOT\MEDIA\0000, the entry at index 0 in the last enumeration.
    EXPECT_EQ(U32Answer(Send(Message(kRemoveAudio, U32(0))), kRemoveAudio), 1u);
    // The list is the last enumeration's: the same index names the removed device.
    EXPECT_EQ(U32Answer(Send(Message(kRemoveAudio, U32(0))), kRemoveAudio), 0u);
    // After a fresh enumeration, 0001 has moved to index 0.
    ASSERT_EQ(Count(kEnumAudio), 1u);
    EXPECT_EQ(Audio(0).value().instance_id, "ROOT\\MEDIA\\0001");
    // The endpoint record derived from 0000 went with the device.
    EXPECT_EQ(registry_.Find(QStringLiteral("SWD\\MMDEVAPI\\ROOT#MEDIA#0000")), nullptr);
    EXPECT_EQ(drivers_.serving.count(QStringLiteral("ROOT\\MEDIA\\0000")), 0u);

    // The lowest free number comes back.
    ASSERT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    ASSERT_EQ(Count(kEnumAudio), 2u);
    EXPECT_EQ(Audio(0).value().instance_id, "ROOT\\MEDIA\\0000");

    // The video list is enumerated, then the audio list. The video removal below still finds index
    // 0, so each kind keeps its own last enumeration.
    ASSERT_EQ(Count(kEnumVideo), 1u);
    // A removal needs no enumeration of its own kind right before it.
    ASSERT_EQ(Count(kEnumAudio), 2u);
    EXPECT_EQ(U32Answer(Send(Message(kRemoveVideo, U32(0))), kRemoveVideo), 1u);
    EXPECT_EQ(Count(kEnumVideo), 0u);
}

TEST_F(CommandDispatcherTest, RenameSetsTheEndpointNameOnly) {
    ASSERT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    ASSERT_EQ(Count(kEnumAudio), 1u);
    // Answers 1 at once, but the stored list keeps the old name until the next enumeration.
    EXPECT_EQ(U32Answer(Send(Message(kRename, RenamePayload(0, u"Studio \u00e9 mic"))), kRename),
              1u);
    // The list holds the last enumeration; a new one shows the new name.
    EXPECT_EQ(Audio(0).value().endpoint_name, "Orvo Virtual Microphone");
    ASSERT_EQ(Count(kEnumAudio), 1u);
    EXPECT_EQ(Audio(0).value().endpoint_name, "Studio \u00e9 mic");

    // Index 0 plus a name filling all 512 slots with no terminator. The size is valid, so the
    // answer is result 0, not an error text.
    std::vector<uint8_t> unterminated = U32(0);
    const std::vector<uint8_t> name = Utf16Field(std::u16string(512, u'n'), 512);
    unterminated.insert(unterminated.end(), name.begin(), name.end());
    EXPECT_EQ(U32Answer(Send(Message(kRename, unterminated)), kRename), 0u);

    // A media device without an endpoint has nothing to rename.
    devhost::DeviceRecord sound;
    sound.instance_id = QStringLiteral("ROOT\\MEDIA\\0001");
    sound.class_guid = QLatin1String(devhost::kMediaClassGuid);
    sound.class_name = QStringLiteral("MEDIA");
    sound.service = QStringLiteral("snd");
    QString why;
    ASSERT_TRUE(registry_.Add({sound}, &why)) << why.toStdString();
    ASSERT_EQ(Count(kEnumAudio), 2u);
    // With no endpoint, the name is empty and the endpoint problem code is 0xFFFFFFFF.
    EXPECT_EQ(Audio(1).value().endpoint_name, "");
    EXPECT_EQ(Audio(1).value().endpoint_problem_code, 0xFFFFFFFFu);
    // Renaming it answers 0: there is no endpoint to name.
    EXPECT_EQ(U32Answer(Send(Message(kRename, RenamePayload(1, u"x"))), kRename), 0u);
}

// Integer division, so an odd limit leaves one record unused. If kMaxDevices were 9, four
// microphones would use 8 records, and the fifth install would answer 0 because it needs two.
TEST_F(CommandDispatcherTest, InstallsStopAtTheDeviceLimit) {
    // Each microphone is two records (the device and its endpoint).
    const size_t microphones = devhost::DeviceRegistry::kMaxDevices / 2;
    for (size_t i = 0; i < microphones; ++i) {
        ASSERT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u) << i;
    }
    // The refused install leaves the count at the limit, with no half-added device.
    EXPECT_EQ(Install(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 0u);
    EXPECT_EQ(Count(kEnumAudio), microphones);
}
