#pragma once
// The frames that flow from the MVTP receiver through the stream session into
// a decoder (encoded), and back from the decoders (decoded). Every frame is
// shared by reference counting and not changed once queued, so several
// threads may hold it at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using ByteBuffer = std::vector<uint8_t>;

// An abstract byte buffer.
class IData {
public:
    virtual ~IData() = default;
    virtual const uint8_t* data() const = 0;
    virtual uint64_t size() const = 0;
};

class IEncodedFrame : public IData {
public:
    virtual bool IsKeyFrame() const = 0;
};

// One compressed video access unit or audio frame.
class CEncodedFrame : public IEncodedFrame {
public:
    // The byte vector is shared, not copied. A null vector reads as empty.
    CEncodedFrame(uint64_t timestamp, std::shared_ptr<ByteBuffer> bytes, bool key)
        : timestamp_(timestamp), bytes_(std::move(bytes)), key_(key) {}

    const uint8_t* data() const override { return bytes_ ? bytes_->data() : nullptr; }
    uint64_t size() const override { return bytes_ ? bytes_->size() : 0; }
    bool IsKeyFrame() const override { return key_; }

    // In the stream's own units (1/timescale s), as the receiver delivered it.
    uint64_t timestamp() const { return timestamp_; }

    // Host-clock nanoseconds at which the stream session took the frame;
    // 0 until it sets it.
    int64_t receiveTime() const { return receive_time_ns_; }
    void setReceiveTime(int64_t host_ns) { receive_time_ns_ = host_ns; }

    // The bytes themselves, for a decoder that rewrites them in place on its
    // own thread (length-prefixed H.264 into start codes).
    const std::shared_ptr<ByteBuffer>& bytes() const { return bytes_; }

private:
    uint64_t timestamp_ = 0;
    int64_t receive_time_ns_ = 0;
    std::shared_ptr<ByteBuffer> bytes_;
    bool key_ = false;
};

class IDecodedFrame {
public:
    virtual ~IDecodedFrame() = default;
};

// How the planes of a decoded picture are laid out (the code is passed on as is).
enum class PlanarFormat : uint32_t {
    kSemiPlanar420 = 0,  // luma, then half-height plane of interleaved U/V pairs
    kPacked = 2,         // one packed plane
    kPlanar420 = 3,      // luma, then U and V at half width and half height
};

// One decoded picture of up to three planes. Width, height and layout are
// announced once by the decoder (videoDecoderOnStarted), not per frame. A
// concrete picture keeps the decoder's buffer alive while anyone holds it.
class IDecodedVideoFramePlanar : public IDecodedFrame {
public:
    IDecodedVideoFramePlanar(uint64_t timestamp, int64_t receive_time_ns)
        : timestamp_(timestamp), receive_time_ns_(receive_time_ns) {}

    // Null for a plane the layout does not have.
    virtual const uint8_t* plane0() const = 0;
    virtual const uint8_t* plane1() const = 0;
    virtual const uint8_t* plane2() const = 0;
    // Bytes per row.
    virtual int32_t stride0() const = 0;
    virtual int32_t stride1() const = 0;
    virtual int32_t stride2() const = 0;

    uint64_t timestamp() const { return timestamp_; }
    int64_t receiveTime() const { return receive_time_ns_; }

private:
    uint64_t timestamp_ = 0;
    int64_t receive_time_ns_ = 0;
};

// One block of decoded PCM: interleaved signed 16-bit stereo at 48,000 Hz,
// 4 bytes per sample frame.
class CDecodedAudioFrame : public IDecodedFrame {
public:
    CDecodedAudioFrame(uint64_t timestamp, int64_t receive_time_ns,
                       std::shared_ptr<ByteBuffer> samples)
        : timestamp_(timestamp), receive_time_ns_(receive_time_ns), samples_(std::move(samples)) {}

    const uint8_t* data() const { return samples_ ? samples_->data() : nullptr; }
    uint64_t size() const { return samples_ ? samples_->size() : 0; }
    uint64_t timestamp() const { return timestamp_; }
    int64_t receiveTime() const { return receive_time_ns_; }

private:
    uint64_t timestamp_ = 0;
    int64_t receive_time_ns_ = 0;
    std::shared_ptr<ByteBuffer> samples_;
};
