#pragma once
// What the benchmark programs share: the check that they run inside the
// private network namespace, the clocks they read, and the kernel's arrival
// time of a received datagram.

#include <net/if.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>

namespace bench_support {

// True inside tools/netns-run's namespace: loopback and its veth pair only.
inline bool in_private_netns() {
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) return false;
    int count = 0;
    bool only_lo = true;
    // Loopback, and the veth pair v0/v1 that tools/netns-run keeps inside.
    for (struct if_nameindex* i = list; i->if_index != 0; ++i, ++count)
        if (std::strcmp(i->if_name, "lo") != 0 && std::strcmp(i->if_name, "v0") != 0 &&
            std::strcmp(i->if_name, "v1") != 0)
            only_lo = false;
    if_freenameindex(list);
    return only_lo && count >= 1;
}

inline double realtime_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

inline double monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// The kernel's arrival time (SO_TIMESTAMPNS, real-time clock, ms) of the
// datagram `msg` received, or the present moment where it gave none.
inline double arrival_ms(msghdr& msg) {
    double ms = realtime_ms();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            ms = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
        }
    }
    return ms;
}

}  // namespace bench_support
