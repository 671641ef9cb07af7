#pragma once
// Datagrams read from a socket together, by one recvmmsg() call, and handed
// out one at a time: one system call per batch instead of one per datagram.
//
// Every slot holds the largest UDP payload, so no datagram is ever cut here:
// a reader with a smaller buffer learns the full length, as recvmsg() with
// MSG_TRUNC tells it. Each datagram keeps its sender and the count of
// datagrams the kernel had dropped on the socket when it was queued
// (SO_RXQ_OVFL, when the socket asked for it).
//
// The slots take 4 MiB of address space, of which only the pages that
// datagrams were written to become resident.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class ReceiveBatch {
public:
    // Datagrams read per system call.
    static constexpr unsigned kCapacity = 64;
    // The largest UDP payload (65,535 bytes less the headers) fits a slot.
    static constexpr size_t kSlotBytes = 65536;

    struct Datagram {
        const char* data;                // the whole datagram
        size_t length;                   // its length
        const sockaddr_storage* sender;  // valid until the next fill()
        bool has_drop_count;             // SO_RXQ_OVFL came with it
        uint32_t drop_count;             // datagrams dropped on the socket so far
    };

    ReceiveBatch() = default;
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Reads, without waiting, the datagrams waiting on `fd`, up to
    // kCapacity, replacing what the batch held: how many were read, or -1
    // (errno set; EAGAIN when nothing was waiting).
    int fill(int fd);
    bool empty() const { return next_ >= count_; }
    unsigned pending() const { return count_ - next_; }
    // The next datagram; only when !empty().
    Datagram take();
    // Forgets the datagrams not yet taken.
    void clear() { next_ = count_ = 0; }

private:
    static constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint32_t));

    void prepare();

    std::unique_ptr<char[]> slots_;
    std::array<mmsghdr, kCapacity> headers_{};
    std::array<iovec, kCapacity> iovecs_{};
    std::array<sockaddr_storage, kCapacity> senders_{};
    alignas(cmsghdr) char control_[kCapacity][kControlBytes]{};
    unsigned count_ = 0;
    unsigned next_ = 0;
    unsigned filled_ = 0;  // headers the last call rewrote
};
