/*
 * Decodes the camera's H.264 or H.265 stream on an Intel adapter through a Media SDK session, on a
 * thread of its own. Decode only queues frames under mutex_. ThreadFunction moves them into a
 * private batch and feeds them one at a time to QuickSyncDecode. Until the decoder is initialised,
 * frames go through CreateDecoderContext, which reads the stream headers, checks the output
 * format, builds the SurfacePool and initialises the decoder. After that, ReadPacketData only
 * appends frames to the bitstream. Any adapter failure sets one process-wide flag, after which
 * DetectHW reports no adapters.
 */
#include "webcam/decoders/video_decoder_quicksync.h"

#include <QString>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "webcam/base/log/app_log.h"
#include "webcam/decoders/h264_length_prefix.h"
#include "webcam/decoders/quicksync_detect.h"

namespace {

constexpr int kLogInfo = 0;
constexpr int kLogError = 2;

// Room for the largest access unit plus what the decoder has not consumed
// yet; a 1080p key frame stays far below it.
constexpr size_t kBitstreamBytes = 4 * 1024 * 1024;
// The session sees pictures as they come: no frames decoded ahead.
constexpr mfxU16 kAsyncDepth = 1;
// Each picture waits at most this long in SyncOperation; a picture that is not ready by then is
// not delivered.
constexpr mfxU32 kSyncTimeoutMs = 1000;
// Pause between retries of DecodeFrameAsync while the device reports itself busy.
constexpr auto kDeviceBusyPause = std::chrono::milliseconds(2);
// Decode calls without a single picture after which the adapter is given up.
constexpr uint32_t kMaxCallsWithoutPicture = 600;

// Shared by every decoder in the process; nothing here clears it, so one failure disables
// QuickSync detection for the rest of the run.
std::atomic<bool> g_adapter_failed{false};

void Log(const QString& text, int level) {
    applog::Log(text, level);
}

// Fills %1 with the operation name; the caller's further arg calls fill %2 onward.
QString Line(const char* pattern, const char* operation) {
    return QString::fromLatin1(pattern).arg(QLatin1String(operation));
}

// A set-up step that failed, with the status the decoding thread acts on.
class QuickSyncFailure : public std::runtime_error {
public:
    QuickSyncFailure(mfxStatus status, const char* what)
        : std::runtime_error(what), status_(status) {}
    mfxStatus status() const { return status_; }

private:
    mfxStatus status_;
};

}  // namespace

// Created lazily by ReadPacketData on the first frame. buffer backs bitstream.Data, so the vector
// must never be resized after that. initialised is set only once the decoder's Init has succeeded.
struct VideoDecoderQuickSync::DecoderContext {
    std::vector<mfxU8> buffer;
    mfxBitstream bitstream{};
    mfxVideoParam params{};
    std::shared_ptr<SurfacePool> pool;
    bool initialised = false;
};

uint32_t VideoDecoderQuickSync::DetectHW() {
    return DetectHW(&quicksync::QueryAdaptersNumber);
}

// query has the shape of MFXQueryAdaptersNumber. An adapter that already failed in this process
// answers 0 without calling it at all.
uint32_t VideoDecoderQuickSync::DetectHW(AdapterCountQuery query) {
    Log(QStringLiteral("Intel QuickSync HW Adapter Detection..."), kLogInfo);
    if (AdapterFailed()) {
        Log(Line("VideoDecoderQuickSync::%1 Previous start of adapter was failed !!!", "DetectHW"),
            kLogError);
        return 0;
    }
    mfxU32 count = 0;
    const mfxStatus status = query(&count);
    // Only negative statuses are errors; a warning still returns the count.
    if (status < MFX_ERR_NONE) {
        Log(Line("VideoDecoderQuickSync::%1 MFXQueryAdaptersNumber failed %2 (%3)", "DetectHW")
                .arg(status)
                .arg(QLatin1String(quicksync::StatusText(status))),
            kLogError);
        return 0;
    }
    if (count > 0) {
        Log(Line("VideoDecoderQuickSync::%1 Intel QuickSync HW Adapter(s) Found (%2)", "DetectHW")
                .arg(count),
            kLogInfo);
    } else {
        Log(Line("VideoDecoderQuickSync::%1 Intel QuickSync HW Adapter doesn't exist", "DetectHW"),
            kLogInfo);
    }
    return count;
}

bool VideoDecoderQuickSync::AdapterFailed() {
    return g_adapter_failed.load();
}

void VideoDecoderQuickSync::MarkAdapterFailed() {
    g_adapter_failed.store(true);
}

