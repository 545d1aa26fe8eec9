#pragma once
// The simulated camera's MVTP side: answers the receiver's connect request,
// opens one media session per stream (repeating the session start until the
// receiver acknowledges it), sends the frames of a source cut into numbered
// records at the source's frame rate, resends what a Resend asks for,
// acknowledges the receiver's requests, marks key frames with its own
// Statistics records, and can lose, duplicate and reorder its datagrams.
//
// One thread of its own does all of it; the accessors are safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tools/camera-sim/mvtp/encoded_source.h"
#include "tools/camera-sim/mvtp/frame_source.h"
#include "tools/camera-sim/mvtp/impairment.h"
#include "webcam/base/thread_annotations.h"
#include "webcam/transport/mvtp_wire.h"

namespace camera_sim {

// The field widths a connect reply announces, as the receiver reads them.
using MvtpWidths = mvtp::FieldWidths;

struct MvtpSenderOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks one (see CMvtpSender::port)

    // Connect reply. A value left unset leaves its flag bit clear, and the
    // receiver keeps its default (widths 8/4/4/4, "H264", 30000/1001 fps,
    // 48000/1 Hz, 2 channels, mode 0, no statistics).
    std::optional<MvtpWidths> widths;
    std::optional<std::string> video_format;  // four characters
    std::optional<uint32_t> frame_rate_num;
    std::optional<uint32_t> frame_rate_den;
    std::optional<uint32_t> sample_rate;
    std::optional<uint32_t> sample_rate_den;
    std::optional<uint32_t> audio_channels;
    std::optional<uint32_t> protocol_mode;
    std::optional<uint32_t> statistics_flag;

    // Frame source.
    enum class Source { kSynthetic, kAccessUnitFile, kEncoded };
    Source source = Source::kSynthetic;
    SyntheticOptions synthetic;  // sizes; audio frame size for both sources
    // For kAccessUnitFile: an Annex-B stream (H.265 when video_format is
    // "H265", else H.264) or length-prefixed records; see AccessUnitFileSource.
    std::string access_unit_file;
    // For kAccessUnitFile: audio from an ADTS file instead of synthetic bytes.
    std::string adts_file;
    // For kEncoded: a moving test picture and a tone, encoded as the camera
    // would (the codec follows video_format).
    EncodedSourceOptions encoded;
    uint64_t max_video_frames = 0;  // 0: until stopped; audio stops with video
    uint32_t audio_samples_per_frame = 1024;
    double speed = 1.0;                // pacing relative to real time
    size_t max_datagram_bytes = 1400;  // one record per datagram

    // Link impairment, outgoing datagrams and (when impair_incoming) the
    // receiver's datagrams as they arrive.
    double loss_rate = 0;
    double duplicate_rate = 0;
    double reorder_rate = 0;
    bool impair_incoming = true;
    uint32_t seed = 1;

    // The camera's own clock in 960 kHz ticks (the one its clock-sync answers
    // read). When set, frames are paced by it and stamped with it (video in
    // 1/frame_rate_num s, audio in samples), so a drifting camera drifts in
    // its media too; unset, frames follow the host clock and are numbered
    // from 0.
    std::function<int64_t()> camera_ticks_now;
    uint32_t video_session_id = 0x5601;
    uint32_t audio_session_id = 0xA501;
};

struct MvtpSenderStats {
    bool connected = false;         // the receiver acknowledged the connect reply
    uint32_t connect_requests = 0;  // 70-byte requests received
    uint64_t video_frames_sent = 0;
    uint64_t audio_frames_sent = 0;
    uint64_t datagrams_sent = 0;  // handed to the link, before impairment
    uint64_t packets_resent = 0;
    uint64_t resend_requests = 0;    // distinct Resend identifiers acted on
    uint64_t confirms_received = 0;  // receiver Confirm records
    uint64_t request_acks_received = 0;
    uint64_t statistics_received = 0;  // receiver Statistics records
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    // The receiver's last Statistics record: received, lost, recovered,
    // requested packets, audio and video payload bytes.
    uint64_t receiver_counters[6] = {};
};

class CMvtpSender {
public:
    // Binds the socket and starts the thread. Throws std::runtime_error when
    // the socket cannot be bound or the frame source cannot be read.
    explicit CMvtpSender(MvtpSenderOptions options);
    ~CMvtpSender();

    CMvtpSender(const CMvtpSender&) = delete;
    CMvtpSender& operator=(const CMvtpSender&) = delete;

    uint16_t port() const { return port_; }
    MvtpSenderStats stats() const;
    // For the encoded source: the picture size and bit rate of the next
    // connection (a receiver connects anew for every web session). A change
    // restarts the encoder there; the same format keeps it. Any thread.
    void SetEncodedFormat(int width, int height, uint32_t bitrate_kbps);

    // True once max_video_frames frames have been sent.
    bool finished() const { return finished_.load(); }

private:
    class Engine;

    std::unique_ptr<Engine> engine_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace camera_sim
