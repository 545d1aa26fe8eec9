#pragma once
// The probe's media side, set up as a stream session sets up its own when
// the web session starts: the MVTP receiver on the reported port, and the
// clock-sync input feeding the session's sample filter and model. Each
// receiver or clock event becomes one line through the printer, from the
// thread that reports it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tools/probe/decode_probe.h"
#include "tools/probe/event_printer.h"
#include "webcam/base/host_clock.h"
#include "webcam/transport/clock/sync_sample_filter.h"
#include "webcam/transport/clock/synchro_packets_manager.h"
#include "webcam/transport/media_receiver.h"

class CUDPReceiver;

namespace probe {

// Owns one CUDPReceiver for as long as it lives.
class ReceiverProbe final : public IMediaReceiverObserver {
public:
    // Throws std::runtime_error when the receiver cannot be set up.
    ReceiverProbe(EventPrinter& printer, const std::string& local_address,
                  const std::string& camera_address, uint16_t mvtp_port,
                  const DecodeSettings& decode = {});
    // Ends the decoders' and then the receiver's threads: no line follows.
    ~ReceiverProbe();

    ReceiverProbe(const ReceiverProbe&) = delete;
    ReceiverProbe& operator=(const ReceiverProbe&) = delete;

    void OnConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                   uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels) override;
    void OnVideoPacket(const std::shared_ptr<IEncodedFrame>& frame, uint32_t session_id) override;
    void OnAudioPacket(const std::shared_ptr<IEncodedFrame>& frame, uint32_t session_id) override;
    void OnDidFailWithError(const std::string& error, int32_t code) override;
    void OnStatistics(const MediaReceiverStatistics& statistics) override;

    // "H264" from the code the receiver reports (read little-endian).
    static std::string FormatName(uint32_t format);

private:
    void PrintFrame(const char* event, const IEncodedFrame& frame, uint32_t session_id);

    EventPrinter& printer_;
    // Fed from the receiver's thread, so it outlives the receiver.
    std::unique_ptr<DecodeProbe> decode_;
    // Last: it calls back into this object until it is gone.
    std::unique_ptr<CUDPReceiver> receiver_;
};

// The clock sync of one camera: the manager lives as long as this object,
// the input only while a web session runs.
class SyncProbe final : public SynchroPacketsManagerObserver {
public:
    // Inputs as the stream session numbers and limits them.
    static constexpr uint16_t kInputId = 0;
    static constexpr uint32_t kMaxRoundTripMs = 12;

    explicit SyncProbe(EventPrinter& printer);
    ~SyncProbe();

    SyncProbe(const SyncProbe&) = delete;
    SyncProbe& operator=(const SyncProbe&) = delete;

    void StartInput(const std::string& local_address, const std::string& camera_address,
                    uint16_t sync_port, uint32_t sync_session_id, const std::string& log_name);
    // Removes the input; the next session's camera time starts afresh.
    void StopInput();

    int64_t hostBaseNs() const { return host_base_ns_; }

    void onSynchroInputError(uint16_t input_id, int error) override;
    void onSynchroInputDisconnected(uint16_t input_id) override;
    void onSynchroPacketReady(uint16_t input_id, uint64_t camera_time, int64_t request_host_ns,
                              int64_t response_host_ns) override;

private:
    EventPrinter& printer_;
    HostClock clock_;
    const int64_t host_base_ns_;
    // Held while the filter runs and its lines are printed, so the lines of
    // one sample stay together whichever thread delivers the next.
    std::mutex mutex_;
    transport::CSyncSampleFilter filter_;
    bool input_added_ = false;  // owner's thread
    // Last: its threads call back into this object until it is gone.
    std::unique_ptr<CSynchroPacketsManager> manager_;
};

}  // namespace probe