bool VideoDecoderQuickSync::CheckDecoderOutput(const mfxFrameInfo& info,
                                               quicksync::PictureSize* size) {
    // Only NV12 matches the layout SurfacePool builds, so any other format gives the adapter up.
    if (info.FourCC != MFX_FOURCC_NV12) {
        Log(Line("QuickSync Error:%1 Invalid decoder format (%2)", "DecoderContext")
                .arg(info.FourCC),
            kLogError);
        MarkAdapterFailed();
        return false;
    }
    const quicksync::PictureSize picture = quicksync::DecodedPictureSize(info);
    if (!quicksync::IsSupportedPictureSize(picture)) {
        Log(Line("QuickSync Error:%1 Invalid decoder width (%2) or height (%3)", "DecoderContext")
                .arg(picture.width)
                .arg(picture.height),
            kLogError);
        MarkAdapterFailed();
        return false;
    }
    *size = picture;
    return true;
}

// stream_kind is reduced to 0 (H.264) or 1 (H.265). The session asks for API version 1.0 at least,
// and a failed Init throws before any thread is started. The version and platform queries only add
// log lines, and their failure is ignored.
VideoDecoderQuickSync::VideoDecoderQuickSync(uint32_t stream_kind, IVideoDecoderObserver* observer,
                                             uint32_t frame_rate_num, uint32_t frame_rate_den)
    : VideoDecoderH264(observer, frame_rate_num, frame_rate_den),
      stream_kind_(stream_kind == 0 ? 0 : 1) {
    mfxVersion version{};
    version.Major = 1;
    version.Minor = 0;
    const mfxStatus status = session_.Init(MFX_IMPL_AUTO_ANY, &version);
    if (status != MFX_ERR_NONE) {
        Log(Line("VideoDecoderQuickSync::%1 Session Initialize Failed %2 (%3)", "DecoderSession")
                .arg(status)
                .arg(QLatin1String(quicksync::StatusText(status))),
            kLogError);
        throw std::runtime_error("VideoDecoderQuickSync: Session Initialize Failed");
    }
    Log(Line("VideoDecoderQuickSync::%1 Session Initialize Success", "DecoderSession"), kLogInfo);

    mfxVersion actual{};
    if (session_.QueryVersion(&actual) == MFX_ERR_NONE) {
        Log(QStringLiteral("VideoDecoderQuickSync: mfxVersion=%1.%2")
                .arg(actual.Major)
                .arg(actual.Minor),
            kLogInfo);
    }
    mfxPlatform platform{};
    if (session_.QueryPlatform(&platform) == MFX_ERR_NONE) {
        Log(QStringLiteral(
                "VideoDecoderQuickSync: platform=%1(%2) adapterType=%3(%4) deviceId=0x%5")
                .arg(QLatin1String(quicksync::PlatformName(platform.CodeName)))
                .arg(platform.CodeName)
                .arg(QLatin1String(quicksync::AdapterTypeText(platform.MediaAdapterType)))
                .arg(platform.MediaAdapterType)
                .arg(platform.DeviceId, 0, 16),
            kLogInfo);
    }
    // The decoder must exist before the thread starts, since the thread uses decoder_ without a
    // lock.
    decoder_ = std::make_unique<MFXVideoDECODE>(session_);
    thread_ = std::thread(&VideoDecoderQuickSync::ThreadFunction, this);
}

