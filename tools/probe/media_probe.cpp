/*
 * Turns MVTP receiver callbacks and clock-sync callbacks into printed events. ReceiverProbe owns
 * the receiver and an optional DecodeProbe: each connect report prints the stream parameters and
 * restarts the decoders, and each video or audio packet is printed with its CRC-32 before it is
 * passed on to be decoded. SyncProbe owns a sync packet manager whose single input is added and
 * removed per web session; each sample runs through the sample filter under mutex_, and the fitted
 * model and the filter's statistics are printed.
 */
#include "tools/probe/media_probe.h"

#include <zlib.h>

#include <QString>

#include <cstdio>

#include "webcam/base/media_frames.h"
#include "webcam/transport/udp_receiver.h"

namespace probe {
namespace {

QString Crc32Hex(const IData& data) {
    // An empty frame gets the initial CRC without its data pointer being read, which prints as
    // 00000000.
    const uLong crc = data.size() == 0 ? crc32_z(0L, Z_NULL, 0)
                                       : crc32_z(0L, data.data(), static_cast<size_t>(data.size()));
    char text[9];
    // uLong can be wider than 32 bits, so the value is masked and printed as exactly eight
    // lowercase hex digits.
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc & 0xFFFFFFFFUL));
    return QString::fromLatin1(text);
}

}  // namespace

// decode_ is initialised before receiver_, so the decoders exist before the receiver can call
// back; with decoding disabled decode_ stays null and packets are only printed.
ReceiverProbe::ReceiverProbe(EventPrinter& printer, const std::string& local_address,
                             const std::string& camera_address, uint16_t mvtp_port,
                             const DecodeSettings& decode)
    : printer_(printer),
      decode_(decode.enabled ? std::make_unique<DecodeProbe>(printer, decode) : nullptr),
      receiver_(std::make_unique<CUDPReceiver>(this, local_address, camera_address, mvtp_port,
                                               "MVTP", mvtp::kDefaultReceiverParameters)) {}

ReceiverProbe::~ReceiverProbe() {
    // The decoders go first, as a session's do; what the receiver still
    // delivers meanwhile is dropped.
    if (decode_)
        decode_->Stop();
    receiver_.reset();
}

