/*
 * Test helpers that speak both ends of a virtual device: byte layouts for frame headers, planes,
 * audio packets and status queries, a producer that sends them as control calls through a device
 * handle, and a reader that connects over a Unix socket. MakePicture builds its header with
 * ConsistentHeader and sizes each plane from those same fields, so the announced sizes match the
 * bytes Producer::Send delivers. A reader sends its requested height once on connect and then
 * takes length-prefixed records with Next, while SeesEndOfStream tells a closed connection from a
 * quiet one. WaitUntil lets tests poll device state that other threads or processes change.
 */
#include "tests/vdev/vdev_test_support.h"

#include <poll.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>

#include <QString>

#include <thread>

#include "platform/byte_io.h"

namespace vdev_test {
namespace {

// Bytes per row a plane needs, and its row count.
struct PlaneShape {
    uint32_t row_bytes;
    uint32_t rows;
};

// Plane layout per format, from the pixel size. YUYV is one plane of two bytes per pixel. NV12 is
// a full luma plane plus one interleaved chroma plane at half height. Every other value, I420
// included, gets three planes with chroma at half width and half height. Halves round down, so
// 64x48 I420 gives {64,48}, {32,24}, {32,24}.
std::vector<PlaneShape> Shapes(uint32_t format, uint32_t width, int32_t height) {
    const uint32_t h = static_cast<uint32_t>(height);
    switch (format) {
        case kYuyv:
            return {{2 * width, h}};
        case kNv12:
            return {{width, h}, {width, h / 2}};
        default:
            return {{width, h}, {width / 2, h / 2}, {width / 2, h / 2}};
    }
}

}  // namespace

std::string FormatName(uint32_t format) {
    switch (format) {
        case kYuyv:
            return "Yuyv";
        case kNv12:
            return "Nv12";
        case kI420:
            return "I420";
        default:
            return "Format" + std::to_string(format);
    }
}

// Strides are a shape's row bytes plus row_padding. size0 is stride0 times the height, while the
// chroma sizes are height times stride over two, not rows times stride. NV12 64x48 with padding 8
// gives stride0 72, size0 3456, stride1 72 and size1 1728. Planes a format lacks keep stride and
// size 0, so a YUYV header carries size1 and size2 as 0.
HeaderFields ConsistentHeader(uint32_t format, uint32_t width, int32_t height,
                              uint32_t row_padding) {
    HeaderFields fields;
    fields.format = format;
    fields.width = width;
    fields.height = height;
    const std::vector<PlaneShape> shapes = Shapes(format, width, height);
    const uint32_t h = static_cast<uint32_t>(height);
    fields.stride0 = shapes[0].row_bytes + row_padding;
    fields.size0 = fields.stride0 * h;
    if (shapes.size() > 1) {
        fields.stride1 = shapes[1].row_bytes + row_padding;
        fields.size1 = h * fields.stride1 / 2;
    }
    if (shapes.size() > 2) {
        fields.stride2 = shapes[2].row_bytes + row_padding;
        fields.size2 = h * fields.stride2 / 2;
    }
    return fields;
}

// Fields go out in this fixed order, 56 bytes in all; pts starts at byte 16, which is where the
// limits test reads it back from a received record.
std::vector<uint8_t> HeaderBytes(const HeaderFields& f) {
    std::vector<uint8_t> bytes;
    platform::ByteWriter w(&bytes);
    w.WriteU32(f.format);
    w.WriteU32(f.size0);
    w.WriteU32(f.size1);
    w.WriteU32(f.size2);
    w.WriteI64(f.pts);
    w.WriteU32(f.width);
    w.WriteI32(f.height);
    w.WriteU32(f.stride0);
    w.WriteU32(f.stride1);
    w.WriteU32(f.stride2);
    w.WriteU32(f.magic);
    w.WriteU64(f.magic2);
    return bytes;
}

std::vector<uint8_t> Picture::Record() const {
    std::vector<uint8_t> record = header;
    for (const auto& plane : planes)
        record.insert(record.end(), plane.begin(), plane.end());
    return record;
}

Picture MakePicture(uint32_t format, uint32_t width, int32_t height, uint8_t seed,
                    uint32_t row_padding, int64_t pts) {
    Picture picture;
    picture.fields = ConsistentHeader(format, width, height, row_padding);
    picture.fields.pts = pts;
    picture.header = HeaderBytes(picture.fields);
    const uint32_t sizes[3] = {picture.fields.size0, picture.fields.size1, picture.fields.size2};
    const uint32_t strides[3] = {picture.fields.stride0, picture.fields.stride1,
                                 picture.fields.stride2};
    // The plane count comes from Shapes, not from the sizes array, so YUYV builds one plane and
    // its unused size and stride entries are never read.
    for (size_t p = 0; p < Shapes(format, width, height).size(); ++p) {
        std::vector<uint8_t> plane(sizes[p]);
        for (size_t i = 0; i < plane.size(); ++i) {
            // Row and column come from the stride, so padding bytes past a row's pixels get the
            // pattern too. Seed 1 on plane 0 gives 31 at row 0 column 0, 44 at column 1 and 51 at
            // row 1 column 1, all taken modulo 256.
            const size_t row = i / strides[p];
            const size_t column = i % strides[p];
            plane[i] = static_cast<uint8_t>(seed * 31 + p * 101 + row * 7 + column * 13 +
                                            (row * column) / 5);
        }
        picture.planes.push_back(std::move(plane));
    }
    return picture;
}

Picture SolidPicture(uint32_t format, uint32_t width, int32_t height, uint8_t y, uint8_t u,
                     uint8_t v) {
    // Starts from seed 0 without padding, so every plane already has its consistent size before
    // being overwritten.
    Picture picture = MakePicture(format, width, height, 0);
    switch (format) {
        case kYuyv:
            // YUYV stores Y, U, Y, V for each pair of pixels; a tail shorter than four bytes keeps
            // the MakePicture pattern.
            for (size_t i = 0; i + 3 < picture.planes[0].size(); i += 4) {
                picture.planes[0][i] = y;
                picture.planes[0][i + 1] = u;
                picture.planes[0][i + 2] = y;
                picture.planes[0][i + 3] = v;
            }
            break;
        case kNv12:
            picture.planes[0].assign(picture.planes[0].size(), y);
            // NV12 chroma is U, V pairs in the second plane.
            for (size_t i = 0; i + 1 < picture.planes[1].size(); i += 2) {
                picture.planes[1][i] = u;
                picture.planes[1][i + 1] = v;
            }
            break;
        default:
            picture.planes[0].assign(picture.planes[0].size(), y);
            picture.planes[1].assign(picture.planes[1].size(), u);
            picture.planes[2].assign(picture.planes[2].size(), v);
            break;
    }
    return picture;
}

std::vector<uint8_t> Samples(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> samples(bytes);
    // Each byte is seed plus 7 per index plus one per 251 bytes, modulo 256; the extra step keeps
    // the sequence from repeating every 256 bytes. Byte 0 is seed, byte 1 is seed + 7.
    for (size_t i = 0; i < bytes; ++i)
        samples[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return samples;
}

// 32 bytes come before the samples: the two magics, the fixed words 1 and 2, pts, the size word
// and a zero word. Without declared_size the size word is the sample byte count; with it a test
// can announce more or fewer bytes than actually follow.
std::vector<uint8_t> AudioPacket(int64_t pts, const std::vector<uint8_t>& samples, uint32_t magic,
                                 uint32_t magic2, std::optional<uint32_t> declared_size) {
    std::vector<uint8_t> packet;
    platform::ByteWriter w(&packet);
    w.WriteU32(magic);
    w.WriteU32(magic2);
    w.WriteU32(1);  // param1
    w.WriteU32(2);  // param2
    w.WriteI64(pts);
    w.WriteU32(declared_size.value_or(static_cast<uint32_t>(samples.size())));
    w.WriteU32(0);
    w.WriteBytes(samples.data(), samples.size());
    return packet;
}

// The magic fills the first four bytes and resize pads with zeros, so StatusQuery(16) is the magic
// and 12 zero bytes; a size under 4 cuts the magic short.
std::vector<uint8_t> StatusQuery(size_t size, uint32_t magic) {
    std::vector<uint8_t> query;
    platform::ByteWriter w(&query);
    w.WriteU32(magic);
    query.resize(size);
    return query;
}

// The folder and socket are joined with backslashes behind a fixed prefix; whether the open worked
// is known only from *status and valid().
Producer Producer::Open(const std::string& folder, const std::string& socket, uint32_t* status) {
    Producer producer;
    producer.handle_ = platform::DeviceHandle::Open(
        QString::fromStdString("\\??\\" + folder + "\\" + socket), status);
    return producer;
}

// The reply buffer holds capacity bytes and is cut to the count the call returned before being
// moved into *output. This happens on failure too, possibly leaving it empty. The result is
// kStatusOk on success and the handle's error otherwise.
uint32_t Producer::Call(uint32_t code, const std::vector<uint8_t>& input, uint32_t capacity,
                        std::vector<uint8_t>* output) {
    std::vector<uint8_t> buffer(capacity);
    uint32_t returned = 0;
    uint32_t error = 0;
    const bool ok = handle_.Control(code, input.data(), static_cast<uint32_t>(input.size()),
                                    buffer.data(), capacity, &returned, &error);
    if (output != nullptr) {
        buffer.resize(returned);
        *output = std::move(buffer);
    }
    return ok ? kStatusOk : error;
}

uint32_t Producer::Send(const Picture& picture) {
    // The header goes first, then the planes in order. The last plane goes with kLastPlaneCode, so
    // YUYV's single plane is only ever sent with that code. The first non-OK status stops the
    // picture and is returned.
    if (const uint32_t status = Call(kFrameHeaderCode, picture.header); status != kStatusOk) {
        return status;
    }
    for (size_t p = 0; p < picture.planes.size(); ++p) {
        const uint32_t code = p + 1 == picture.planes.size() ? kLastPlaneCode : kPlaneCode;
        if (const uint32_t status = Call(code, picture.planes[p]); status != kStatusOk) {
            return status;
        }
    }
    return kStatusOk;
}

std::vector<uint32_t> Producer::CameraStatus() {
    std::vector<uint8_t> output;
    // The reply must be exactly 16 bytes; it is read as four 32-bit words at offsets 0, 4, 8 and
    // 12. The tools test treats a non-zero first word as a reader being connected.
    if (Call(kCameraStatusCode, StatusQuery(16), 16, &output) != kStatusOk || output.size() != 16) {
        return {};
    }
    std::vector<uint32_t> words;
    for (size_t i = 0; i < 16; i += 4)
        words.push_back(platform::GetU32At(output.data() + i));
    return words;
}

// The same for the microphone with a single 4-byte word; a reply of any other length counts as
// failure.
std::optional<uint32_t> Producer::MicrophoneStatus() {
    std::vector<uint8_t> output;
    if (Call(kMicrophoneStatusCode, StatusQuery(4), 4, &output) != kStatusOk ||
        output.size() != 4) {
        return std::nullopt;
    }
    return platform::GetU32At(output.data());
}

// The handshake is the requested height as one 32-bit word. When the connect or the send fails,
// the descriptor is invalid afterwards, so connected() is false and Next returns nullopt at once.
Reader::Reader(const std::string& folder_path, uint32_t requested_height) {
    int err = 0;
    fd_ = platform::ConnectUnix(folder_path + "/reader", platform::SocketType::kStream, &err);
    if (!fd_.valid())
        return;
    std::vector<uint8_t> handshake;
    platform::ByteWriter(&handshake).WriteU32(requested_height);
    if (!platform::SendAll(fd_.get(), handshake.data(), handshake.size(), &err))
        fd_.Reset();
}

std::optional<std::vector<uint8_t>> Reader::Next(std::chrono::milliseconds timeout) {
    if (!fd_.valid())
        return std::nullopt;
    const auto ms = timeout.count();
    // The timeout is set on the socket as seconds and microseconds; 1500 ms becomes {1, 500000}. A
    // timeout of 0 gives a zero timeval, which leaves receives blocking without limit.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int err = 0;
    uint8_t length_bytes[4] = {};
    if (!platform::RecvAll(fd_.get(), length_bytes, sizeof(length_bytes), &err)) {
        return std::nullopt;
    }
    // Each record is a 32-bit length followed by that many bytes; the length is not part of the
    // returned record.
    std::vector<uint8_t> record(platform::GetU32At(length_bytes));
    if (!platform::RecvAll(fd_.get(), record.data(), record.size(), &err))
        return std::nullopt;
    return record;
}

bool Reader::SeesEndOfStream(std::chrono::milliseconds timeout) {
    pollfd entry{fd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    uint8_t byte = 0;
    // A device that closes before reading the handshake resets the connection.
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
    // A data byte arriving instead of an end also returns false, and that byte is consumed.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The condition is tested before the deadline each round, so it runs at least once, and a zero
// timeout still returns true when it already holds. Between rounds the thread sleeps 5 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vdev_test
