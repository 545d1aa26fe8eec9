/*
 * Reads and writes integers as little-endian bytes. ByteReader walks a borrowed buffer with a
 * position that moves only when a read succeeds. ByteWriter appends to a caller's vector. PutU32At
 * and GetU32At patch or read four bytes at a fixed offset.
 */
#pragma once
// Little-endian readers and writers for wire records. Every read checks the
// remaining length first; nothing here casts a pointer over packet bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

class ByteReader {
public:
    // Borrows the bytes without copying them, so they must outlive the reader.
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit ByteReader(const std::vector<uint8_t>& bytes)
        : ByteReader(bytes.data(), bytes.size()) {}

    size_t remaining() const { return size_ - pos_; }
    size_t position() const { return pos_; }
    const uint8_t* current() const { return data_ + pos_; }

    bool ReadU8(uint8_t* v) { return ReadLE(v, 1); }
    bool ReadU16(uint16_t* v) { return ReadLE(v, 2); }
    bool ReadU32(uint32_t* v) { return ReadLE(v, 4); }
    bool ReadU64(uint64_t* v) { return ReadLE(v, 8); }
    // The 32 bits are taken as two's complement, so FF FF FF FF reads as -1.
    bool ReadI32(int32_t* v) {
        uint32_t u = 0;
        if (!ReadU32(&u))
            return false;
        *v = static_cast<int32_t>(u);
        return true;
    }
    bool ReadI64(int64_t* v) {
        uint64_t u = 0;
        if (!ReadU64(&u))
            return false;
        *v = static_cast<int64_t>(u);
        return true;
    }
    // As with every read, a request past the end returns false and leaves the position where it
    // was.
    bool Skip(size_t n) {
        if (remaining() < n)
            return false;
        pos_ += n;
        return true;
    }
    bool ReadBytes(void* out, size_t n) {
        if (remaining() < n)
            return false;
        // The guard means a zero-length read never hands memcpy a possibly null pointer.
        if (n != 0)
            std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }

private:
    template <typename T>
    bool ReadLE(T* v, size_t n) {
        if (remaining() < n)
            return false;
        uint64_t acc = 0;
        // The lowest byte comes first, so bytes 34 12 give 0x1234. On failure *v is left
        // untouched.
        for (size_t i = 0; i < n; ++i)
            acc |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
        *v = static_cast<T>(acc);
        pos_ += n;
        return true;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

class ByteWriter {
public:
    // The writer does not own the vector, which must outlive it; every write appends at the end.
    explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}

    void WriteU8(uint8_t v) { out_->push_back(v); }
    void WriteU16(uint16_t v) { WriteLE(v, 2); }
    void WriteU32(uint32_t v) { WriteLE(v, 4); }
    void WriteU64(uint64_t v) { WriteLE(v, 8); }
    void WriteI32(int32_t v) { WriteU32(static_cast<uint32_t>(v)); }
    void WriteI64(int64_t v) { WriteU64(static_cast<uint64_t>(v)); }
    void WriteBytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        out_->insert(out_->end(), p, p + n);
    }
    void WriteZeros(size_t n) { out_->insert(out_->end(), n, 0); }

private:
    void WriteLE(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i)
            out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>* out_;
};

// Patches a little-endian u32 at a known offset (a length written after the body).
inline void PutU32At(std::vector<uint8_t>* out, size_t offset, uint32_t v) {
    // There is no bounds check, so offset + 4 must not exceed the size; write a placeholder first,
    // for example with WriteU32(0).
    for (size_t i = 0; i < 4; ++i)
        (*out)[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The caller must make sure four bytes are readable at p.
inline uint32_t GetU32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace platform
