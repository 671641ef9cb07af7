#pragma once
// A bounded reader over a byte range taken from a file or the wire. Every
// read checks what is left first and fails (returning false, nothing moved)
// when the field does not fit; multi-byte fields are big-endian and read
// with shifts, never by casting a struct onto the buffer.

#include <cstddef>
#include <cstdint>
#include <string>

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {}

    size_t remaining() const { return size_ - pos_; }
    size_t position() const { return pos_; }
    const uint8_t* here() const { return data_ + pos_; }

    bool u8(uint8_t* out) {
        if (remaining() < 1) return false;
        *out = data_[pos_++];
        return true;
    }
    bool u16(uint16_t* out) {
        if (remaining() < 2) return false;
        *out = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t* out) {
        if (remaining() < 4) return false;
        *out = (static_cast<uint32_t>(data_[pos_]) << 24) | (static_cast<uint32_t>(data_[pos_ + 1]) << 16) |
               (static_cast<uint32_t>(data_[pos_ + 2]) << 8) | data_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    // A view of the next n bytes, consumed.
    bool bytes(size_t n, const uint8_t** out) {
        if (remaining() < n) return false;
        *out = data_ + pos_;
        pos_ += n;
        return true;
    }
    bool skip(size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Big-endian appenders for building headers.
inline void put_u8(std::string* out, uint8_t v) {
    out->push_back(static_cast<char>(v));
}
inline void put_u16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xff));
}
inline void put_u32(std::string* out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v & 0xffff));
}
