#pragma once
// What a virtual device answers to its producer's control calls, apart from
// any socket: frame headers and planes assembled into pictures, audio
// packets, status queries. Used only on the device's service thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvo-devhost/vdev/interface_path.h"
#include "orvo-devhost/vdev/records.h"

namespace vdev {

// What the status query reports about the connected readers.
struct ReaderSummary {
    uint32_t count = 0;
    // Requested height of the reader that connected last and is still there.
    uint32_t newest_requested_height = 0;
};

struct ControlResult {
    uint32_t status = 0;          // 0 or a Windows error code
    std::vector<uint8_t> output;  // empty unless status is 0
    // A picture or audio packet this call completed, framed for readers as
    // u32 length | record.
    std::optional<std::vector<uint8_t>> completed_record;
};

class ControlHandler {
public:
    explicit ControlHandler(DeviceKind kind);

    // Handles one control call. `summarize_readers` is asked only when the
    // call is a status query, so the caller refreshes its readers then.
    ControlResult Handle(uint32_t code, uint32_t output_capacity, const uint8_t* input,
                         size_t input_size,
                         const std::function<ReaderSummary()>& summarize_readers);

    // Forgets an unfinished picture: its producer went away, and a later
    // producer must not complete it.
    void DropPendingPicture() { pending_.reset(); }

private:
    // A picture whose header arrived and whose planes are arriving.
    struct PendingPicture {
        FrameHeader header;
        int next_plane = 0;
        std::vector<uint8_t> framed;  // u32 length | header | planes so far
    };

    ControlResult HandleCamera(uint32_t code, uint32_t output_capacity, const uint8_t* input,
                               size_t input_size,
                               const std::function<ReaderSummary()>& summarize_readers);
    ControlResult HandleMicrophone(uint32_t code, uint32_t output_capacity, const uint8_t* input,
                                   size_t input_size,
                                   const std::function<ReaderSummary()>& summarize_readers);
    ControlResult StartPicture(const uint8_t* input, size_t input_size);
    ControlResult AddPlane(bool is_last_plane, const uint8_t* input, size_t input_size);

    DeviceKind kind_;
    std::optional<PendingPicture> pending_;
};

}  // namespace vdev
