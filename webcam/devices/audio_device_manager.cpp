/*
 * Checks that the device service answers with the expected version, then validates the virtual
 * microphone and then the virtual camera through one shared routine driven by a per-kind
 * description. Each pass enumerates the service's device records, removes this product's broken
 * devices, and then either probes the working device by opening its control path or asks the
 * service to install the kind from its INF file. Passes repeat up to kMaxPasses times. Every way
 * out other than a successful probe throws std::runtime_error with a message for the user.
 */
#include "webcam/devices/audio_device_manager.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/byte_io.h"
#include "platform/device_io.h"
#include "webcam/base/log/app_log.h"
#include "webcam/devices/io_control.h"

namespace {

// Development builds take the drivers of the installed product.
const QString kDevelopmentBuildMarker = QStringLiteral("build-main-Desktop");
const QString kInstalledProductFolder = QStringLiteral("/opt/orvo-wireless-camera");

const QString kAudioInf = QStringLiteral("/AudioDriver/OrvoComponentizedAudio.inf");
const QString kVideoInf = QStringLiteral("/VideoDriver/OrvoVideoCamera.inf");

const char kStartServiceMessage[] = "Please start 'Orvo Wireless Camera' service";

// Uses the installed product's folder whenever the program folder contains the development-build
// marker anywhere, so a development build installs the drivers shipped with the installed product;
// the relative part, leading slash included, is appended as is.
QString InfPath(const QString& program_folder, const QString& relative) {
    const QString base =
        program_folder.contains(kDevelopmentBuildMarker) ? kInstalledProductFolder : program_folder;
    return base + relative;
}

// What validation needs of one device record.
struct DeviceEntry {
    QString instance_id;
    QString service;
    uint32_t config_flags = 0;
    // Nonzero marks a broken device: Validate removes only broken devices it counts as its own,
    // and accepts only a device with 0 here.
    uint32_t problem_code = 0;
};

}  // namespace

// Everything that differs between audio and video validation: log labels, the service commands
// that enumerate, fetch one record and remove by index, the record size to receive, and the names
// used to recognise, install and open a device.
struct AudioDeviceManager::Kind {
    const char* function;  // "ValidateAudioDevices"
    const char* noun;      // "Audio": "Audio Device Count", "Audio device is fine"
    uint32_t enum_command;
    uint32_t get_command;
    uint32_t remove_command;
    uint32_t record_size;
    bool print_records;  // the camera's records also go to stderr
    QString service;     // of a working device
    QString id_prefix;
    QString inf_path;
    QString hardware_id;
    // Must contain "#0000#"; those four digits are replaced with the four characters that follow
    // id_prefix in the working device's instance id.
    QString path_template;
    const char* invalid_id_message;
    const char* gave_up_message;
};

QString AudioDeviceManager::AudioInfPath(const QString& program_folder) {
    return InfPath(program_folder, kAudioInf);
}

QString AudioDeviceManager::VideoInfPath(const QString& program_folder) {
    return InfPath(program_folder, kVideoInf);
}

AudioDeviceManager::AudioDeviceManager(const QString& program_folder, const ServiceClient& client)
    : program_folder_(program_folder), client_(client) {
    const QString name = QStringLiteral("AudioDeviceManager");
    QString failure;
    // A failed request (the service is not running) and a version mismatch end alike: the cause
    // goes to the log, and the user only sees the start-service message.
    try {
        const uint32_t version = client_.RequestU32(devpipe::Cmd_GetVersion, 0);
        applog::Log(QStringLiteral("%1: Service version %2, local version %3")
                        .arg(name)
                        .arg(version)
                        .arg(kExpectedServiceVersion));
        if (version != kExpectedServiceVersion)
            failure = QStringLiteral("Invalid Service version");
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
    }
    if (!failure.isEmpty()) {
        applog::Log(QStringLiteral("%1: Error: %2").arg(name, failure));
        throw std::runtime_error(kStartServiceMessage);
    }
    // Validation runs only after the version check, because every step of it is a service request;
    // a throw from the audio check leaves video unchecked.
    ValidateAudioDevices();
    ValidateVideoDevices();
}

