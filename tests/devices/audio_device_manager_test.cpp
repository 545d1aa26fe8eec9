// The device manager against the service's own dispatcher and stand-ins over
// a real pipe, or against scripted answers: version check, the validation
// passes, repair, and what it leaves alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QString>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvo-devhost/service/command_dispatcher.h"
#include "orvo-devhost/service/device_registry.h"
#include "orvo-devhost/service/device_setup.h"
#include "orvo-devhost/service/driver_host.h"
#include "orvo-devhost/vdev/virtual_device.h"
#include "platform/device_io.h"
#include "tests/devhost/devhost_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "webcam/devices/audio_device_manager.h"

namespace {

using namespace devhost_test;

// The program folder handed to every manager built here; the install test expects the inf paths it
// logs to sit under this folder.
const QString kProgramFolder = QStringLiteral(ORVO_BIN_DIR);
// Device path the tests expect for the first camera; the manager logs it when opening succeeds,
// and the repair test opens it directly to keep the manager's own open from working.
const char kCameraPath[] =
    "\\??\\ROOT#CAMERA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc2051}\\OrvoVideoDevice";
// Device path the first-start test expects the manager to log for the microphone it installed.
const char kMicrophonePath[] =
    "\\??\\ROOT#MEDIA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc201a}\\OrvoAudioDevice";

// The service's dispatcher and stand-ins behind a pipe, with a record of the
// command codes it was sent.
class ServiceOnPipe {
public:
    // `recorded`: devices the service's registry already holds.
    ServiceOnPipe(const std::string& pipe_path, const std::string& device_root,
                  const std::vector<devhost::DeviceRecord>& recorded = {})
        : drivers_(device_root),
          seeded_(recorded.empty() || registry_.Add(recorded, &why_)),
          pipe_(pipe_path,
                [this](const uint8_t* request, size_t size, const devhost::ClientIdentity& client) {
                    // Only requests long enough to hold a four-byte code are recorded; shorter
                    // ones still reach the dispatcher. The code is read little-endian, so bytes 00
                    // 00 AA 55 give 0x55AA0000.
                    if (size >= 4) {
                        // The pipe's thread runs this lambda while the test thread may call
                        // TakeCodes, so codes_ is only touched under the lock.
                        std::lock_guard<std::mutex> lock(mutex_);
                        codes_.push_back(request[0] | (request[1] << 8) | (request[2] << 16) |
                                         (static_cast<uint32_t>(request[3]) << 24));
                    }
                    // The answer comes from the real dispatcher, so the manager meets the
                    // service's own replies and registry.
                    return dispatcher_.Dispatch(request, size, client);
                }) {}

    // False when seeding the registry failed, so a test's ASSERT on it stops before the manager
    // runs against the wrong devices.
    bool listening() const { return seeded_ && pipe_.listening(); }
    std::vector<uint32_t> TakeCodes() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Hands back the codes recorded since the last call and leaves the list empty, so each
        // check covers exactly one Validate.
        return std::exchange(codes_, {});
    }

private:
    RecordingEventSink events_;
    // Members are built in declaration order: setup_ takes pointers to registry_, drivers_ and
    // events_, and dispatcher_ takes one to setup_, so those must come first.
    devhost::DeviceRegistry registry_{QString()};
    devhost::VirtualDeviceHost drivers_;
    devhost::DeviceSetup setup_{&registry_, &drivers_, &events_};
    devhost::CommandDispatcher dispatcher_{&setup_};
    // Declared before seeded_, so it already exists when the constructor's Add call writes its
    // reason into it.
    QString why_;
    // Set by the constructor: true when there was nothing to seed or Add accepted the records.
    bool seeded_ = false;
    std::mutex mutex_;
    std::vector<uint32_t> codes_;  // guarded by mutex_
    ScriptedPipe pipe_;            // last: its thread stops before the rest goes
};

// Each test gets its own temporary folder, with ORVO_PIPE_DIR and ORVO_DEVICE_ROOT pointing into
// it and the log captured.
class AudioDeviceManagerTest : public ::testing::Test {
protected:
    // Creates the folder that ORVO_PIPE_DIR names, where PipePath() puts the socket.
    void SetUp() override { ASSERT_EQ(::mkdir(dir_.File("pipe").c_str(), 0755), 0); }

