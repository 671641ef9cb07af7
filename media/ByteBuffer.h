#pragma once
// An owned byte buffer: a medium's receive buffer and the copies of the
// control packets it sends again. Replacing the bytes frees the old ones;
// size 0 holds none. Callers borrow it for one call (as a Datagram or a
// pointer argument) and never keep a pointer into it.

#include <cstring>
#include <memory>

#include "media/Datagram.h"

class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(int size) { reset(size); }

    // Replaces the bytes by `size` zeroed bytes (none for 0 or less).
    void reset(int size) {
        bytes_.reset(size > 0 ? new char[static_cast<size_t>(size)]() : nullptr);
        size_ = size > 0 ? size : 0;
    }
    // Replaces the bytes by a copy of the `len` bytes at `src` (none for 0
    // or less).
    void assign(const char* src, int len) {
        reset(len);
        if (size_ > 0) std::memcpy(bytes_.get(), src, static_cast<size_t>(size_));
    }

    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    int size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The buffer as a received datagram of `len` bytes, for one call.
    Datagram datagram(int len) { return Datagram{bytes_.get(), len, size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    int size_ = 0;
};
