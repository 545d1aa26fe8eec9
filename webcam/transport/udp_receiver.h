#pragma once
// Receives one camera's video and audio over MVTP: a connected UDP socket to
// the camera's MVTP port, a receive thread that runs the protocol
// (mvtp::ReceiverProtocol) and a notifier thread that hands finished frames
// to the observer in order.
//
// Threads and what they own:
//   creator:          construction, destruction
//   receive thread:   socket_, protocol_ (all protocol state); calls OnConnect
//                     and OnDidFailWithError
//   notifier thread:  calls OnVideoPacket, OnAudioPacket, OnStatistics
// Shared: the notification lists and counter snapshots (output_mutex_), the
// bitrate meter (its own mutex), the stop and connected flags (atomics).
// Lock order: output_mutex_ and the meter's mutex are both terminal and never
// held together; no lock is held while the observer is called.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "webcam/base/thread_annotations.h"
#include "webcam/transport/bitrate_meter.h"
#include "webcam/transport/media_receiver.h"
#include "webcam/transport/mvtp_protocol.h"
#include "webcam/transport/socket.h"

// The receiver's own pacing; tests shorten it instead of waiting seconds.
struct UDPReceiverTiming {
    // A connect request is repeated this often until the camera answers.
    int64_t connect_retry_ms = 500;
    // OnStatistics comes this often, whether or not frames arrive.
    int64_t statistics_period_ms = 3000;
};

class CUDPReceiver : public IMediaReceiver {
public:
    using FrameInfo = mvtp::FrameInfo;
    using Parameters = mvtp::ReceiverParameters;
    using Timing = UDPReceiverTiming;

    // Binds to `local_address` (the system picks the port), connects to the
    // camera and starts both threads. Throws std::runtime_error naming the
    // step that failed ("CUDPReceiver::bindSocket failed <system text>").
    CUDPReceiver(IMediaReceiverObserver* observer, const std::string& local_address,
                 const std::string& camera_address, uint16_t mvtp_port,
                 const std::string& log_prefix = "MVTP",
                 const Parameters& parameters = mvtp::kDefaultReceiverParameters,
                 const Timing& timing = Timing());
    // Stops and joins both threads; no observer call follows its return.
    ~CUDPReceiver() override;

    CUDPReceiver(const CUDPReceiver&) = delete;
    CUDPReceiver& operator=(const CUDPReceiver&) = delete;

    bool isConnected() const { return connected_.load(); }
    uint16_t localPort() const { return local_port_; }

    // Snapshots taken by the receive thread at the end of each cycle.
    mvtp::FrameCounters frameCounters() const;
    mvtp::TransportCounters transportCounters() const;

private:
    static int64_t Now();
    void ReceiveThread();
    void NotifierThread();
    // Receives up to 50 datagrams (waiting up to 25 ms for the first when
    // `wait`) and parses them. False on an error that ends the thread.
    bool ReceiveBurst(bool wait, int* err);
    void HandleEvents(const mvtp::ReceiverProtocol::Events& events);
    // Hands the cycle's finished frames and a fresh copy of the counters to
    // the notifier thread, waking it only when there are frames.
    void Publish();

    UDPSocket socket_;  // receive thread after construction
    uint16_t local_port_ = 0;
    mvtp::ReceiverProtocol protocol_;  // receive thread
    mvtp::BitrateMeter meter_;
    const Timing timing_;
    const int64_t created_ns_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};

    // Receive thread only: the burst buffers and the outgoing datagram.
    std::vector<uint8_t> receive_buffers_;
    std::vector<uint8_t*> receive_slots_;
    std::unique_ptr<platform::net::DatagramBatch> batch_;
    std::vector<uint8_t> outgoing_;

    mutable transport::Mutex output_mutex_;
    std::condition_variable_any output_ready_;
    std::vector<mvtp::FinishedFrame> video_list_ ORVO_GUARDED_BY(output_mutex_);
    std::vector<mvtp::FinishedFrame> audio_list_ ORVO_GUARDED_BY(output_mutex_);
    bool frames_pending_ ORVO_GUARDED_BY(output_mutex_) = false;
    mvtp::FrameCounters frame_snapshot_ ORVO_GUARDED_BY(output_mutex_);
    mvtp::TransportCounters transport_snapshot_ ORVO_GUARDED_BY(output_mutex_);

    std::thread receive_thread_;
    std::thread notifier_thread_;
};
