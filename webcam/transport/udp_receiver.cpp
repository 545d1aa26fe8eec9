/*
 * Runs a camera receive session on two threads. The receive thread sends connect requests on a
 * socket bound to a system-chosen local port and connected to the camera. Once the protocol
 * reports a connection, it receives datagrams in bursts, lets the protocol parse them and build
 * its output each cycle, and publishes finished frames and counter snapshots under output_mutex_.
 * The notifier thread wakes on published frames or when statistics fall due, swaps the frame lists
 * out under the lock and calls the observer without it. The destructor stops the receive thread
 * before waking the notifier.
 */
#include "webcam/transport/udp_receiver.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/net.h"
#include "platform/thread_name.h"
#include "webcam/base/library_log.h"

namespace net = platform::net;
using transport::kLogError;
using transport::kLogWarning;
using transport::LibraryLog;

namespace {

// Up to 50 datagrams per receive call, each in its own fixed slot of one shared buffer.
constexpr size_t kBurstDatagrams = 50;
constexpr int kCycleWaitMs = 25;
constexpr int64_t kNsPerMs = 1000000;
// While not connected the stop flag is looked at this often, even though the
// request itself goes out only every 500 ms.
constexpr int64_t kStopCheckNs = 100 * kNsPerMs;
// Sent back whenever the protocol asks for a connect acknowledgement.
constexpr uint8_t kConnectAck[2] = {mvtp::kConnectReply, 0x00};
constexpr size_t kListReserve = 256;

// Process-wide: each receive thread takes the next number when it starts.
uint32_t NextConnectionNumber() {
    static std::mutex mutex;
    // Numbers start at 1 and grow by one per call, shared by every receiver.
    static uint32_t next = 1;
    std::lock_guard<std::mutex> lock(mutex);
    return next++;
}

}  // namespace

// Uses a steady clock, so retry, wait and statistics arithmetic is unaffected by wall-clock
// changes.
int64_t CUDPReceiver::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CUDPReceiver::CUDPReceiver(IMediaReceiverObserver* observer, const std::string& local_address,
                           const std::string& camera_address, uint16_t mvtp_port,
                           const std::string& log_prefix, const Parameters& parameters,
                           const Timing& timing)
    : IMediaReceiver(observer, log_prefix, "UDPReceiver"),
      socket_(local_address, 0),
      protocol_(logName(), parameters),
      timing_(timing),
      created_ns_(Now()),
      receive_buffers_(kBurstDatagrams * mvtp::kMaxIncomingDatagram),
      receive_slots_(kBurstDatagrams),
      outgoing_(mvtp::kMaxOutgoingDatagram) {
    // The order matters: the descriptor must exist before binding, and the bind to port 0 fills
    // local_port_ before the connect to the camera. Any failure throws with the socket's error
    // text before any thread exists.
    if (!socket_.createDescriptor()) {
        throw std::runtime_error("CUDPReceiver::createDescriptor failed " +
                                 socket_.lastErrorText());
    }
    if (!socket_.bindSocket(local_address, &local_port_)) {
        throw std::runtime_error("CUDPReceiver::bindSocket failed " + socket_.lastErrorText());
    }
    if (!socket_.connect(camera_address, mvtp_port, std::string())) {
        throw std::runtime_error("CUDPReceiver::connect socket failed " + socket_.lastErrorText());
    }
    if (!socket_.setNonBlockMode()) {
        throw std::runtime_error("CUDPReceiver::setNonBlockMode failed " + socket_.lastErrorText());
    }
    // Slot i starts i times the maximum datagram size into receive_buffers_, which is sized for
    // exactly 50 slots.
    for (size_t i = 0; i < kBurstDatagrams; ++i) {
        receive_slots_[i] = receive_buffers_.data() + i * mvtp::kMaxIncomingDatagram;
    }
    batch_ = std::make_unique<net::DatagramBatch>(receive_slots_.data(), mvtp::kMaxIncomingDatagram,
                                                  kBurstDatagrams);
    {
        transport::MutexLock lock(output_mutex_);
        video_list_.reserve(kListReserve);
        audio_list_.reserve(kListReserve);
    }
    // Threads start only after every member they use is set up.
    receive_thread_ = std::thread([this] { ReceiveThread(); });
    notifier_thread_ = std::thread([this] { NotifierThread(); });
}