void AudioDeviceManager::ValidateAudioDevices() {
    const Kind audio{"ValidateAudioDevices",
                     "Audio",
                     devpipe::Cmd_EnumAudioDevices,
                     devpipe::Cmd_GetAudioDevice,
                     devpipe::Cmd_RemoveDevice,
                     devpipe::AudioDeviceInfo::kSize,
                     false,
                     QStringLiteral("orvovad_componentizedaudio"),
                     QStringLiteral("ROOT\\MEDIA\\"),
                     AudioInfPath(program_folder_),
                     QStringLiteral("Root\\orvo_componentized_audio"),
                     IoControl::kAudioTemplate,
                     "Invalid orvo audio device id, please reinstall aplication",
                     "Your PC must be restarted (Can't install and validate audio deice)"};
    Validate(audio);
}

void AudioDeviceManager::ValidateVideoDevices() {
    const Kind video{"ValidateVideoDevices",
                     "Video",
                     devpipe::Cmd_EnumVideoDevices,
                     devpipe::Cmd_GetVideoDevice,
                     devpipe::Cmd_RemoveVideoDevice,
                     devpipe::VideoDeviceInfo::kSize,
                     true,
                     QStringLiteral("OrvoVideoCamera"),
                     QStringLiteral("ROOT\\CAMERA\\"),
                     VideoInfPath(program_folder_),
                     QStringLiteral("orvovideocamera"),
                     IoControl::kVideoTemplate,
                     "Invalid orvo video device id, please reinstall aplication",
                     "Your PC must be restarted (Can't install and validate video deice)"};
    Validate(video);
}

