#pragma once
// Turns one pipe request into its answer. The device tables of the last
// enumeration live here between requests; Cmd_GetAudioDevice and friends
// index into them.
//
// Every request comes from any local user, so nothing in it is trusted: a
// short message, a payload length that promises more than arrived, a string
// without its terminator or an index past the list gets an error answer or
// result 0.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/pipe_protocol.h"
#include "orvo-devhost/service/device_setup.h"
#include "orvo-devhost/service/inf_file.h"

namespace devhost {

// Answer texts the service sends with Cmd_Error.
inline constexpr char kErrorCommandTooSmall[] = "Command size to small";
// An oversized message is cut by the pipe; the service names it instead of
// serving the cut-off part.
inline constexpr char kErrorCommandTooBig[] = "Command size to big";
inline constexpr char kErrorUnknownCommand[] = "Unknown command";

// Used from the service thread only.
class CommandDispatcher {
public:
    explicit CommandDispatcher(DeviceSetup* setup);

    std::vector<uint8_t> Dispatch(const uint8_t* request, size_t size,
                                  const ClientIdentity& client);

private:
    enum class Filter { kAudio, kVideo };

    void Enumerate(Filter filter);
    void BuildAudioList();
    void BuildVideoList();

    DeviceSetup* setup_;
    // Replaced by each enumeration (either kind).
    std::map<QString, DeviceSetup::Device> device_map_;
    // Replaced by the enumeration of their kind; the ids beside the records
    // are the full ones (a record field holds at most 255 characters).
    std::vector<devpipe::AudioDeviceInfo> audio_list_;
    std::vector<QString> audio_ids_;
    std::vector<devpipe::VideoDeviceInfo> video_list_;
    std::vector<QString> video_ids_;
};

}  // namespace devhost