    // The message the manager throws, or "" when it does not.
    static std::string Validate(const ServiceClient& client = ServiceClient()) {
        // The manager does its whole check in its constructor; the object is dropped at once.
        try {
            AudioDeviceManager manager(kProgramFolder, client);
        } catch (const std::runtime_error& e) {
            // The runtime_error message is what the tests compare.
            return e.what();
        }
        // An empty result means the constructor returned without throwing.
        return std::string();
    }

    std::string PipePath() const { return dir_.File("pipe/orvo_service_pipe"); }
    std::string DeviceRoot() const { return dir_.File("dev"); }

    orvo_test::TempDir dir_;
    // Same folder PipePath() uses, so the manager's client and the test's listener meet.
    orvo_test::ScopedEnv pipe_env_{"ORVO_PIPE_DIR", dir_.File("pipe")};
    orvo_test::ScopedEnv device_env_{"ORVO_DEVICE_ROOT", dir_.File("dev")};
    orvo_test::LogCapture log_;
};

// Installs over the pipe without the manager. Returns the service's 32-bit result, or 0xDEAD when
// no answer came or it did not check out; the tests expect 1, which is the result the manager logs
// as result=0x1 for a working install.
uint32_t InstallOverPipe(const std::string& inf, const std::string& hardware_id) {
    const auto answer = Call(Message(kInstall, InstallPayload(inf, hardware_id)));
    return answer ? U32Answer(*answer, kInstall).value_or(0xDEAD) : 0xDEAD;
}

}  // namespace

// Nothing listens in this test's pipe folder, so the first request fails and the constructor
// throws the start-the-service message.
TEST_F(AudioDeviceManagerTest, NoServiceMeansStartTheService) {
    EXPECT_EQ(Validate(ServiceClient(kPipeName, 200)),
              "Please start 'Orvo Wireless Camera' service");
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{"CallNamedPipe Error; code = 2",
                                        "AudioDeviceManager: Error: Pipe request failed"}));
}

// Every request is answered with version 3 while the manager expects 2, and the manager refuses it
// just as if no service were running.
TEST_F(AudioDeviceManagerTest, AServiceOfAnotherVersionMeansStartTheService) {
    ScriptedPipe pipe(PipePath(), [](const uint8_t*, size_t, const devhost::ClientIdentity&) {
        return Message(kGetVersion, U32(3));
    });
    ASSERT_TRUE(pipe.listening());
    EXPECT_EQ(Validate(), "Please start 'Orvo Wireless Camera' service");
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{"AudioDeviceManager: Service version 3, local version 2",
                                        "AudioDeviceManager: Error: Invalid Service version"}));
}

// With an empty registry, each kind is enumerated, found missing, installed from its inf,
// enumerated again and opened.
TEST_F(AudioDeviceManagerTest, FirstStartInstallsBothDevicesAndTheNextChangesNothing) {
    ServiceOnPipe service(PipePath(), DeviceRoot());
    ASSERT_TRUE(service.listening());

    ASSERT_EQ(Validate(), "");
    const std::string bin = ORVO_BIN_DIR;
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                                "AudioDeviceManager: Service version 2, local version 2",
                                "ValidateAudioDevices: Audio Device Count=0",
                                "ValidateAudioDevices: Installing Audio Device from '" + bin +
                                    "/AudioDriver/OrvoComponentizedAudio.inf'",
                                "ValidateAudioDevices: Installing Audio Device result=0x1",
                                "ValidateAudioDevices: Audio Device Count=1",
                                std::string("Audio device is fine '") + kMicrophonePath + "'",
                                "ValidateVideoDevices: Video Device Count=0",
                                "ValidateVideoDevices: Installing Video Device from '" + bin +
                                    "/VideoDriver/OrvoVideoCamera.inf'",
                                "ValidateVideoDevices: Installing Video Device result=0x1",
                                "ValidateVideoDevices: Video Device Count=1",
                                std::string("Video device is fine '") + kCameraPath + "'",
                            }));
    // Drops the codes from the first start, so only the second start's requests are compared.
    service.TakeCodes();

    // A working device of each kind: one enumeration and one record per kind.
    ASSERT_EQ(Validate(), "");
    // The second start's list holds no install and no removal.
    EXPECT_EQ(service.TakeCodes(),
              (std::vector<uint32_t>{kGetVersion, kEnumAudio, kGetAudio, kEnumVideo, kGetVideo}));
}

