// The stream session's own rules, driven through its observer entry points:
// what it asks the camera for, when it makes decoders, and that a decoder
// failure (however often reported) recreates them once at the next packet.
// The camera address leads nowhere, so the control client only retries.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/support/log_capture.h"
#include "webcam/sessions/stream_session.h"

namespace {

class NullObserver : public IStreamFrameObserver {
public:
    void OnVideoFrame(int64_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t,
                      const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {}
    void OnAudioFrame(uint32_t, uint32_t, const uint8_t*, uint64_t, int64_t) override {}
};

std::unique_ptr<QStreamSession> MakeSession(IStreamFrameObserver* observer, bool hevc,
                                            VideoResolution resolution = 1) {
    return std::make_unique<QStreamSession>(
        QStringLiteral("cam"), QStringLiteral("cam"), QHostAddress(QStringLiteral("127.0.0.1")), 1,
        QHostAddress(QStringLiteral("127.0.0.1")), resolution, observer, 0, 0, 0,
        QStringLiteral("os"), QStringLiteral("pw"), false, hevc);
}

size_t Count(const orvo_test::LogCapture& log, const std::string& text) {
    const auto lines = log.Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(text) != std::string::npos;
    }));
}

std::shared_ptr<IEncodedFrame> EmptyFrame() {
    return std::make_shared<CEncodedFrame>(0, nullptr, true);
}

TEST(StreamSession, AsksTheCameraForTheTableRow) {
    NullObserver observer;
    auto session = MakeSession(&observer, false);
    QSignalSpy change(session.get(), &QStreamSession::cameramanChangeVideoFormat);
    QSignalSpy connect(session.get(), &QStreamSession::cameramanConnect);
    QSignalSpy start(session.get(), &QStreamSession::cameramanStartMvtpSession);
    QSignalSpy stop(session.get(), &QStreamSession::cameramanStopMvtpSession);

    // 480p to 720p: a new format of 1280 x 720 at 4000 kbit/s.
    session->ChangeVideoFormat(3);
    ASSERT_EQ(change.count(), 1);
    EXPECT_EQ(change.at(0).at(0).toUInt(), 1280u);
    EXPECT_EQ(change.at(0).at(1).toUInt(), 720u);
    EXPECT_EQ(change.at(0).at(2).toInt(), 1);
    EXPECT_EQ(change.at(0).at(3).toUInt(), 4000u);
    EXPECT_EQ(change.at(0).at(4).toUInt(), 4000u);
    EXPECT_EQ(change.at(0).at(5).toUInt(), 128u);
    EXPECT_EQ(session->ResolutionText(), QStringLiteral("1280x720"));
    // An index of the same size asks for nothing.
    session->ChangeVideoFormat(7);
    EXPECT_EQ(change.count(), 1);

    session->Authorize(QStringLiteral("secret"));
    ASSERT_EQ(connect.count(), 1);
    EXPECT_EQ(connect.at(0).at(0).toString(), QStringLiteral("secret"));
    EXPECT_EQ(connect.at(0).at(1).toUInt(), 1280u);
    session->StartStreaming();
    session->StopStreaming();
    EXPECT_EQ(start.count(), 1);
    EXPECT_EQ(stop.count(), 1);

    // H.265 at 720p: 0.6 of the minimum, both ways.
    auto hevc = MakeSession(&observer, true, 3);
    QSignalSpy hevc_connect(hevc.get(), &QStreamSession::cameramanConnect);
    hevc->Authorize(QString());
    ASSERT_EQ(hevc_connect.count(), 1);
    EXPECT_EQ(hevc_connect.at(0).at(3).toInt(), 2);
    EXPECT_EQ(hevc_connect.at(0).at(4).toUInt(), 2400u);
    EXPECT_EQ(hevc_connect.at(0).at(5).toUInt(), 2400u);
    EXPECT_TRUE(hevc->IsHevc());
}

TEST(StreamSession, DecodersAreRecreatedOnceAfterFailures) {
    orvo_test::LogCapture log;
    NullObserver observer;
    auto session = MakeSession(&observer, false);
    session->OnConnect(QStreamSession::kFormatH264, 30000, 1001, 48000, 1, 2);
    EXPECT_EQ(Count(log, "Video codec = H264"), 1u);
    // The first packet of a session: new decoders and a fresh clock model.
    session->OnVideoPacket(EmptyFrame(), 7);
    EXPECT_EQ(Count(log, "Start session 7"), 1u);
    EXPECT_EQ(Count(log, "Video codec = H264"), 2u);
    session->OnVideoPacket(EmptyFrame(), 7);
    EXPECT_EQ(Count(log, "Video codec = H264"), 2u);
    // Two failures before the next packet: one recreation.
    session->videoDecoderFailed();
    session->videoDecoderFailed();
    session->OnVideoPacket(EmptyFrame(), 7);
    session->OnVideoPacket(EmptyFrame(), 7);
    EXPECT_EQ(Count(log, "Video codec = H264"), 3u);
    EXPECT_EQ(Count(log, "Session reconnection due decoder failure"), 2u);
    // Audio of another session is still decoded, and said so.
    session->OnAudioPacket(EmptyFrame(), 8);
    EXPECT_EQ(Count(log, "mediaReceiverOnAudioPacket Wrong session 7"), 1u);
}

TEST(StreamSession, UnknownVideoFormatMakesNoVideoDecoder) {
    orvo_test::LogCapture log;
    NullObserver observer;
    auto session = MakeSession(&observer, false);
    session->OnConnect(0x58585858, 30000, 1001, 48000, 1, 2);  // "XXXX"
    EXPECT_EQ(Count(log, "ERROR bad video format"), 1u);
    EXPECT_EQ(Count(log, "ERROR creating video decoder"), 0u);
    EXPECT_EQ(Count(log,
                    "QStreamSession::mediaReceiverOnConnect: video_frame_rate=30000/1001, "
                    "audio_sample_rate=48000/1"),
              1u);
}

TEST(StreamSession, UnknownKindThrows) {
    NullObserver observer;
    try {
        QStreamSession session(QStringLiteral("cam"), QStringLiteral("cam"),
                               QHostAddress(QStringLiteral("127.0.0.1")), 1,
                               QHostAddress(QStringLiteral("127.0.0.1")), 1, &observer, 0, 3, 0,
                               QString(), QString(), false, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NO SUCH SERVICE TYPE");
    }
}

}  // namespace
