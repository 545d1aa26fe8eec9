/*
 * Test doubles for the media-receiver tests over loopback. RecordingObserver stores every receiver
 * callback under a single mutex and wakes a condition variable, and tests read its fields through
 * Locked or wait through WaitFor. FakeCamera is a non-blocking UDP socket on an ephemeral loopback
 * port that replies to the address of the last datagram it received, so a test must Receive before
 * its first Send.
 */
#pragma once
// A recording media-receiver observer and a bare UDP "camera" socket for the
// receiver tests over loopback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "webcam/transport/media_receiver.h"

namespace mvtp_test {

// A delivered frame with the session id it came with; bytes() copies the payload out so tests can
// compare it to what the camera sent.
struct ReceivedFrame {
    std::shared_ptr<IEncodedFrame> frame;
    uint32_t session_id = 0;
    uint64_t timestamp() const { return static_cast<const CEncodedFrame&>(*frame).timestamp(); }
    std::vector<uint8_t> bytes() const {
        return std::vector<uint8_t>(frame->data(), frame->data() + frame->size());
    }
};

class RecordingObserver : public IMediaReceiverObserver {
public:
    struct Connect {
        uint32_t format, frame_rate_num, frame_rate_den, sample_rate, sample_rate_den;
        uint8_t channels;
    };

    void OnConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                   uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connects.push_back(
            {format, frame_rate_num, frame_rate_den, sample_rate, sample_rate_den, channels});
        // `events` records only connects and errors, in the order they arrived; frames are kept in
        // `video` and `audio` instead.
        events.push_back("connect");
        cv_.notify_all();
    }
    void OnVideoPacket(const std::shared_ptr<IEncodedFrame>& frame, uint32_t session) override {
        std::lock_guard<std::mutex> lock(mutex_);
        video.push_back({frame, session});
        cv_.notify_all();
    }
    void OnAudioPacket(const std::shared_ptr<IEncodedFrame>& frame, uint32_t session) override {
        std::lock_guard<std::mutex> lock(mutex_);
        audio.push_back({frame, session});
        cv_.notify_all();
    }
    void OnDidFailWithError(const std::string& error, int32_t code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors.emplace_back(error, code);
        events.push_back("error");
        cv_.notify_all();
    }
    void OnStatistics(const MediaReceiverStatistics& s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        statistics.push_back(s);
        cv_.notify_all();
    }

    // Waits until `ready()` holds (checked under the observer's lock).
    template <typename Ready>
    bool WaitFor(Ready ready, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, ready);
    }
    template <typename Read>
    auto Locked(Read read) {
        std::lock_guard<std::mutex> lock(mutex_);
        return read();
    }

    // Written under mutex_ from receiver threads; while the receiver runs, read them only through
    // Locked or WaitFor.
    std::vector<Connect> connects;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, int32_t>> errors;
    std::vector<ReceivedFrame> video;
    std::vector<ReceivedFrame> audio;
    std::vector<MediaReceiverStatistics> statistics;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The camera end: bound to 127.0.0.1, answering whoever wrote last.
class FakeCamera {
public:
    FakeCamera() {
        namespace net = platform::net;
        int err = 0;
        net::SocketAddress local;
        net::AddressFromText(net::kAfInet, "127.0.0.1", 0, &local);
        fd_ = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
        net::Bind(fd_, local, &err);
        net::SetNonBlocking(fd_, &err);
        // Reads back the bound address to learn the port the system picked, which is what the
        // receiver is pointed at.
        net::LocalAddress(fd_, &local, &err);
        port_ = net::AddressPort(local);
    }
    ~FakeCamera() { platform::net::CloseSocket(fd_); }

    uint16_t port() const { return port_; }

    std::optional<std::vector<uint8_t>> Receive(int timeout_ms) {
        namespace net = platform::net;
        int err = 0;
        if (net::WaitReadable(fd_, timeout_ms, &err) <= 0)
            return std::nullopt;
        std::vector<uint8_t> buffer(2048);
        // RecvFrom overwrites peer_ with the sender's address, so Send always answers whoever
        // wrote last.
        const int64_t n = net::RecvFrom(fd_, buffer.data(), buffer.size(), &peer_, &err);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

    void Send(const std::vector<uint8_t>& bytes) {
        int err = 0;
        // Sends to peer_, which holds nothing meaningful until a Receive has succeeded.
        platform::net::SendTo(fd_, bytes.data(), bytes.size(), peer_, &err);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    platform::net::SocketAddress peer_;
};

}  // namespace mvtp_test