void AudioDeviceManager::Validate(const Kind& kind) {
    const QString fn = QLatin1String(kind.function);
    const QString noun = QLatin1String(kind.noun);
    // Sends the index as a 32-bit payload and receives exactly record_size bytes. The record is
    // decoded as audio or video info depending on the kind's get command, then reduced to the four
    // fields validation needs.
    const auto fetch = [&](uint32_t index) {
        std::vector<uint8_t> record(kind.record_size);
        std::vector<uint8_t> payload;
        platform::ByteWriter(&payload).WriteU32(index);
        client_.Request(kind.get_command, payload.data(), static_cast<uint32_t>(payload.size()),
                        record.data(), kind.record_size);
        DeviceEntry entry;
        if (kind.get_command == devpipe::Cmd_GetAudioDevice) {
            devpipe::AudioDeviceInfo info;
            devpipe::Decode(record.data(), record.size(), &info);
            entry = {QString::fromStdU16String(info.instance_id),
                     QString::fromStdU16String(info.service), info.config_flags, info.problem_code};
        } else {
            devpipe::VideoDeviceInfo info;
            devpipe::Decode(record.data(), record.size(), &info);
            entry = {QString::fromStdU16String(info.instance_id),
                     QString::fromStdU16String(info.service), info.config_flags, info.problem_code};
        }
        return entry;
    };
    const auto remove = [&](uint32_t index, const DeviceEntry& entry) {
        applog::Log(QStringLiteral("%1: Uninstall %2 Device=%3 [%4]")
                        .arg(fn, noun, entry.instance_id, entry.service));
        client_.RequestU32(kind.remove_command, index);
    };
    // Only this product's devices are ever removed: those of its driver
    // service, and those under its instance-id prefix that have no driver
    // service at all (left half-installed). A broken device of another
    // product (a disabled sound card) is not ours to remove.
    const auto is_ours = [&kind](const DeviceEntry& entry) {
        return entry.service == kind.service ||
               (entry.service.isEmpty() && entry.instance_id.startsWith(kind.id_prefix));
    };

    QString found;
    int passes = 0;
    for (;;) {
        const uint32_t count = client_.RequestU32(kind.enum_command, 0);
        applog::Log(QStringLiteral("%1: %2 Device Count=%3").arg(fn, noun).arg(count));

        std::vector<DeviceEntry> entries;
        for (uint32_t i = 0; i < count; ++i) {
            entries.push_back(fetch(i));
            if (kind.print_records) {
                const DeviceEntry& e = entries.back();
                std::fprintf(stderr, "%u: %s %s %u %u\n", i, e.instance_id.toUtf8().constData(),
                             e.service.toUtf8().constData(), e.config_flags, e.problem_code);
            }
        }

        // Every broken device of ours is removed, and then the pass ends so the list is read again
        // with fresh indices. Such a pass counts toward kMaxPasses, and hitting the limit here
        // ends in the gave-up message.
        bool removed_any = false;
        for (uint32_t i = 0; i < entries.size(); ++i) {
            if (entries[i].problem_code != 0 && is_ours(entries[i])) {
                remove(i, entries[i]);
                removed_any = true;
            }
        }
        if (removed_any) {
            if (++passes >= kMaxPasses)
                break;
            continue;
        }

        // The first device with no problem and the kind's own driver service is the candidate;
        // found_index keeps its index in case it fails to open and must be removed.
        uint32_t found_index = 0;
        for (uint32_t i = 0; i < entries.size(); ++i) {
            if (entries[i].problem_code == 0 && entries[i].service == kind.service) {
                found = entries[i].instance_id;
                found_index = i;
                break;
            }
        }

        if (!found.isEmpty()) {
            if (!found.startsWith(kind.id_prefix) || found.size() < kind.id_prefix.size() + 4) {
                throw std::runtime_error(kind.invalid_id_message);
            }
            QString path = kind.path_template;
            const qsizetype marker = path.indexOf(QStringLiteral("#0000#"));
            path.replace(marker + 1, 4, found.mid(kind.id_prefix.size(), 4));
            uint32_t error = 0;
            // Opening the control path is the test that the device works; the handle is closed at
            // once, and the error code goes unused.
            platform::DeviceHandle device = platform::DeviceHandle::Open(path, &error);
            if (device.valid()) {
                device.Close();
                applog::Log(
                    QStringLiteral("%1 device is fine '%2'").arg(QLatin1String(kind.noun), path));
                return;
            }
            applog::Log(QStringLiteral("%1 device Error '%2'").arg(QLatin1String(kind.noun), path));
            // A device the service reports as fine but that cannot be opened is removed. Clearing
            // found lets the next pass find another device or install anew.
            remove(found_index, entries[found_index]);
            found.clear();
        } else {
            applog::Log(
                QStringLiteral("%1: Installing %2 Device from '%3'").arg(fn, noun, kind.inf_path));
            // With no working device, the service installs one from the kind's INF and hardware id
            // and answers with a 4-byte result word. Only the restart bit is checked; otherwise
            // the next pass re-enumerates to find the new device.
            devpipe::InstallRequest request;
            request.inf_path = kind.inf_path.toStdU16String();
            request.hardware_id = kind.hardware_id.toStdU16String();
            std::vector<uint8_t> payload;
            devpipe::Encode(request, &payload);
            uint8_t answer[4] = {};
            client_.Request(devpipe::InstallDeviceCmd, payload.data(),
                            static_cast<uint32_t>(payload.size()), answer, sizeof(answer));
            const uint32_t result = platform::GetU32At(answer);
            applog::Log(QStringLiteral("%1: Installing %2 Device result=0x%3")
                            .arg(fn, noun, QString::number(result, 16)));
            if ((result & devpipe::kInstallNeedsRestart) != 0) {
                throw std::runtime_error("Your PC must be restarted");
            }
        }
        // Each pass increments passes exactly once, so each kind gets at most kMaxPasses (10)
        // enumerations.
        if (++passes >= kMaxPasses)
            break;
    }
    // Reached only when kMaxPasses passes end without a device that opens.
    if (found.isEmpty())
        throw std::runtime_error(kind.gave_up_message);
}
