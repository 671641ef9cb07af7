#include "net/ReceiveBatch.h"

#include <cstring>

void ReceiveBatch::prepare() {
    // The call rewrites the lengths and flags of the headers it filled; the
    // others are as set here.
    unsigned used = kCapacity;
    if (!slots_) {
        slots_.reset(new char[kCapacity * kSlotBytes]);  // left unwritten: not resident
    } else {
        used = filled_;
    }
    filled_ = 0;
    for (unsigned i = 0; i < used; ++i) {
        iovecs_[i].iov_base = slots_.get() + i * kSlotBytes;
        iovecs_[i].iov_len = kSlotBytes;
        msghdr& m = headers_[i].msg_hdr;
        m.msg_name = &senders_[i];
        m.msg_namelen = sizeof senders_[i];
        m.msg_iov = &iovecs_[i];
        m.msg_iovlen = 1;
        m.msg_control = control_[i];
        m.msg_controllen = kControlBytes;
        m.msg_flags = 0;
        headers_[i].msg_len = 0;
    }
}

int ReceiveBatch::fill(int fd) {
    clear();
    prepare();
    // MSG_TRUNC: each length is the datagram's own, even beyond a slot.
    int n = ::recvmmsg(fd, headers_.data(), kCapacity, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
        filled_ = 1;  // at most the first header was touched
        return -1;
    }
    count_ = filled_ = static_cast<unsigned>(n);
    return n;
}

ReceiveBatch::Datagram ReceiveBatch::take() {
    unsigned i = next_++;
    msghdr& m = headers_[i].msg_hdr;
    Datagram d{slots_.get() + i * kSlotBytes, headers_[i].msg_len, &senders_[i], false, 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(&d.drop_count, CMSG_DATA(c), sizeof d.drop_count);
            d.has_drop_count = true;
        }
    }
    return d;
}
