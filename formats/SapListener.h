#pragma once
// Listens for session announcements (SAP) on multicast groups and keeps
// what they announce in a SapDirectory. It owns one UDP socket per group,
// bound to the group's address and port and joined to it; whoever runs
// the event loop watches fds() and calls receive() when one is readable
// (the window through the interpreter's file handlers, the command-line
// tool through poll() in run_for()).
//
// Nothing read from the network is trusted: every datagram goes through
// SapPacket and SapDirectory, which bound what they keep; datagrams that
// cannot be read are counted and the latest reasons kept for display.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "formats/SapDirectory.h"

class SapListener {
public:
    struct Endpoint {
        std::string group;  // IPv4 multicast group, dotted quad
        uint16_t port = 0;
    };
    // The global scope's group and the two administrative scopes' groups.
    static std::vector<Endpoint> standard_endpoints();

    // Reasons of unreadable datagrams kept for display.
    static constexpr size_t kMaxProblems = 20;

    explicit SapListener(uint32_t timeout_ms = SapDirectory::kDefaultTimeoutMs);
    ~SapListener();
    SapListener(const SapListener&) = delete;
    SapListener& operator=(const SapListener&) = delete;

    // Opens and joins every endpoint (closing what was open before).
    // Returns an empty text when at least one could be joined; else why
    // none could. Endpoints that failed are named in problems().
    std::string open(const std::vector<Endpoint>& endpoints = standard_endpoints());
    void close();
    bool is_open() const { return !sockets_.empty(); }

    // The sockets to watch for reading.
    std::vector<int> fds() const;
    // Reads the datagrams waiting on fd (without blocking) into the
    // directory; returns how many were read.
    size_t receive(int fd, uint32_t now_ms);
    // Waits for announcements for duration_ms (poll on every socket).
    void run_for(uint32_t duration_ms);

    // Drops sessions no longer announced; returns how many.
    size_t expire(uint32_t now_ms) { return directory_.expire(now_ms); }

    const SapDirectory& directory() const { return directory_; }
    // Counts up whenever the listed sessions change (added, replaced,
    // deleted, expired), so that a window redraws only then.
    uint64_t generation() const { return generation_; }
    size_t received() const { return received_; }
    size_t rejected() const { return rejected_; }
    const std::deque<std::string>& problems() const { return problems_; }
    // Forgets the reasons kept (after they were shown).
    void clear_problems() { problems_.clear(); }

    // Milliseconds on a steady clock (the directory's time base).
    static uint32_t now_ms();

private:
    void problem(const std::string& text);

    struct Socket {
        int fd = -1;
        Endpoint endpoint;
    };
    std::vector<Socket> sockets_;
    SapDirectory directory_;
    uint64_t generation_ = 0;
    size_t received_ = 0;
    size_t rejected_ = 0;
    std::deque<std::string> problems_;
};
