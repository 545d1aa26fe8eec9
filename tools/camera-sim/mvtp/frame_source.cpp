/*
 * Gives the sender video and audio through IFrameSource. Synthetic frames are built purely from
 * stream, index and size, so a test can rebuild any of them. The file source reads the whole file
 * once at construction and hands out unit index modulo the unit count, taking its audio from an
 * embedded SyntheticFrameSource. Annex-B content is cut into access units in three steps: FindNals
 * locates start codes, Classify reads each NAL header, and SplitAnnexB closes a unit at each
 * boundary. Any other content is read as length-and-flags records.
 */
#include "tools/camera-sim/mvtp/frame_source.h"

#include <iterator>
#include <stdexcept>

#include "platform/byte_io.h"

namespace camera_sim {

// The first 8 bytes hold the index, low byte first, and a frame shorter than 8 gets only its low
// bytes. Two examples of the pattern: index 1, stream 0, k 8 gives 131+56=187; index 0, stream 1,
// k 300 gives 2100+13+29=2142, which is 94 mod 256.
std::vector<uint8_t> SyntheticFrameBytes(unsigned stream, uint64_t index, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t k = 0; k < size; ++k) {
        if (k < 8) {
            bytes[k] = static_cast<uint8_t>(index >> (8 * k));
        } else {
            bytes[k] = static_cast<uint8_t>(index * 131 + k * 7 + (k >> 8) * 13 + stream * 29);
        }
    }
    return bytes;
}

bool SyntheticFrameSource::NextVideo(uint64_t index, SourceFrame* out) {
    // An interval of 0 would divide by zero, so it means only frame 0 is key.
    const bool key = options_.key_interval == 0 ? index == 0 : index % options_.key_interval == 0;
    out->key = key;
    out->bytes =
        SyntheticFrameBytes(0, index, key ? options_.key_frame_bytes : options_.frame_bytes);
    return true;
}

bool SyntheticFrameSource::NextAudio(uint64_t index, SourceFrame* out) {
    if (options_.audio_frame_bytes == 0)
        return false;
    out->key = true;
    // Stream 1 keeps audio bytes different from the video frame with the same index.
    out->bytes = SyntheticFrameBytes(1, index, options_.audio_frame_bytes);
    return true;
}

namespace {

struct Nal {
    size_t start = 0;    // first byte of its start code
    size_t payload = 0;  // first byte of the NAL header
    size_t end = 0;      // one past its last byte
};

// A zero just before 00 00 01 is taken as part of a 4-byte start code. Each NAL ends where the
// next start code begins, the last one runs to the end of the stream, and bytes before the first
// start code belong to no NAL.
std::vector<Nal> FindNals(const std::vector<uint8_t>& s) {
    std::vector<Nal> nals;
    size_t i = 0;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            Nal nal;
            nal.start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;  // a 4-byte start code
            nal.payload = i + 3;
            if (!nals.empty())
                nals.back().end = nal.start;
            nals.push_back(nal);
            i += 3;
        } else {
            ++i;
        }
    }
    if (!nals.empty())
        nals.back().end = s.size();
    return nals;
}

struct NalKind {
    bool vcl = false;
    bool first_slice = false;  // first slice of a picture
    bool starts_unit = false;  // delimiter, parameter set, SEI and the like
    bool key = false;
};

