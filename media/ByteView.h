#pragma once
// Bounds-checked access to the bytes of one datagram or record.
//
// Every field of a packet is read through a view that knows the length of
// what was received; a field that does not lie wholly inside the view is
// never read. Multi-byte fields are big-endian (network order) and are
// assembled with shifts, never by casting a struct onto the buffer.

#include <cstddef>
#include <cstdint>

class ByteView {
public:
    ByteView(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), n_(size) {}

    size_t size() const { return n_; }
    const uint8_t* data() const { return p_; }
    // True when `count` bytes starting at `offset` lie inside the view.
    bool has(size_t offset, size_t count) const { return offset <= n_ && count <= n_ - offset; }

    // Readers; the caller has checked has() for the field.
    uint8_t u8(size_t off) const { return p_[off]; }
    uint16_t be16(size_t off) const { return static_cast<uint16_t>((p_[off] << 8) | p_[off + 1]); }
    uint32_t be32(size_t off) const {
        return (static_cast<uint32_t>(p_[off]) << 24) | (static_cast<uint32_t>(p_[off + 1]) << 16) |
               (static_cast<uint32_t>(p_[off + 2]) << 8) | static_cast<uint32_t>(p_[off + 3]);
    }

private:
    const uint8_t* p_;
    size_t n_;
};

inline uint16_t get_be16(const char* p) {
    auto* u = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}
inline uint32_t get_be32(const char* p) {
    auto* u = reinterpret_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
           (static_cast<uint32_t>(u[2]) << 8) | static_cast<uint32_t>(u[3]);
}
inline void put_be16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v & 0xFF);
}
inline void put_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>((v >> 16) & 0xFF);
    p[2] = static_cast<char>((v >> 8) & 0xFF);
    p[3] = static_cast<char>(v & 0xFF);
}
