/*
 * Turns a device producer's control calls into results. For a camera, a header call starts a
 * picture, and plane calls append to it until the last plane completes a framed record. For a
 * microphone, each valid packet is framed as a record at once. Status queries of either kind check
 * their input and the reply capacity, then fill the reply from the reader summary the caller
 * supplies. Handle picks the camera or microphone path by the kind given at construction, and the
 * pending picture is the only state carried between calls.
 */
#include "orvo-devhost/vdev/control_handler.h"

#include <utility>

#include "platform/byte_io.h"
#include "platform/system_error.h"

namespace vdev {
namespace {

// A result with only a status: no output and no completed record.
ControlResult StatusOnly(uint32_t status) {
    ControlResult result;
    result.status = status;
    return result;
}

// Checks a status query's input; 0 when it may be answered in `reply_size` bytes.
uint32_t CheckStatusQuery(const uint8_t* input, size_t input_size, size_t query_size,
                          uint32_t output_capacity, uint32_t reply_size) {
    // The input must be exactly the query size and begin with kStatusQueryMagic. A wrong size or
    // magic is an invalid parameter, and it is checked before the reply capacity.
    if (input_size != query_size)
        return platform::kErrorInvalidParameter;
    platform::ByteReader reader(input, input_size);
    uint32_t magic = 0;
    if (!reader.ReadU32(&magic) || magic != kStatusQueryMagic) {
        return platform::kErrorInvalidParameter;
    }
    if (output_capacity < reply_size)
        return platform::kErrorInsufficientBuffer;
    return platform::kErrorSuccess;
}

// Frames a record for readers: u32 length | record.
std::vector<uint8_t> Framed(const uint8_t* record, size_t size) {
    std::vector<uint8_t> framed;
    framed.reserve(4 + size);
    platform::ByteWriter writer(&framed);
    // The prefix holds the record size only, not its own four bytes.
    writer.WriteU32(static_cast<uint32_t>(size));
    writer.WriteBytes(record, size);
    return framed;
}

}  // namespace

ControlHandler::ControlHandler(DeviceKind kind) : kind_(kind) {}

ControlResult ControlHandler::Handle(uint32_t code, uint32_t output_capacity, const uint8_t* input,
                                     size_t input_size,
                                     const std::function<ReaderSummary()>& summarize_readers) {
    switch (kind_) {
        case DeviceKind::kCamera:
            return HandleCamera(code, output_capacity, input, input_size, summarize_readers);
        case DeviceKind::kMicrophone:
            return HandleMicrophone(code, output_capacity, input, input_size, summarize_readers);
        case DeviceKind::kUnknown:
            break;
    }
    // An unknown kind answers every code with kErrorInvalidFunction.
    return StatusOnly(platform::kErrorInvalidFunction);
}

ControlResult ControlHandler::HandleCamera(
    uint32_t code, uint32_t output_capacity, const uint8_t* input, size_t input_size,
    const std::function<ReaderSummary()>& summarize_readers) {
    switch (code) {
        case kCameraFrameHeaderCode:
            return StartPicture(input, input_size);
        case kCameraPlaneCode:
            return AddPlane(false, input, input_size);
        case kCameraLastPlaneCode:
            return AddPlane(true, input, input_size);
        case kCameraStatusCode: {
            const uint32_t status = CheckStatusQuery(input, input_size, kCameraStatusSize,
                                                     output_capacity, kCameraStatusSize);
            if (status != platform::kErrorSuccess)
                return StatusOnly(status);
            // summarize_readers runs only once the query has passed its checks.
            const ReaderSummary readers = summarize_readers();
            ControlResult result;
            platform::ByteWriter writer(&result.output);
            // The reply is four u32 words: the reader count, 0, the newest reader's requested
            // height (0 when there are no readers), and 0.
            writer.WriteU32(readers.count);
            writer.WriteU32(0);
            writer.WriteU32(readers.count > 0 ? readers.newest_requested_height : 0);
            writer.WriteU32(0);
            return result;
        }
        default:
            return StatusOnly(platform::kErrorInvalidFunction);
    }
}

ControlResult ControlHandler::HandleMicrophone(
    uint32_t code, uint32_t output_capacity, const uint8_t* input, size_t input_size,
    const std::function<ReaderSummary()>& summarize_readers) {
    switch (code) {
        case kMicrophonePacketCode: {
            AudioPacketHeader header;
            if (!ParseAudioPacket(input, input_size, &header)) {
                return StatusOnly(platform::kErrorInvalidParameter);
            }
            ControlResult result;
            // Once ParseAudioPacket accepts the packet, the whole packet, its header included,
            // becomes the record, and nothing is kept between packets.
            result.completed_record = Framed(input, input_size);
            return result;
        }
        case kMicrophoneStatusCode: {
            const uint32_t status = CheckStatusQuery(input, input_size, kMicrophoneStatusSize,
                                                     output_capacity, kMicrophoneStatusSize);
            if (status != platform::kErrorSuccess)
                return StatusOnly(status);
            ControlResult result;
            platform::ByteWriter writer(&result.output);
            writer.WriteU32(summarize_readers().count);
            return result;
        }
        default:
            return StatusOnly(platform::kErrorInvalidFunction);
    }
}

ControlResult ControlHandler::StartPicture(const uint8_t* input, size_t input_size) {
    FrameHeader header;
    if (!ParseFrameHeader(input, input_size, &header)) {
        // A refused header leaves nothing pending: planes that follow it
        // belong to no picture.
        pending_.reset();
        return StatusOnly(platform::kErrorInvalidParameter);
    }
    PendingPicture picture;
    picture.header = header;
    // The planes are reserved for when the first one arrives: a header alone
    // must not make the device commit memory.
    picture.framed = Framed(input, input_size);
    // A new header replaces any picture still pending, discarding the planes it had gathered.
    pending_ = std::move(picture);
    return StatusOnly(platform::kErrorSuccess);
}

ControlResult ControlHandler::AddPlane(bool is_last_plane, const uint8_t* input,
                                       size_t input_size) {
    // A plane that arrives with no pending picture is refused.
    if (!pending_)
        return StatusOnly(platform::kErrorInvalidParameter);
    PendingPicture& picture = *pending_;
    const int plane = picture.next_plane;
    // For a format of three planes, only the plane at index 2 may arrive with the last-plane code,
    // and planes 0 and 1 must use the other code.
    const bool format_ends_here = plane + 1 == PlaneCount(picture.header.format);
    // A mismatch in the last-plane flag, or a size that differs from the header's plane_size,
    // drops the whole picture, so later planes cannot complete it.
    if (is_last_plane != format_ends_here || input_size != picture.header.plane_size[plane]) {
        pending_.reset();
        return StatusOnly(platform::kErrorInvalidParameter);
    }
    if (plane == 0) {
        // Space for every plane is reserved once, when the first plane arrives.
        picture.framed.reserve(picture.framed.size() + PictureDataSize(picture.header));
    }
    picture.framed.insert(picture.framed.end(), input, input + input_size);
    picture.next_plane = plane + 1;
    if (!is_last_plane)
        return StatusOnly(platform::kErrorSuccess);

    // Header and planes are each at most one request, so the record length fits in u32.
    platform::PutU32At(&picture.framed, 0, static_cast<uint32_t>(picture.framed.size() - 4));
    ControlResult result;
    result.completed_record = std::move(picture.framed);
    // The picture is finished, and the next plane needs a new header first.
    pending_.reset();
    return result;
}

}  // namespace vdev
