#pragma once
// One received datagram as it travels from the socket to the protocol's
// handler: its bytes, its length and the room of the buffer it lies in
// (a handler that rewrites it, such as adding an RTP v1 SSRC option, may
// grow it up to the room, never beyond).

#include <cstddef>

#include "media/ByteView.h"

struct Datagram {
    char* data = nullptr;
    int len = 0;   // bytes received
    int room = 0;  // bytes the buffer holds

    ByteView view() const { return ByteView(data, len > 0 ? static_cast<size_t>(len) : 0); }
};
