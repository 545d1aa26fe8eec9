/*
 * Splits an ADTS AAC stream into raw AAC frames for the simulated camera's audio and pairs them
 * with a video source read from a file. SplitAdts feeds the stream through libavcodec's AAC parser
 * and checks each parsed frame's ADTS header. It then strips that header with the aac_adtstoasc
 * filter and keeps the AudioSpecificConfig the filter reports. Last, it decodes frames until one
 * yields the sample rate and channel count. Failures throw std::runtime_error through Require, and
 * MakeFileSource turns any exception into a null pointer and a message.
 */
#include "tools/camera-sim/mvtp/adts_audio.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/camera-sim/mvtp/av_owners.h"

extern "C" {
#include <libavcodec/adts_parser.h>
#include <libavutil/mem.h>
}

namespace camera_sim {
namespace {

// Every check in this file fails through here, so callers see one exception type with a common
// prefix.
void Require(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error("camera-sim ADTS: " + what);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    Require(static_cast<bool>(file), "cannot open " + path);
    // Reads the whole file; an empty file gives an empty vector, which SplitAdts then rejects for
    // having no complete frame.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
}

// The rate and channel count a decoder finds in the first frame; the ADTS
// header's own fields are not trusted for that (implicit HE-AAC signalling).
void ProbeFormat(AdtsAudio* audio) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    Require(codec != nullptr, "no aac decoder in libavcodec");
    av::CodecContextPtr context(avcodec_alloc_context3(codec));
    Require(context != nullptr, "out of memory");
    const std::vector<uint8_t>& config = audio->audio_specific_config;
    // The decoder gets the AudioSpecificConfig as extradata; av_mallocz zeroes the padding
    // libavcodec requires past its end.
    context->extradata =
        static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    Require(context->extradata != nullptr, "out of memory");
    std::memcpy(context->extradata, config.data(), config.size());
    context->extradata_size = static_cast<int>(config.size());
    Require(avcodec_open2(context.get(), codec, nullptr) >= 0, "cannot open the aac decoder");

    av::PacketPtr packet(av_packet_alloc());
    av::FramePtr frame(av_frame_alloc());
    Require(packet && frame, "out of memory");
    // Each packet gets one receive attempt; a packet that yields no frame yet is followed by the
    // next one, and the first decoded frame ends the probe.
    for (const SourceFrame& raw : audio->frames) {
        Require(av_new_packet(packet.get(), static_cast<int>(raw.bytes.size())) >= 0,
                "out of memory");
        std::memcpy(packet->data, raw.bytes.data(), raw.bytes.size());
        const int sent = avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent >= 0 && avcodec_receive_frame(context.get(), frame.get()) >= 0) {
            audio->sample_rate = frame->sample_rate;
            audio->channels = frame->ch_layout.nb_channels;
            return;
        }
    }
    Require(false, "no frame decodes");
}

}  // namespace

AdtsAudio SplitAdts(const std::vector<uint8_t>& stream) {
    // The parser and packets take int sizes, so the stream must stay below INT_MAX bytes.
    Require(stream.size() < static_cast<size_t>(INT_MAX), "file too large");
    // Parsers may read a little past the end of their input.
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    av::ParserPtr parser(av_parser_init(AV_CODEC_ID_AAC));
    av::CodecContextPtr parse_context(avcodec_alloc_context3(nullptr));
    const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
    Require(parser && parse_context && filter != nullptr, "no aac parser or aac_adtstoasc filter");
    AVBSFContext* bsf_raw = nullptr;
    Require(av_bsf_alloc(filter, &bsf_raw) >= 0, "out of memory");
    av::BsfPtr bsf(bsf_raw);
    bsf->par_in->codec_id = AV_CODEC_ID_AAC;
    Require(av_bsf_init(bsf.get()) >= 0, "cannot start aac_adtstoasc");
    av::PacketPtr packet(av_packet_alloc());
    Require(packet != nullptr, "out of memory");

    AdtsAudio audio;
    // Handles one frame from the parser; the filter may return zero or more packets per send, and
    // each is stored as a key frame.
    auto strip = [&](const uint8_t* data, int size) {
        uint32_t samples = 0;
        uint8_t blocks = 0;
        if (size < AV_AAC_ADTS_HEADER_SIZE || av_adts_header_parse(data, &samples, &blocks) < 0)
            return;  // bytes before the first header, which the parser hands out alone
        // Each ADTS frame must carry one raw data block of 1024 samples, so every stored frame
        // holds exactly 1024 samples per channel.
        Require(blocks == 1 && samples == 1024,
                "frames of several raw data blocks are not supported");
        Require(av_new_packet(packet.get(), size) >= 0, "out of memory");
        std::memcpy(packet->data, data, static_cast<size_t>(size));
        Require(av_bsf_send_packet(bsf.get(), packet.get()) >= 0, "aac_adtstoasc refused a frame");
        while (av_bsf_receive_packet(bsf.get(), packet.get()) >= 0) {
            // The filter announces the AudioSpecificConfig with its first packet.
            size_t config_size = 0;
            const uint8_t* config =
                av_packet_get_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &config_size);
            // Only the first config is kept; later new-extradata side data is ignored.
            if (config != nullptr && audio.audio_specific_config.empty())
                audio.audio_specific_config.assign(config, config + config_size);
            SourceFrame frame;
            frame.bytes.assign(packet->data, packet->data + packet->size);
            frame.key = true;
            audio.frames.push_back(std::move(frame));
            av_packet_unref(packet.get());
        }
    };

    const uint8_t* data = padded.data();
    // `left` counts only the real bytes; the zero padding past them is there only for the parser
    // to read.
    int left = static_cast<int>(stream.size());
    // No flush at the end: what the parser still holds then is a cut frame.
    while (left > 0) {
        uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser.get(), parse_context.get(), &out, &out_size, data,
                                          left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        Require(used >= 0, "parser failed");
        if (out_size > 0)
            strip(out, out_size);
        // No bytes used and nothing output means no progress, which would otherwise loop forever.
        if (used == 0 && out_size == 0)
            break;
        data += used;
        left -= used;
    }
    Require(!audio.frames.empty(), "no complete frame");
    Require(!audio.audio_specific_config.empty(), "no AudioSpecificConfig");
    ProbeFormat(&audio);
    return audio;
}

FileMediaSource::FileMediaSource(const FileSourceOptions& options)
    : video_(options.video_path, options.codec, SyntheticOptions{0, 0, 0, 0}) {
    // Without an ADTS path audio_ stays empty and NextAudio reports no audio.
    if (!options.adts_path.empty())
        audio_ = SplitAdts(ReadFile(options.adts_path));
}

bool FileMediaSource::NextVideo(uint64_t index, SourceFrame* out) {
    return video_.NextVideo(index, out);
}

bool FileMediaSource::NextAudio(uint64_t index, SourceFrame* out) {
    if (audio_.frames.empty())
        return false;
    *out = audio_.frames[index % audio_.frames.size()];
    return true;
}

std::unique_ptr<FileMediaSource> MakeFileSource(const FileSourceOptions& options,
                                                std::string* error) {
    try {
        // Any exception from constructing the source, including those from SplitAdts and ReadFile,
        // is caught below.
        return std::make_unique<FileMediaSource>(options);
    } catch (const std::exception& e) {
        // The message is written only when the caller passed a place for it.
        if (error != nullptr)
            *error = e.what();
        return nullptr;
    }
}

}  // namespace camera_sim