std::string ReceiverProbe::FormatName(uint32_t format) {
    std::string name;
    // The lowest byte becomes the first character: 0x34363248 reads as H, 2, 6, 4, giving "H264";
    // any byte outside printable ASCII shows as '?'.
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((format >> shift) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

void ReceiverProbe::OnConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                              uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels) {
    printer_.Print("mvtp_connect", {{"format", QString::fromStdString(FormatName(format))},
                                    {"fps_num", uint64_t{frame_rate_num}},
                                    {"fps_den", uint64_t{frame_rate_den}},
                                    {"sample_rate", uint64_t{sample_rate}},
                                    {"sample_rate_den", uint64_t{sample_rate_den}},
                                    {"channels", uint64_t{channels}}});
    // This name is what DecodeProbe::Start compares against "H264" and "H265" to pick a video
    // decoder.
    if (decode_)
        decode_->Start(FormatName(format), frame_rate_num, frame_rate_den);
}

void ReceiverProbe::PrintFrame(const char* event, const IEncodedFrame& frame, uint32_t session_id) {
    // The receiver hands out CEncodedFrame; another kind has no timestamp to show.
    const auto* encoded = dynamic_cast<const CEncodedFrame*>(&frame);
    // A frame of another kind prints ts 0, while size, key flag and CRC come from the frame
    // interface for any kind.
    printer_.Print(event, {{"session", uint64_t{session_id}},
                           {"ts", uint64_t{encoded ? encoded->timestamp() : 0}},
                           {"size", uint64_t{frame.size()}},
                           {"key", frame.IsKeyFrame()},
                           {"crc32", Crc32Hex(frame)}});
}

void ReceiverProbe::OnVideoPacket(const std::shared_ptr<IEncodedFrame>& frame,
                                  uint32_t session_id) {
    if (!frame)
        return;
    // Printed first: a decoder may rewrite the bytes in place.
    PrintFrame("video_frame", *frame, session_id);
    if (decode_)
        decode_->DecodeVideo(frame);
}

void ReceiverProbe::OnAudioPacket(const std::shared_ptr<IEncodedFrame>& frame,
                                  uint32_t session_id) {
    if (!frame)
        return;
    // Audio follows the same print-then-decode order as video.
    PrintFrame("audio_frame", *frame, session_id);
    if (decode_)
        decode_->DecodeAudio(frame);
}

void ReceiverProbe::OnDidFailWithError(const std::string& error, int32_t code) {
    printer_.Print("mvtp_error",
                   {{"text", QString::fromStdString(error)}, {"code", int64_t{code}}});
}

void ReceiverProbe::OnStatistics(const MediaReceiverStatistics& statistics) {
    printer_.Print("mvtp_stats", {{"audio_lost", statistics.audio_frames_lost},
                                  {"video_lost", statistics.video_frames_lost},
                                  {"audio_recovered", statistics.audio_frames_recovered},
                                  {"video_recovered", statistics.video_frames_recovered},
                                  {"bitrate_kbps", statistics.incoming_bitrate_kbps}});
}

SyncProbe::SyncProbe(EventPrinter& printer)
    : printer_(printer),
      host_base_ns_(clock_.now()),
      filter_(host_base_ns_, [this] { return clock_.now(); }),
      manager_(std::make_unique<CSynchroPacketsManager>(this, [this] { return clock_.now(); })) {}

SyncProbe::~SyncProbe() {
    // The manager goes first, before the filter and mutex its threads call into.
    manager_.reset();
}

void SyncProbe::StartInput(const std::string& local_address, const std::string& camera_address,
                           uint16_t sync_port, uint32_t sync_session_id,
                           const std::string& log_name) {
    // The input always uses kInputId and kMaxRoundTripMs; input_added_ tells StopInput there is an
    // input to remove.
    manager_->addInput(local_address, camera_address, 0, sync_port, sync_session_id, kInputId,
                       kMaxRoundTripMs, log_name);
    input_added_ = true;
}

void SyncProbe::StopInput() {
    // Without an added input this does nothing, so it can be called repeatedly.
    if (!input_added_)
        return;
    manager_->removeInput(kInputId);
    input_added_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The restart takes mutex_ like every other filter access, so it does not interleave with a
    // sample being processed.
    filter_.Restart();
}

void SyncProbe::onSynchroInputError(uint16_t input_id, int error) {
    printer_.Print("sync_error", {{"input", uint64_t{input_id}}, {"error", int64_t{error}}});
}

void SyncProbe::onSynchroInputDisconnected(uint16_t input_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_.OnInputDisconnected();
    printer_.Print("sync_disconnected", {{"input", uint64_t{input_id}}});
}

void SyncProbe::onSynchroPacketReady(uint16_t /*input_id*/, uint64_t camera_time,
                                     int64_t request_host_ns, int64_t response_host_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    // OnSample returns the filter's statistics text, printed as sync_stats after any model line
    // for the same sample.
    const std::string text = filter_.OnSample(camera_time, request_host_ns, response_host_ns);
    // The probe keeps no time mapping of its own; the flag only matters to one.
    filter_.TakeTimeMappingReset();
    const transport::CSyncSampleFilter::Terms terms = filter_.terms();
    // Until the filter has a fit only sync_stats is printed; after that each sample first prints
    // the model terms, sample count and reset counter.
    if (terms.has_fit) {
        const base::CLinearCorrectionModel& model = filter_.model();
        printer_.Print("sync_model", {{"n", uint64_t{model.n()}},
                                      {"x0", int64_t{terms.x0}},
                                      {"y0", int64_t{terms.y0}},
                                      {"k", terms.k},
                                      {"a", terms.a},
                                      {"sigma2", model.sigma2()},
                                      {"resets", filter_.counters().timescale_resets},
                                      {"base_ns", int64_t{host_base_ns_}}});
    }
    printer_.Print("sync_stats", {{"text", QString::fromStdString(text)}});
}

}  // namespace probe