// The thread is joined before the decoder is closed, because the thread uses it. The decoder is
// then closed and released before the session it was created on.
VideoDecoderQuickSync::~VideoDecoderQuickSync() {
    {
        transport::MutexLock lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    thread_.join();
    decoder_->Close();
    decoder_.reset();
    session_.Close();
}

void VideoDecoderQuickSync::Decode(const std::shared_ptr<IEncodedFrame>& frame) {
    LiveFrameQueue::PushResult result;
    {
        transport::MutexLock lock(mutex_);
        result = queue_.Push(frame);
        // queued_ mirrors the queue size so the decoding thread can report its backlog without
        // taking mutex_.
        queued_.store(queue_.size());
    }
    LogLiveQueueEvent("VideoDecoderQuickSync", result);
    wake_.notify_all();
}

void VideoDecoderQuickSync::ThreadFunction() {
    // A private queue with the same limits, so LiveFrameQueue's overflow and key-frame dropping
    // also apply to frames moved out of queue_ while the thread was busy.
    LiveFrameQueue batch(kMaxQueuedFrames, kMaxQueuedBytes);
    uint32_t calls_without_picture = 0;
    LiveFrameQueue::PushResult batch_event;
    for (;;) {
        {
            transport::MutexLock lock(mutex_);
            // The thread sleeps only when it has nothing left to decode; with frames still in the
            // batch it just collects new arrivals and goes on.
            if (batch.empty()) {
                lock.Wait(wake_, [this]() ORVO_NO_THREAD_SAFETY_ANALYSIS {
                    return !running_ || !queue_.empty();
                });
            }
            if (!running_) {
                return;
            }
            while (!queue_.empty()) {
                // Logged below, with the lock released.
                const LiveFrameQueue::PushResult result = batch.Push(queue_.Pop());
                if (result.event != LiveFrameQueue::Event::kNone)
                    batch_event = result;
            }
            queued_.store(0);
        }
        if (batch_event.event != LiveFrameQueue::Event::kNone) {
            LogLiveQueueEvent("VideoDecoderQuickSync", batch_event);
            batch_event = LiveFrameQueue::PushResult();
        }
        std::shared_ptr<IEncodedFrame> frame = batch.Pop();
        if (!frame)
            continue;  // the whole batch was dropped waiting for a key frame
        mfxStatus status = MFX_ERR_UNKNOWN;
        try {
            // The backlog passed on is {frames waiting in the batch, frames waiting in queue_}.
            // After an exception, status stays MFX_ERR_UNKNOWN, so the failure branch below ends
            // the thread.
            status = QuickSyncDecode(*frame, {batch.size(), queued_.load()});
        } catch (const std::exception& e) {
            // Out of memory, or an observer that threw: this decoder cannot go on.
            Log(Line("VideoDecoderQuickSync::%1 %2", "ThreadFunction")
                    .arg(QString::fromUtf8(e.what())),
                kLogError);
        }
        // The frame's reference is released before the checks below, which may end the thread.
        frame.reset();

        // Counts only while no picture has ever come: with the short-circuit, the counter stops
        // once produced_picture_ is true. The 601st call without any picture gives the adapter up.
        if (!produced_picture_ && ++calls_without_picture > kMaxCallsWithoutPicture) {
            Log(Line("VideoDecoderQuickSync::%1 No Frames from decoder %2", "ThreadFunction")
                    .arg(calls_without_picture),
                kLogError);
            MarkAdapterFailed();
            if (observer() != nullptr) {
                observer()->videoDecoderFailed();
            }
            return;
        }
        // MFX_ERR_MORE_DATA is the normal answer once a frame's bytes are used up. Any other
        // non-zero status ends the thread, marks the adapter failed and tells the observer. The
        // destructor still has to join the thread.
        if (status != MFX_ERR_NONE && status != MFX_ERR_MORE_DATA) {
            Log(Line("VideoDecoderQuickSync::%1 QuickSync ERROR sts=%2", "ThreadFunction")
                    .arg(status),
                kLogError);
            Log(Line("VideoDecoderQuickSync::%1 Adapter using failed !!!", "ThreadFunction"),
                kLogError);
            MarkAdapterFailed();
            if (observer() != nullptr) {
                observer()->videoDecoderFailed();
            }
            return;
        }
    }
}

mfxStatus VideoDecoderQuickSync::ReadPacketData(const IEncodedFrame& frame) {
    if (!context_) {
        context_ = std::make_shared<DecoderContext>();
        context_->buffer.resize(kBitstreamBytes);
        context_->bitstream.Data = context_->buffer.data();
        context_->bitstream.MaxLength = static_cast<mfxU32>(context_->buffer.size());
    }
    mfxBitstream& bitstream = context_->bitstream;
    // Whatever the decoder has not consumed yet moves to the front.
    if (bitstream.DataOffset > 0) {
        // DataLength counts only the unconsumed bytes, so after the move they start at Data and
        // new bytes go right behind them.
        std::memmove(bitstream.Data, bitstream.Data + bitstream.DataOffset, bitstream.DataLength);
        bitstream.DataOffset = 0;
    }
    const uint64_t size = frame.size();
    // Example: with 4194304 bytes of room and 1000000 unconsumed, a frame larger than 3194304
    // bytes is refused and not appended at all.
    if (size > bitstream.MaxLength - bitstream.DataLength) {
        Log(Line(
                "VideoDecoderQuickSync::%1 buffer size too small pBS->MaxLength=%2 packet->size=%3",
                "ReadPacketData")
                .arg(bitstream.MaxLength)
                .arg(size),
            kLogError);
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
    if (size > 0) {
        uint8_t* end = bitstream.Data + bitstream.DataLength;
        std::memcpy(end, frame.data(), size);
        // The hardware takes Annex-B only, like the software parser.
        if (stream_kind_ == 0) {
            // Only the newly copied bytes are rewritten, in place in the bitstream's own buffer;
            // the shared frame is left untouched.
            decoders::RewriteLengthPrefixedH264(end, size);
        }
        bitstream.DataLength += static_cast<mfxU32>(size);
    }
    // Every MVTP frame is one whole access unit: no need to wait for the next.
    bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    return MFX_ERR_NONE;
}

// Steps run in a fixed order: read the frame, DecodeHeader, Query, QueryIOSurf, check the output,
// build the pool, then Init. Each failure throws a QuickSyncFailure carrying its status.
// DecodeHeader failures do not mark the adapter; the later steps do.
void VideoDecoderQuickSync::CreateDecoderContext(const IEncodedFrame& frame) {
    const mfxStatus read = ReadPacketData(frame);
    if (read != MFX_ERR_NONE) {
        throw QuickSyncFailure(read, "ReadPacketData failed");
    }
    DecoderContext& context = *context_;
    mfxVideoParam& params = context.params;
    // Reset on every attempt, since DecodeHeader fills the parameters from the bitstream.
    params = mfxVideoParam{};
    params.mfx.CodecId = stream_kind_ == 0 ? MFX_CODEC_AVC : MFX_CODEC_HEVC;
    // Output to system memory is what lets the decoder write into SurfacePool's buffer.
    params.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    params.AsyncDepth = kAsyncDepth;

    mfxStatus status = decoder_->DecodeHeader(&context.bitstream, &params);
    if (status < MFX_ERR_NONE) {
        // Not the adapter's fault: with "more data expected" the headers
        // have not come yet and the next frame tries again.
        Log(Line("QuickSync Error:%1 DecodeHeader Failed (%2)", "DecoderContext").arg(status),
            kLogError);
        throw QuickSyncFailure(status, "DecodeHeader failed");
    }
    // Query checks the parameters and writes the corrected set back into params in place.
    status = decoder_->Query(&params, &params);
    if (status < MFX_ERR_NONE) {
        Log(Line("QuickSync Error:%1 m_p_mfxDEC->Query Failed (%2)", "DecoderContext").arg(status),
            kLogError);
        MarkAdapterFailed();
        throw QuickSyncFailure(status, "m_p_mfxDEC->Query failed");
    }
    mfxFrameAllocRequest request{};
    status = decoder_->QueryIOSurf(&params, &request);
    // Partial acceleration is accepted here and at Init; any other warning counts as a failure at
    // these two steps.
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION) {
        Log(Line("QuickSync Error:%1 QueryIOSurf Failed (%2)", "DecoderContext").arg(status),
            kLogError);
        MarkAdapterFailed();
        throw QuickSyncFailure(status, "QueryIOSurf failed");
    }
    const mfxFrameInfo& info = params.mfx.FrameInfo;
    Log(QStringLiteral("QuickSync BitDepthLuma=%1 BitDepthChroma=%2 FourCC=%3 ChromaFormat=%4 "
                       "Width=%5 Height=%6")
            .arg(info.BitDepthLuma)
            .arg(info.BitDepthChroma)
            .arg(info.FourCC)
            .arg(info.ChromaFormat)
            .arg(info.Width)
            .arg(info.Height),
        kLogInfo);
    Log(QStringLiteral("QuickSync CropX=%1 CropY=%2 CropW=%3 CropH=%4")
            .arg(info.CropX)
            .arg(info.CropY)
            .arg(info.CropW)
            .arg(info.CropH),
        kLogInfo);
    quicksync::PictureSize size;
    if (!CheckDecoderOutput(info, &size)) {
        throw QuickSyncFailure(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, "Invalid output format");
    }
    // The pool holds max(NumFrameSuggested, 4) surfaces and is built before Init.
    context.pool = SurfacePool::Create(info, request.NumFrameSuggested);
    Log(QStringLiteral("QuickSync: frame_pool_size=%1 NumFrameSuggested=%2")
            .arg(context.pool->size())
            .arg(request.NumFrameSuggested),
        kLogInfo);
    status = decoder_->Init(&params);
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION) {
        Log(Line("QuickSync Error:%1 m_p_mfxDEC->Init Failed (%2)", "DecoderContext").arg(status),
            kLogError);
        MarkAdapterFailed();
        throw QuickSyncFailure(status, "m_p_mfxDEC->Init failed");
    }
    // From here on, QuickSyncDecode takes the ReadPacketData path for every frame.
    context.initialised = true;
    Log(Line("VideoDecoderQuickSync::%1 QuickSync INIT = OK", "DecoderContext"), kLogInfo);
    if (observer() != nullptr) {
        // The announced size is the one CheckDecoderOutput derived, for example 1920 x 1080 for a
        // 1920 x 1088 frame.
        observer()->videoDecoderOnStarted(size.width, size.height, 0, PlanarFormat::kSemiPlanar420);
    }
}

