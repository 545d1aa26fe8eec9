/*
 * Turns the media options of the command line into MvtpSenderOptions and SyncResponderOptions.
 * AddMediaOptions registers them, and ReadMediaOptions reads each one through small helpers. A
 * helper leaves its field untouched when the option is absent, and on a bad value it writes a
 * message and returns false, so the || chains stop at the first failure. A few fields are derived
 * rather than read: --source encode turns on both format following and the camera clock, and
 * --media-clock may then override the clock. Order matters where one option depends on another, as
 * --adts needs --source already read.
 */
#include "tools/camera-sim/media_options.h"

#include <QFileInfo>

#include <cmath>
#include <limits>

namespace camsim {
namespace {

// Both bounds are inclusive; the negated comparisons also reject NaN, since every comparison with
// NaN is false.
bool ReadDouble(const QCommandLineParser& parser, const char* name, double min, double max,
                double& out, QString& error) {
    if (!parser.isSet(QLatin1String(name)))
        return true;
    bool ok = false;
    const double value = parser.value(QLatin1String(name)).toDouble(&ok);
    if (!ok || !(value >= min) || !(value <= max)) {
        error = QStringLiteral("--%1 wants a number from %2 to %3").arg(name).arg(min).arg(max);
        return false;
    }
    out = value;
    return true;
}

// Parses through qlonglong, so the bounds given must fit that type; bounds are inclusive, an
// unparsable value fails like an out-of-range one, and on failure `out` keeps its old value.
template <typename T>
bool ReadInteger(const QCommandLineParser& parser, const char* name, T min, T max, T& out,
                 QString& error) {
    if (!parser.isSet(QLatin1String(name)))
        return true;
    bool ok = false;
    const qlonglong value = parser.value(QLatin1String(name)).toLongLong(&ok);
    if (!ok || value < static_cast<qlonglong>(min) || value > static_cast<qlonglong>(max)) {
        error =
            QStringLiteral("--%1 wants a whole number from %2 to %3").arg(name).arg(min).arg(max);
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// An absent option leaves the optional as it was; only a value that passes ReadInteger engages it.
template <typename T>
bool ReadOptional(const QCommandLineParser& parser, const char* name, T min, T max,
                  std::optional<T>& out, QString& error) {
    T value{};
    if (!parser.isSet(QLatin1String(name)))
        return true;
    if (!ReadInteger(parser, name, min, max, value, error))
        return false;
    out = value;
    return true;
}

// A share from 0 to 1, both ends included.
bool ReadRate(const QCommandLineParser& parser, const char* name, double& out, QString& error) {
    return ReadDouble(parser, name, 0.0, 1.0, out, error);
}

// A rational "N" or "N/D" with both parts positive.
bool ReadFraction(const QCommandLineParser& parser, const char* name, std::optional<uint32_t>& num,
                  std::optional<uint32_t>& den, QString& error) {
    if (!parser.isSet(QLatin1String(name)))
        return true;
    const QStringList parts = parser.value(QLatin1String(name)).split(QLatin1Char('/'));
    // The denominator defaults to 1, so "25" gives 25/1 and "30000/1001" gives num 30000 and den
    // 1001.
    uint32_t values[2] = {0, 1};
    // More than one slash, as in "1/2/3", fails here; an empty part such as "30/" fails the parse
    // below, and a zero fails the lower bound.
    bool good = parts.size() == 1 || parts.size() == 2;
    for (qsizetype i = 0; good && i < parts.size(); ++i) {
        bool ok = false;
        const qulonglong v = parts[i].toULongLong(&ok);
        good = ok && v >= 1 && v <= std::numeric_limits<uint32_t>::max();
        values[i] = static_cast<uint32_t>(v);
    }
    if (!good) {
        error = QStringLiteral("--%1 wants N or N/D with positive whole numbers").arg(name);
        return false;
    }
    // Both optionals are set together, and only once every part has passed.
    num = values[0];
    den = values[1];
    return true;
}

}  // namespace

void AddMediaOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {"no-media", "Run the control side only: no MVTP sender, no clock."},
        {"mvtp-loss", "Share of MVTP datagrams lost, 0..1 (default 0).", "rate"},
        {"mvtp-dup", "Share of MVTP datagrams sent twice, 0..1 (default 0).", "rate"},
        {"mvtp-reorder", "Share of MVTP datagrams held back, 0..1 (default 0).", "rate"},
        {"mvtp-seed", "Seed of the MVTP link's impairment (default 1).", "n"},
        {"mvtp-mode", "Protocol mode in the connect reply, 0 or 1.", "mode"},
        {"mvtp-frames", "Stop after this many video frames (default: never).", "n"},
        {"video-format", "Video format in the connect reply: H264 or H265.", "format"},
        {"fps", "Frame rate in the connect reply, N or N/D.", "rate"},
        {"sample-rate", "Audio sample rate in the connect reply, N or N/D.", "rate"},
        {"channels", "Audio channels in the connect reply.", "n"},
        {"source",
         "Media: synthetic (default), encode (a moving picture and a tone, encoded), or an "
         "access-unit FILE.",
         "source"},
        {"encode-size",
         "Picture size of --source encode until a start_web_session asks for another, WxH "
         "(default 1280x720).",
         "size"},
        {"media-clock",
         "Time stamps and pacing of the media: camera (the clock the sync port answers with, "
         "its offset and drift included; the default with --source encode) or count (frames "
         "numbered from 0 on the host clock; the default otherwise).",
         "clock"},
        {"encode-bitrate", "Video bit rate of --source encode in kbit/s (default 2000).", "kbps"},
        {"adts", "With an access-unit FILE: audio from this ADTS file.", "file"},
        {"key-frame-bytes", "Synthetic key frame size (default 60000).", "bytes"},
        {"frame-bytes", "Synthetic frame size (default 20000).", "bytes"},
        {"key-interval", "Synthetic key frame interval (default 30).", "n"},
        {"audio-frame-bytes", "Audio frame size; 0 for no audio (default 400).", "bytes"},
        {"sync-offset", "Camera clock at start, in 960 kHz ticks (default 0).", "ticks"},
        {"sync-drift-ppm", "How much faster the camera clock runs, in ppm (default 0).", "ppm"},
        {"sync-delay-fraction", "Share of clock answers held back, 0..1 (default 0).", "rate"},
        {"sync-delay-min", "Shortest hold-back of a clock answer (default 0).", "us"},
        {"sync-delay-max", "Longest hold-back of a clock answer (default 0).", "us"},
        {"sync-loss", "Share of clock requests never answered, 0..1 (default 0).", "rate"},
        {"sync-jump-after", "Step the camera clock back this long after start.", "seconds"},
        {"sync-jump-back", "How far the camera clock steps back, in ticks.", "ticks"},
        {"sync-seed", "Seed of the clock's delays and losses (default 1).", "n"},
    });
}