CUDPReceiver::~CUDPReceiver() {
    // The receive thread is joined before the notifier is woken, so no Publish can follow the
    // notifier's exit.
    stop_.store(true);
    if (receive_thread_.joinable())
        receive_thread_.join();
    {
        // Taking the lock orders the flag before the notifier's next look at
        // it, so the wake-up below cannot fall between its check and its wait.
        transport::MutexLock lock(output_mutex_);
    }
    output_ready_.notify_all();
    if (notifier_thread_.joinable())
        notifier_thread_.join();
}

// Copies taken under the lock, which the receive thread refreshes once per cycle.
mvtp::FrameCounters CUDPReceiver::frameCounters() const {
    transport::MutexLock lock(output_mutex_);
    return frame_snapshot_;
}

mvtp::TransportCounters CUDPReceiver::transportCounters() const {
    transport::MutexLock lock(output_mutex_);
    return transport_snapshot_;
}

void CUDPReceiver::ReceiveThread() {
    platform::SetCurrentThreadName("UDPReceiverThread");
    const uint32_t connection_number = NextConnectionNumber();
    // Built once and resent unchanged on every retry.
    const auto request = protocol_.BuildConnectRequest(connection_number);
    const int fd = socket_.descriptor();
    const char* name = logName().c_str();
    const int64_t connect_retry_ns = timing_.connect_retry_ms * kNsPerMs;
    bool requested = false;
    bool refusal_logged = false;
    int64_t last_request_ns = 0;

    // Once connected, the thread waits inside the receive call itself, with
    // the cycle's 25 ms as the socket's receive timeout: one system call per
    // wake-up instead of a poll and a receive, which is most of the cost of a
    // datagram. Should the socket refuse, the poll-based wait stays.
    int setup_err = 0;
    const bool wait_in_receive = net::SetBlockingWithReceiveTimeout(fd, kCycleWaitMs, &setup_err);

    while (!stop_.load()) {
        int err = 0;
        if (!protocol_.connected()) {
            const int64_t now = Now();
            // The first request goes out at once. Later ones go out only once connect_retry_ms has
            // passed since the previous attempt, whether or not that send succeeded.
            if (!requested || now - last_request_ns >= connect_retry_ns) {
                if (net::Send(fd, request.data(), request.size(), &err, true) < 0) {
                    // A camera whose port is not open yet answers with an ICMP
                    // refusal, which this system reports on the next send;
                    // keep asking instead of giving up on the session.
                    if (err != net::kErrConnectionRefused) {
                        // Any send error other than a refusal ends the thread.
                        LibraryLog(kLogError, "%s:: fd: %d Non Connected send() error: %s", name,
                                   fd, net::ErrorText(err).c_str());
                        break;
                    }
                    if (!refusal_logged) {
                        LibraryLog(kLogWarning, "%s:: fd: %d Non Connected send() error: %s", name,
                                   fd, net::ErrorText(err).c_str());
                        refusal_logged = true;
                    }
                }
                requested = true;
                last_request_ns = now;
            }
            // The wait is bounded by the next retry time and by kStopCheckNs. With a 500 ms retry
            // and a request sent 30 ms ago, until_next is 470 ms and the wait is 100 ms; an
            // overdue retry waits 0 ms.
            const int64_t until_next = last_request_ns + connect_retry_ns - Now();
            const int64_t wait_ns = std::clamp<int64_t>(until_next, 0, kStopCheckNs);
            const int ready = net::WaitReadable(fd, static_cast<int>(wait_ns / 1000000), &err);
            if (ready < 0) {
                LibraryLog(kLogError, "%s:: fd: %d Non Connected select() error: %s", name, fd,
                           net::ErrorText(err).c_str());
                break;
            }
            if (ready == 0)
                continue;
            // While not connected, a failed receive is ignored and the next cycle carries on.
            ReceiveBurst(false, &err);
        } else if (wait_in_receive) {
            // The blocking receive with its 25 ms timeout is the wait itself. It fails, ending the
            // thread, only when the descriptor is no longer a socket.
            if (!ReceiveBurst(true, &err)) {
                LibraryLog(kLogError, "%s:: fd: %d recv select() error: %s", name, fd,
                           net::ErrorText(err).c_str());
                break;
            }
        } else {
            const int ready = net::WaitReadable(fd, kCycleWaitMs, &err);
            if (ready < 0) {
                LibraryLog(kLogError, "%s:: fd: %d recv select() error: %s", name, fd,
                           net::ErrorText(err).c_str());
                break;
            }
            if (ready > 0)
                ReceiveBurst(false, &err);
        }

        // Reached after a receive, or after any connected cycle (an empty unconnected wait skips
        // it). The protocol runs its output and may build one datagram, and a failed send of it is
        // only logged.
        const int64_t now = Now();
        protocol_.RunOutput(now);
        const size_t length = protocol_.BuildDatagram(now, outgoing_.data());
        if (length != 0 && net::Send(fd, outgoing_.data(), length, &err, true) < 0) {
            LibraryLog(kLogError, "%s:: fd: %d Ping send() error: %s", name, fd,
                       net::ErrorText(err).c_str());
        }
        protocol_.Housekeeping(now);
        Publish();
    }
    // On exit, whether by stop or by error, the receiver is marked disconnected, the socket is
    // closed and the bitrate meter is paused.
    connected_.store(false);
    socket_.close();
    meter_.Pause(Now());
}