// A NAL with no header bytes is left with every flag false.
NalKind Classify(const std::vector<uint8_t>& s, const Nal& nal, VideoCodec codec) {
    NalKind kind;
    const size_t size = nal.end - nal.payload;
    if (size == 0)
        return kind;
    const uint8_t* p = s.data() + nal.payload;
    if (codec == VideoCodec::kH264) {
        // The H.264 header is one byte. Types 1 to 5 are slices and 5 is IDR; types 10 to 13 (end
        // of sequence, filler and the like) do not start a unit, so they stay with the preceding
        // picture.
        const unsigned type = p[0] & 0x1F;
        kind.vcl = type >= 1 && type <= 5;
        // first_mb_in_slice is ue(v); 0 is coded as a single 1 bit.
        kind.first_slice = kind.vcl && size > 1 && (p[1] & 0x80) != 0;
        kind.starts_unit =
            type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18);
        kind.key = type == 5;
    } else {
        // The H.265 header is two bytes, with the type in bits 1 to 6 of the first. The slice's
        // first_slice_segment_in_pic_flag is the top bit of the byte after it. Suffix SEI (type
        // 40) does not start a unit, so it stays with its picture.
        const unsigned type = (p[0] >> 1) & 0x3F;
        kind.vcl = type <= 31;
        kind.first_slice = kind.vcl && size > 2 && (p[2] & 0x80) != 0;
        kind.starts_unit = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                           (type >= 48 && type <= 55);
        kind.key = type >= 16 && type <= 23;
    }
    return kind;
}

}  // namespace

// A unit is closed only once it holds a slice, so parameter sets and SEI before a picture join
// that picture's unit, and any bytes before the first start code join the first unit. For example,
// with AUD SPS PPS IDR AUD slice, the second AUD starts unit two at its start code.
std::vector<SourceFrame> SplitAnnexB(const std::vector<uint8_t>& stream, VideoCodec codec) {
    std::vector<SourceFrame> units;
    size_t unit_start = 0;
    bool has_slice = false;
    bool key = false;
    // A unit with no slice is not emitted. At the end of the stream this drops a trailing run of
    // non-slice NALs.
    auto close_unit = [&](size_t end) {
        if (end > unit_start && has_slice) {
            SourceFrame unit;
            unit.key = key;
            unit.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(unit_start),
                              stream.begin() + static_cast<std::ptrdiff_t>(end));
            units.push_back(std::move(unit));
        }
        unit_start = end;
        has_slice = false;
        key = false;
    };
    for (const Nal& nal : FindNals(stream)) {
        const NalKind kind = Classify(stream, nal, codec);
        if (has_slice && (kind.starts_unit || kind.first_slice))
            close_unit(nal.start);
        has_slice = has_slice || kind.vcl;
        key = key || kind.key;
    }
    close_unit(stream.size());
    return units;
}

AccessUnitFileSource::AccessUnitFileSource(const std::string& path, VideoCodec codec,
                                           const SyntheticOptions& audio)
    : audio_(audio) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open access-unit file " + path);
    const std::vector<uint8_t> content((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
    // Content starting with 00 00 01 or 00 00 00 01 is taken as Annex-B; anything else is read as
    // records.
    const bool annex_b = content.size() >= 4 && content[0] == 0 && content[1] == 0 &&
                         (content[2] == 1 || (content[2] == 0 && content[3] == 1));
    if (annex_b) {
        units_ = SplitAnnexB(content, codec);
        if (units_.empty())
            throw std::runtime_error("no access unit in " + path);
        return;
    }
    platform::ByteReader reader(content);
    for (;;) {
        uint32_t length = 0;
        uint8_t flags = 0;
        // Reading stops at the first incomplete record header or body, so a truncated tail is
        // ignored. Only bit 0 of flags is used.
        if (!reader.ReadU32(&length) || !reader.ReadU8(&flags))
            break;
        if (reader.remaining() < length)
            break;  // a cut last unit is left out
        SourceFrame unit;
        unit.key = (flags & 1) != 0;
        unit.bytes.assign(reader.current(), reader.current() + length);
        reader.Skip(length);
        units_.push_back(std::move(unit));
    }
    if (units_.empty())
        throw std::runtime_error("no access unit in " + path);
}

// The constructor never leaves units_ empty, so the modulo is defined, and the video loops back to
// unit 0 after the last one.
bool AccessUnitFileSource::NextVideo(uint64_t index, SourceFrame* out) {
    *out = units_[index % units_.size()];
    return true;
}

bool AccessUnitFileSource::NextAudio(uint64_t index, SourceFrame* out) {
    return audio_.NextAudio(index, out);
}

}  // namespace camera_sim