mfxStatus VideoDecoderQuickSync::QuickSyncDecode(const IEncodedFrame& frame,
                                                 const std::array<uint64_t, 2>& backlog) {
    if (!context_ || !context_->initialised) {
        try {
            CreateDecoderContext(frame);
        } catch (const QuickSyncFailure& failure) {
            // The data stays in the bitstream only while headers may still
            // follow; anything else starts over with the next frame.
            if (failure.status() != MFX_ERR_MORE_DATA && context_) {
                context_->bitstream.DataLength = 0;
                context_->bitstream.DataOffset = 0;
            }
            return failure.status();
        }
    } else {
        const mfxStatus read = ReadPacketData(frame);
        if (read != MFX_ERR_NONE) {
            Log(Line("VideoDecoderQuickSync::%1 ReadPacketData Failed %2 (%3)", "QuickSyncDecode")
                    .arg(read)
                    .arg(QLatin1String(quicksync::StatusText(read))),
                kLogError);
            return read;
        }
    }

    // Frames that are not CEncodedFrame get timestamp and receive time 0.
    const auto* encoded = dynamic_cast<const CEncodedFrame*>(&frame);
    const uint64_t timestamp = encoded != nullptr ? encoded->timestamp() : 0;
    const int64_t receive_time_ns = encoded != nullptr ? encoded->receiveTime() : 0;
    DecoderContext& context = *context_;

    mfxStatus status = MFX_ERR_NONE;
    mfxFrameSurface1* work = nullptr;
    // DecodeFrameAsync is called until it answers something other than success or "more surface".
    // Each successful call may give one picture, so one frame can give several pictures or none.
    // The loop's normal end is MFX_ERR_MORE_DATA, once the bitstream is used up.
    for (;;) {
        // The work surface of the last call is used again unless the decoder locked it for
        // reference.
        if (work == nullptr || work->Data.Locked != 0) {
            work = context.pool->FindFree();
            if (work == nullptr) {
                Log(Line("VideoDecoderQuickSync::%1 No frames in pool", "QuickSyncDecode"),
                    kLogError);
                // Every surface is locked or held by a picture; ThreadFunction then gives the
                // adapter up.
                return MFX_ERR_MEMORY_ALLOC;
            }
        }
        mfxFrameSurface1* output = nullptr;
        mfxSyncPoint sync = nullptr;
        for (;;) {
            // A busy device is retried every 2 ms with no limit on the number of tries.
            status = decoder_->DecodeFrameAsync(&context.bitstream, work, &output, &sync);
            if (status != MFX_WRN_DEVICE_BUSY) {
                break;
            }
            std::this_thread::sleep_for(kDeviceBusyPause);
        }
        // A parameter change counts as success, and the loop goes on with the same pool and
        // announced size.
        if (status == MFX_WRN_VIDEO_PARAM_CHANGED) {
            status = MFX_ERR_NONE;
        }
        if (status == MFX_ERR_MORE_SURFACE) {
            // The work surface is kept as a reference: go on with another one.
            work = nullptr;
            continue;
        }
        if (status != MFX_ERR_NONE) {
            break;
        }
        // A failed or timed-out sync drops this picture without an error, and decoding goes on.
        if (sync != nullptr && output != nullptr &&
            session_.SyncOperation(sync, kSyncTimeoutMs) == MFX_ERR_NONE) {
            // The picture is the surface the decoder returned, which need not
            // be the work surface of this call.
            std::shared_ptr<mfxFrameSurface1> held = context.pool->Hold(output);
            // Hold gives null for a surface that is not from the pool, and no picture is then
            // sent.
            if (held) {
                produced_picture_ = true;
                if (observer() != nullptr) {
                    observer()->videoDecoderDidDecodeVideoFrame(
                        std::make_shared<QuickSyncDecodedVideoFramePlanar>(
                            timestamp, receive_time_ns, std::move(held)),
                        backlog);
                }
            }
        }
        // The next call takes a fresh surface, because the delivered one may now be held by a
        // picture.
        work = nullptr;
    }
    if (status == MFX_ERR_MORE_DATA) {
        return status;
    }
    // Reached for every status other than MFX_ERR_MORE_DATA that ended the loop; the caller treats
    // each of them as an adapter failure.
    Log(Line("VideoDecoderQuickSync::%1 DecodeFrameAsync Failed %2 (%3)", "QuickSyncDecode")
            .arg(status)
            .arg(QLatin1String(quicksync::StatusText(status))),
        kLogError);
    return status;
}
