/*
 * Answers pipe requests from the device list that DeviceSetup provides. An enumeration request
 * copies the devices of one kind into device_map_. It then turns them into wire records, kept in
 * parallel vectors beside their full instance ids. Later get, remove and rename requests name a
 * device by its position in those vectors. Dispatch reads the 8-byte header and takes an optional
 * leading u32 of the payload as the index. It checks the payload against what each command needs
 * and returns one encoded answer, or an error message for a request it refuses.
 */
#include "orvo-devhost/service/command_dispatcher.h"

#include "platform/byte_io.h"

namespace devhost {
namespace {

using devpipe::BuildErrorMessage;
using devpipe::BuildU32Message;

std::u16string Utf16(const QString& s) {
    return s.toStdU16String();
}

}  // namespace

CommandDispatcher::CommandDispatcher(DeviceSetup* setup) : setup_(setup) {}

// Moves each device of the wanted classes into device_map_, keyed by instance id: media devices
// and their endpoints for audio, cameras for video. The map sorts by id, so list positions follow
// id order. A device whose id is already present is not added.
void CommandDispatcher::Enumerate(Filter filter) {
    device_map_.clear();
    for (DeviceSetup::Device& device : setup_->Devices()) {
        const QString& guid = device.record.class_guid;
        const bool wanted = filter == Filter::kAudio
                                ? (guid == QLatin1String(kMediaClassGuid) ||
                                   guid == QLatin1String(kAudioEndpointClassGuid))
                                : guid == QLatin1String(kCameraClassGuid);
        if (wanted)
            device_map_.emplace(device.record.instance_id, std::move(device));
    }
    if (filter == Filter::kAudio) {
        BuildAudioList();
    } else {
        BuildVideoList();
    }
}

// Only media devices become entries. Endpoints attach to the entry whose id equals their
// parent_id. If several endpoints share a parent, the last one in id order wins; with none, the
// endpoint fields stay kNoEndpoint.
void CommandDispatcher::BuildAudioList() {
    audio_list_.clear();
    audio_ids_.clear();
    for (const auto& [id, device] : device_map_) {
        if (device.record.class_guid != QLatin1String(kMediaClassGuid))
            continue;
        devpipe::AudioDeviceInfo info;
        info.instance_id = Utf16(id);
        info.service = Utf16(device.record.service);
        info.config_flags = device.record.config_flags;
        info.problem_code = device.problem_code;
        info.driver_date = device.record.driver_date;
        info.driver_version = Utf16(device.record.driver_version);
        for (const auto& [child_id, child] : device_map_) {
            if (child.record.class_guid == QLatin1String(kAudioEndpointClassGuid) &&
                child.record.parent_id == id) {
                info.endpoint_name = Utf16(child.record.friendly_name);
                info.endpoint_config_flags = child.record.config_flags;
                info.endpoint_problem_code = child.problem_code;
            }
        }
        // The record and its id are pushed together, so position i names the same device in
        // audio_list_ and audio_ids_.
        audio_list_.push_back(std::move(info));
        audio_ids_.push_back(id);
    }
}

// After a video enumeration device_map_ holds cameras only, so each entry becomes a record.
void CommandDispatcher::BuildVideoList() {
    video_list_.clear();
    video_ids_.clear();
    for (const auto& [id, device] : device_map_) {
        devpipe::VideoDeviceInfo info;
        info.instance_id = Utf16(id);
        info.service = Utf16(device.record.service);
        info.config_flags = device.record.config_flags;
        info.problem_code = device.problem_code;
        info.driver_date = device.record.driver_date;
        info.driver_version = Utf16(device.record.driver_version);
        video_list_.push_back(std::move(info));
        video_ids_.push_back(id);
    }
}

// Messages under 8 bytes or over 4096 bytes are refused before any field is read.
std::vector<uint8_t> CommandDispatcher::Dispatch(const uint8_t* request, size_t size,
                                                 const ClientIdentity& client) {
    if (size < devpipe::kMessageHeaderSize)
        return BuildErrorMessage(kErrorCommandTooSmall);
    if (size > devpipe::kMaxMessageSize)
        return BuildErrorMessage(kErrorCommandTooBig);

    platform::ByteReader reader(request, size);
    uint32_t code = 0;
    uint32_t declared = 0;
    reader.ReadU32(&code);
    reader.ReadU32(&declared);
    // A payload length may promise more than arrived; only bytes that are
    // there count.
    const uint8_t* payload = reader.current();
    const size_t present = reader.remaining();
    // With exact, the declared length must equal needed; without it, it must be at least needed.
    // Either way, needed bytes must have arrived. A request declaring 4 with 4 bytes present
    // passes; one declaring 8 with 2 bytes present fails.
    const auto has_payload = [declared, present](size_t needed, bool exact) {
        return (exact ? declared == needed : declared >= needed) && present >= needed;
    };
    // The first payload u32 is read for every command. has_index is false when fewer than 4 bytes
    // follow the header.
    uint32_t index = 0;
    const bool has_index = reader.ReadU32(&index);

    switch (code) {
        case devpipe::Cmd_GetVersion:
            return BuildU32Message(code, devpipe::kServiceVersion);

        // Rebuilds the audio tables; the count in the answer is the bound that later index checks
        // use.
        case devpipe::Cmd_EnumAudioDevices:
            Enumerate(Filter::kAudio);
            return BuildU32Message(code, static_cast<uint32_t>(audio_list_.size()));

        case devpipe::Cmd_GetAudioDevice: {
            if (!has_payload(4, false)) {
                return BuildErrorMessage("Invalid Cmd_GetAudioDevice command size");
            }
            // The index refers to the last audio enumeration. Before there has been one, the list
            // is empty and every index is refused.
            if (index >= audio_list_.size())
                return BuildErrorMessage("Invalid audio device index");
            std::vector<uint8_t> record;
            devpipe::Encode(audio_list_[index], &record);
            return devpipe::BuildMessage(code, record);
        }

        case devpipe::Cmd_RemoveDevice:
            if (!has_payload(4, false)) {
                return BuildErrorMessage("Invalid Cmd_RemoveDevice command size");
            }
            if (index >= audio_list_.size())
                return BuildErrorMessage("Invalid audio device index");
            // The tables are not rebuilt after a removal, so positions keep naming the same ids
            // until the next enumeration. The answer is 1 or 0.
            return BuildU32Message(code, setup_->Remove(audio_ids_[index]) ? 1u : 0u);

        case devpipe::InstallDeviceCmd: {
            // Exactly 1280 declared bytes are required. A request whose strings lack terminators
            // gets result 0, not an error answer.
            if (!has_payload(devpipe::InstallRequest::kSize, true)) {
                return BuildErrorMessage("Invalid InstallDeviceCmd size");
            }
            devpipe::InstallRequest install;
            if (!devpipe::Decode(payload, present, &install))
                return BuildU32Message(code, 0);
            // Install's result goes out as the answer's value, and the client identity is passed
            // along with the request.
            return BuildU32Message(
                code, setup_->Install(QString::fromStdU16String(install.inf_path),
                                      QString::fromStdU16String(install.hardware_id), client));
        }

        case devpipe::RenameDevice: {
            // The index here is the request's own first field, read above from the same bytes that
            // Decode reads.
            if (!has_payload(devpipe::RenameRequest::kSize, true)) {
                return BuildErrorMessage("Invalid RenameDevice size");
            }
            if (index >= audio_list_.size())
                return BuildErrorMessage("Invalid audio device index");
            devpipe::RenameRequest rename;
            if (!devpipe::Decode(payload, present, &rename))
                return BuildU32Message(code, 0);
            // Renames the endpoint of the listed audio device and answers 1 on success, 0
            // otherwise.
            return BuildU32Message(
                code,
                setup_->SetEndpointName(audio_ids_[index], QString::fromStdU16String(rename.name))
                    ? 1u
                    : 0u);
        }

        case devpipe::Cmd_EnumVideoDevices:
            Enumerate(Filter::kVideo);
            return BuildU32Message(code, static_cast<uint32_t>(video_list_.size()));

        // The video commands have never checked the payload length; an index
        // that did not arrive is still no index.
        case devpipe::Cmd_GetVideoDevice: {
            // has_index takes the place of a length check: a bare header with no payload gets the
            // index error.
            if (!has_index || index >= video_list_.size()) {
                return BuildErrorMessage("Invalid video device index");
            }
            std::vector<uint8_t> record;
            devpipe::Encode(video_list_[index], &record);
            return devpipe::BuildMessage(code, record);
        }

        case devpipe::Cmd_RemoveVideoDevice:
            if (!has_index || index >= video_list_.size()) {
                return BuildErrorMessage("Invalid video device index");
            }
            return BuildU32Message(code, setup_->Remove(video_ids_[index]) ? 1u : 0u);

        // Unknown codes get an error answer, and so does Cmd_Error sent as a request.
        default:
            return BuildErrorMessage(kErrorUnknownCommand);
    }
}

}  // namespace devhost