// Both devices are installed before the manager runs, so it finds them already present.
TEST_F(AudioDeviceManagerTest, ADeviceThatCannotBeOpenedIsRemovedAndReinstalled) {
    ServiceOnPipe service(PipePath(), DeviceRoot());
    ASSERT_TRUE(service.listening());
    ASSERT_EQ(InstallOverPipe(ShippedVideoInf(), "orvovideocamera"), 1u);
    ASSERT_EQ(InstallOverPipe(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    // Another producer holds the camera: opening it fails.
    uint32_t error = 0;
    // Kept open for the rest of the test; the manager's check of the first camera then fails.
    platform::DeviceHandle holder =
        platform::DeviceHandle::Open(QString::fromLatin1(kCameraPath), &error);
    ASSERT_TRUE(holder.valid());
    // Drops the codes of the two direct installs.
    service.TakeCodes();

    ASSERT_EQ(Validate(), "");
    EXPECT_TRUE(log_.Contains(std::string("Video device Error '") + kCameraPath + "'"));
    EXPECT_TRUE(
        log_.Contains("ValidateVideoDevices: Uninstall Video Device=ROOT\\CAMERA\\0000 "
                      "[OrvoVideoCamera]"));
    EXPECT_TRUE(log_.Contains(std::string("Video device is fine '") + kCameraPath + "'"));
    EXPECT_EQ(service.TakeCodes(),
              (std::vector<uint32_t>{kGetVersion, kEnumAudio, kGetAudio,
                                     // pass 1: found, cannot be opened, removed
                                     kEnumVideo, kGetVideo, kRemoveVideo,
                                     // pass 2: none left, installed
                                     kEnumVideo, kInstall,
                                     // pass 3: the new one opens
                                     kEnumVideo, kGetVideo}));
}

TEST_F(AudioDeviceManagerTest, OnlyThisProductsBrokenDevicesAreRemoved) {
    // Another product's camera (the service installs only this product's
    // devices, so it is recorded already): no stand-in, problem code 28.
    devhost::DeviceRecord other;
    // These fields make the recorded camera look like one the manager did not install, at instance
    // 0000.
    other.instance_id = QStringLiteral("ROOT\\CAMERA\\0000");
    other.class_guid = QLatin1String(devhost::kCameraClassGuid);
    other.class_name = QStringLiteral("Camera");
    other.hardware_id = QStringLiteral("other_cam");
    other.service = QStringLiteral("othercam");
    ServiceOnPipe service(PipePath(), DeviceRoot(), {other});
    ASSERT_TRUE(service.listening());
    // Someone else serves the folder our next camera (0001) would use, so its
    // stand-in cannot start: problem code 10, every time it is reinstalled.
    std::string why;
    // Holds the place for camera index 1, so each reinstall of this product's camera ends up
    // broken again.
    const auto squatter =
        vdev::VirtualDevice::Start(vdev::DeviceKind::kCamera, 1, DeviceRoot(), &why);
    ASSERT_TRUE(squatter) << why;

    // After its passes the manager gives up and asks for a restart.
    EXPECT_EQ(Validate(), "Your PC must be restarted (Can't install and validate video deice)");
    // The foreign camera at 0000 is never uninstalled; only this product's 0001 is.
    EXPECT_FALSE(log_.Contains("Uninstall Video Device=ROOT\\CAMERA\\0000"));
    EXPECT_TRUE(log_.Contains(
        "ValidateVideoDevices: Uninstall Video Device=ROOT\\CAMERA\\0001 [OrvoVideoCamera]"));
    const std::vector<uint32_t> codes = service.TakeCodes();
    // Ten enumerations: the manager stops after ten passes, not at the first failure.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kEnumVideo), 10) << "ten passes";

    // The foreign camera is still first in the list and keeps its service.
    const std::vector<DeviceFields> cameras = ListVideo();
    ASSERT_FALSE(cameras.empty());
    EXPECT_EQ(cameras[0].instance_id, "ROOT\\CAMERA\\0000");
    EXPECT_EQ(cameras[0].service, "othercam");
}

TEST_F(AudioDeviceManagerTest, AnInstallThatNeedsARestartEndsStartup) {
    ScriptedPipe pipe(
        PipePath(), [](const uint8_t* request, size_t size, const devhost::ClientIdentity&) {
            const uint32_t code = size >= 4 ? request[0] | (request[1] << 8) | (request[2] << 16) |
                                                  (static_cast<uint32_t>(request[3]) << 24)
                                            : 0;
            // Version 2 matches the manager's, so it goes on to enumerate and install.
            if (code == kGetVersion)
                return Message(kGetVersion, U32(2));
            if (code == kInstall)
                return Message(kInstall, U32(3));
            // Any other code gets a count of zero, so the manager always tries an install.
            return Message(code, U32(0));  // no devices
        });
    ASSERT_TRUE(pipe.listening());
    // An install result of 3 stops startup with the restart message, and the result is logged as
    // 0x3.
    EXPECT_EQ(Validate(), "Your PC must be restarted");
    EXPECT_TRUE(log_.Contains("ValidateAudioDevices: Installing Audio Device result=0x3"));
}

TEST_F(AudioDeviceManagerTest, DevelopmentBuildsTakeTheInstalledDrivers) {
    // The audio inf path is simply joined under the given folder.
    EXPECT_EQ(AudioDeviceManager::AudioInfPath(QStringLiteral("/opt/app")),
              QStringLiteral("/opt/app/AudioDriver/OrvoComponentizedAudio.inf"));
    // For this build folder the video inf comes from a fixed installed location, not from the
    // given folder.
    EXPECT_EQ(AudioDeviceManager::VideoInfPath(QStringLiteral("/src/build-main-Desktop-Debug")),
              QStringLiteral("/opt/orvo-wireless-camera/VideoDriver/OrvoVideoCamera.inf"));
}

TEST_F(AudioDeviceManagerTest, ServiceAnswersAreCheckedBeforeUse) {
    std::vector<uint8_t> scripted;
    std::mutex mutex;
    // Runs on the pipe's thread and reads scripted, which the loop below replaces under the same
    // mutex.
    ScriptedPipe pipe(PipePath(), [&](const uint8_t*, size_t, const devhost::ClientIdentity&) {
        std::lock_guard<std::mutex> lock(mutex);
        return scripted;
    });
    ASSERT_TRUE(pipe.listening());

    // The header declares a 10-byte text but only 5 bytes follow: with the 8-byte header the
    // answer is 13 bytes, which the log reports as size=13 length=10.
    std::vector<uint8_t> error_with_lying_length =
        MessageDeclaring(kError, 10, {'s', 'h', 'o', 'r', 't'});
    // Declares 5 bytes of content but carries 4, so the answer is 8 + 4 = 12 bytes long and the
    // log shows content_size=5.
    std::vector<uint8_t> five_byte_content = MessageDeclaring(kGetVersion, 5, U32(2));
    struct Case {
        std::vector<uint8_t> answer;
        const char* thrown;
        const char* logged;
    };
    // Cases follow the client's checks in order: too short, bad error text length, error text,
    // wrong command, wrong payload size, wrong declared content size.
    const Case cases[] = {
        {{0x00, 0x00},
         "Service responce is to small",
         "ServiceRequest_core: Responce size too small size=2"},
        {error_with_lying_length, "Service responce is to small",
         "ServiceRequest_core: Can't read Responce error, text length is invalid size=13 "
         "length=10"},
        {Message(kError, {'I', 'n', 'v', 'a', 'l', 'i', 'd'}), "Service error: Invalid",
         "ServiceRequest_core: Service return error 'Invalid'"},
        {Message(kEnumAudio, U32(2)), "Invalid command responce",
         "ServiceRequest_core: Invalid responce command RequestCmd = 0x55aa0000 "
         "ResponceCmd=55aa0010"},
        {Message(kGetVersion, {2, 0, 0, 0, 0}), "Invalid responce size",
         "ServiceRequest_core: Invalid responce size (should be 4 bytes) Cmd = 0x55aa0000 size=13"},
        {five_byte_content, "Invalid content size",
         "ServiceRequest_core: Invalid content size (should be 4 bytes) Cmd = 0x55aa0000 size=12 "
         "content_size=5"},
    };
    // One client for all cases, so a bad answer must leave it able to send the next request.
    const ServiceClient client;
    for (const Case& c : cases) {
        // Puts the expected message into any failure, so it is clear which case broke.
        SCOPED_TRACE(c.thrown);
        {
            std::lock_guard<std::mutex> lock(mutex);
            scripted = c.answer;
        }
        std::string thrown;
        try {
            client.RequestU32(kGetVersion, 0);
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_TRUE(log_.Contains(c.logged));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        scripted = Message(kGetVersion, U32(2));
    }
    // After all the bad answers, a good one is still accepted.
    EXPECT_EQ(client.RequestU32(kGetVersion, 0), 2u);
}
