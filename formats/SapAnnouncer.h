#pragma once
// Announces one session by SAP while it lasts: the SDP text goes to the
// announcement group of the session's scope, again whenever announce() is
// called (the caller's timer sets the interval), and a deletion goes out
// when it stops, so that listeners drop it at once.

#include <cstdint>
#include <string>

#include "formats/SessionDescription.h"

class SapAnnouncer {
public:
    SapAnnouncer() = default;
    ~SapAnnouncer();
    SapAnnouncer(const SapAnnouncer&) = delete;
    SapAnnouncer& operator=(const SapAnnouncer&) = delete;

    // The group announcements of a session go to: the administrative
    // scopes' group when every medium lies in 239.0.0.0/8, else the
    // global one.
    static std::string group_for(const SessionDescription& session);

    // Opens the socket and sends the first announcement of `sdp` to
    // group:port with the given TTL. Empty text on success, else why not.
    std::string start(const std::string& sdp, const std::string& group, uint16_t port, int ttl);
    // Sends the announcement again; false when it could not be sent.
    bool announce();
    // Sends the deletion and closes (nothing when not started).
    void stop();
    bool active() const { return fd_ >= 0; }
    size_t sent() const { return sent_; }

private:
    bool send(bool deletion);
    int fd_ = -1;
    std::string sdp_;
    std::string origin_;
    uint16_t hash_ = 0;
    size_t sent_ = 0;
};