bool CUDPReceiver::ReceiveBurst(bool wait, int* err) {
    const int received = batch_->Receive(socket_.descriptor(), wait, err);
    if (received < 0) {
        // A pending ICMP report or the like ends the burst, not the receiver;
        // only a descriptor that is no socket any more does.
        return *err != net::kErrBadDescriptor && *err != net::kErrNotSocket;
    }
    for (int i = 0; i < received; ++i) {
        const size_t size = batch_->size(static_cast<size_t>(i));
        // Datagrams under 2 bytes are dropped unparsed.
        if (size < 2)
            continue;
        mvtp::ReceiverProtocol::Events events;
        // Each datagram gets its own arrival time, and its events are handled before the next one
        // is parsed.
        protocol_.ParseDatagram(receive_slots_[i], size, Now(), &events);
        HandleEvents(events);
    }
    return true;
}

void CUDPReceiver::HandleEvents(const mvtp::ReceiverProtocol::Events& events) {
    if (events.wrong_format && observer() != nullptr) {
        observer()->OnDidFailWithError("Wrong video format received from source", -100);
    }
    // onConnect is called before connected_ is set and before the meter starts.
    if (events.connected) {
        const mvtp::ConnectInfo& info = protocol_.connectInfo();
        onConnect(info.format, info.frame_rate_num, info.frame_rate_den, info.sample_rate,
                  info.sample_rate_den, info.channels);
        connected_.store(true);
        meter_.Start(Now());
    }
    if (events.send_connect_ack) {
        int err = 0;
        // The acknowledgement goes out at once, apart from the per-cycle datagram; a failed send
        // is only logged.
        if (net::Send(socket_.descriptor(), kConnectAck, sizeof(kConnectAck), &err, true) < 0) {
            LibraryLog(kLogError, "%s:: fd: %d Connected send() error: %d - %s", logName().c_str(),
                       socket_.descriptor(), err, net::ErrorText(err).c_str());
        }
    }
}