bool ReadMediaOptions(const QCommandLineParser& parser, MediaOptions& options, QString& error) {
    camera_sim::MvtpSenderOptions& mvtp = options.mvtp;
    camera_sim::SyncResponderOptions& sync = options.sync;
    constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
    constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

    // There is no early return when media is off, so the media options below are still checked and
    // a bad one still fails.
    options.enabled = !parser.isSet(QStringLiteral("no-media"));
    // Each reader returns true when its option is absent, so the field keeps the default it
    // already holds.
    if (!ReadRate(parser, "mvtp-loss", mvtp.loss_rate, error) ||
        !ReadRate(parser, "mvtp-dup", mvtp.duplicate_rate, error) ||
        !ReadRate(parser, "mvtp-reorder", mvtp.reorder_rate, error) ||
        !ReadInteger<uint32_t>(parser, "mvtp-seed", 0, kU32Max, mvtp.seed, error) ||
        !ReadOptional<uint32_t>(parser, "mvtp-mode", 0, 1, mvtp.protocol_mode, error) ||
        !ReadInteger<uint64_t>(parser, "mvtp-frames", 0, uint64_t{1} << 62, mvtp.max_video_frames,
                               error) ||
        !ReadFraction(parser, "fps", mvtp.frame_rate_num, mvtp.frame_rate_den, error) ||
        !ReadFraction(parser, "sample-rate", mvtp.sample_rate, mvtp.sample_rate_den, error) ||
        !ReadOptional<uint32_t>(parser, "channels", 1, 255, mvtp.audio_channels, error) ||
        !ReadInteger<uint32_t>(parser, "key-frame-bytes", 1, 1u << 24,
                               mvtp.synthetic.key_frame_bytes, error) ||
        !ReadInteger<uint32_t>(parser, "frame-bytes", 1, 1u << 24, mvtp.synthetic.frame_bytes,
                               error) ||
        !ReadInteger<uint32_t>(parser, "key-interval", 1, kU32Max, mvtp.synthetic.key_interval,
                               error) ||
        !ReadInteger<uint32_t>(parser, "audio-frame-bytes", 0, 1u << 20,
                               mvtp.synthetic.audio_frame_bytes, error)) {
        return false;
    }
    if (parser.isSet(QStringLiteral("video-format"))) {
        const QString format = parser.value(QStringLiteral("video-format"));
        // An exact, case-sensitive match: "h264" is refused.
        if (format != QLatin1String("H264") && format != QLatin1String("H265")) {
            error = QStringLiteral("--video-format wants H264 or H265");
            return false;
        }
        mvtp.video_format = format.toStdString();
    }
    if (parser.isSet(QStringLiteral("source"))) {
        const QString source = parser.value(QStringLiteral("source"));
        // The keywords are tested before the file check, so a file named "encode" in the working
        // directory still selects the encoder.
        if (source == QLatin1String("synthetic")) {
            mvtp.source = camera_sim::MvtpSenderOptions::Source::kSynthetic;
        } else if (source == QLatin1String("encode")) {
            mvtp.source = camera_sim::MvtpSenderOptions::Source::kEncoded;
        } else if (QFileInfo(source).isFile()) {
            mvtp.source = camera_sim::MvtpSenderOptions::Source::kAccessUnitFile;
            mvtp.access_unit_file = source.toStdString();
        } else {
            error = QStringLiteral("--source wants synthetic, encode or a readable file, not '%1'")
                        .arg(source);
            return false;
        }
    }
    // Set before reading, so that an absent --encode-bitrate gives 2000 kbit/s whatever the
    // structure's own default is.
    mvtp.encoded.bitrate_kbps = 2000;
    if (!ReadInteger<uint32_t>(parser, "encode-bitrate", 1, 100000, mvtp.encoded.bitrate_kbps,
                               error)) {
        return false;
    }
    if (parser.isSet(QStringLiteral("encode-size"))) {
        // Example: "1280x720" gives 1280 and 720, while "1280X720" or "1280x" leave a flag false
        // and fail; the bounds match those FollowSessionFormat applies in main, and without the
        // option width and height keep their defaults.
        const QStringList wh = parser.value(QStringLiteral("encode-size")).split(QLatin1Char('x'));
        bool ok_w = false;
        bool ok_h = false;
        const int w = wh.size() == 2 ? wh[0].toInt(&ok_w) : 0;
        const int h = wh.size() == 2 ? wh[1].toInt(&ok_h) : 0;
        if (!ok_w || !ok_h || w < 16 || h < 16 || w > 7680 || h > 4320 || w % 2 != 0 ||
            h % 2 != 0) {
            error = QStringLiteral("--encode-size wants WxH, even, 16x16 to 7680x4320");
            return false;
        }
        mvtp.encoded.width = w;
        mvtp.encoded.height = h;
    }
    // Derived after --source is read: only the encoder follows session formats and it defaults to
    // the camera clock; --media-clock can change the clock but never format following.
    const bool encoded = mvtp.source == camera_sim::MvtpSenderOptions::Source::kEncoded;
    options.follow_session_format = encoded;
    options.camera_clock = encoded;
    if (parser.isSet(QStringLiteral("media-clock"))) {
        const QString clock = parser.value(QStringLiteral("media-clock"));
        if (clock != QLatin1String("camera") && clock != QLatin1String("count")) {
            error = QStringLiteral("--media-clock wants camera or count");
            return false;
        }
        options.camera_clock = clock == QLatin1String("camera");
    }
    if (parser.isSet(QStringLiteral("adts"))) {
        // This relies on --source having been read above.
        if (mvtp.source != camera_sim::MvtpSenderOptions::Source::kAccessUnitFile) {
            error = QStringLiteral("--adts goes with an access-unit FILE as --source");
            return false;
        }
        mvtp.adts_file = parser.value(QStringLiteral("adts")).toStdString();
    }

    // -1 marks the option as absent, since ReadDouble leaves it untouched then and the accepted
    // range starts at 0.
    double jump_after_s = -1.0;
    if (!ReadInteger<int64_t>(parser, "sync-offset", 0, kI64Max / 2, sync.offset_ticks, error) ||
        !ReadDouble(parser, "sync-drift-ppm", -100000.0, 100000.0, sync.drift_ppm, error) ||
        !ReadRate(parser, "sync-delay-fraction", sync.delay_fraction, error) ||
        !ReadInteger<int64_t>(parser, "sync-delay-min", 0, 60'000'000, sync.delay_min_us, error) ||
        !ReadInteger<int64_t>(parser, "sync-delay-max", 0, 60'000'000, sync.delay_max_us, error) ||
        !ReadRate(parser, "sync-loss", sync.loss, error) ||
        !ReadDouble(parser, "sync-jump-after", 0.0, 86400.0, jump_after_s, error) ||
        !ReadInteger<int64_t>(parser, "sync-jump-back", 0, kI64Max / 2, sync.jump_back_ticks,
                              error) ||
        !ReadInteger<uint32_t>(parser, "sync-seed", 0, kU32Max, sync.seed, error)) {
        return false;
    }
    // Checked after both are read, so giving only one option compares it against the other's
    // default.
    if (sync.delay_max_us < sync.delay_min_us) {
        error = QStringLiteral("--sync-delay-max must not be below --sync-delay-min");
        return false;
    }
    // Seconds become whole milliseconds, rounded: 1.5 gives 1500 and 0.0004 gives 0; when the
    // option is absent, jump_after_ms keeps its default.
    if (jump_after_s >= 0.0)
        sync.jump_after_ms = std::llround(jump_after_s * 1000.0);
    return true;
}

}  // namespace camsim