void CUDPReceiver::Publish() {
    // Checked before locking, so a cycle without frames only refreshes the counter snapshots under
    // the lock.
    const bool frames = protocol_.hasFinishedFrames();
    {
        transport::MutexLock lock(output_mutex_);
        if (frames) {
            protocol_.TakeFinished(&video_list_, &audio_list_);
            frames_pending_ = true;
        }
        frame_snapshot_ = protocol_.frameCounters();
        transport_snapshot_ = protocol_.transportCounters();
    }
    // The notifier is woken only for frames; statistics run on its own timeout.
    if (frames)
        output_ready_.notify_one();
}

void CUDPReceiver::NotifierThread() {
    platform::SetCurrentThreadName("UDPRecieverObserverNotifierThread");
    std::vector<mvtp::FinishedFrame> video;
    std::vector<mvtp::FinishedFrame> audio;
    video.reserve(kListReserve);
    audio.reserve(kListReserve);
    // The first report is due one period after construction, not after the thread starts.
    const int64_t statistics_period_ns = timing_.statistics_period_ms * kNsPerMs;
    int64_t next_statistics_ns = created_ns_ + statistics_period_ns;

    for (;;) {
        mvtp::FrameCounters snapshot;
        {
            transport::MutexLock lock(output_mutex_);
            // Statistics are due on their own schedule, so a stream that
            // stalls still reports (and reports a rate of zero).
            const int64_t wait_ns = std::max<int64_t>(0, next_statistics_ns - Now());
            // Waits for stop, pending frames or the statistics time. On a timeout the lists are
            // still swapped, possibly empty.
            output_ready_.wait_for(output_mutex_, std::chrono::nanoseconds(wait_ns),
                                   [this]() ORVO_NO_THREAD_SAFETY_ANALYSIS {
                                       return stop_.load() || frames_pending_;
                                   });
            // On stop the thread returns at once, without delivering frames still queued.
            if (stop_.load())
                return;
            // Swapping keeps both sides' capacity: no allocation per cycle.
            video.swap(video_list_);
            audio.swap(audio_list_);
            frames_pending_ = false;
            snapshot = frame_snapshot_;
        }
        // The observer is read once per cycle and called outside the lock. Audio goes before
        // video, and the meter counts bytes even without an observer.
        IMediaReceiverObserver* const target = observer();
        for (mvtp::FinishedFrame& entry : audio) {
            // The size is taken before the buffer moves into the frame; a missing buffer counts as
            // 0 bytes.
            const uint64_t size = entry.buffer ? entry.buffer->size() : 0;
            const std::shared_ptr<IEncodedFrame> frame =
                std::make_shared<CEncodedFrame>(entry.timestamp, std::move(entry.buffer), true);
            if (target != nullptr)
                target->OnAudioPacket(frame, entry.session_id);
            meter_.Add(size);
        }
        for (mvtp::FinishedFrame& entry : video) {
            const uint64_t size = entry.buffer ? entry.buffer->size() : 0;
            const std::shared_ptr<IEncodedFrame> frame = std::make_shared<CEncodedFrame>(
                entry.timestamp, std::move(entry.buffer), entry.key);
            if (target != nullptr)
                target->OnVideoPacket(frame, entry.session_id);
            meter_.Add(size);
        }
        // Clearing keeps the capacity for the next swap.
        audio.clear();
        video.clear();

        const int64_t now = Now();
        if (now >= next_statistics_ns) {
            MediaReceiverStatistics statistics;
            statistics.audio_frames_lost = snapshot.audio_lost;
            statistics.video_frames_lost = snapshot.video_lost;
            statistics.audio_frames_recovered = snapshot.audio_recovered;
            statistics.video_frames_recovered = snapshot.video_recovered;
            statistics.incoming_bitrate_kbps = meter_.TakePeriodRateKbps(now);
            // The schedule then advances by whole periods past now. With a 1000 ms period, a
            // report due at 5000 and now 7300, 2300/1000+1 gives 3 periods, so the next report is
            // due at 8000.
            if (target != nullptr)
                target->OnStatistics(statistics);
            // Not now + period: a late wake-up must not push every later report back.
            next_statistics_ns +=
                statistics_period_ns * ((now - next_statistics_ns) / statistics_period_ns + 1);
        }
    }
}
