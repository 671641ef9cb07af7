#pragma once
// The sessions currently announced by SAP, keyed by (originating source,
// message id hash). An announcement adds its session or replaces the one
// it updates, a deletion removes it, and a session that has not been
// announced for `timeout_ms` expires. Time is passed in by the caller
// (milliseconds on any clock), so that expiry can be tested exactly.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "formats/SessionDescription.h"

class SapPacket;

class SapDirectory {
public:
    struct Entry {
        std::string origin;
        uint16_t hash = 0;
        std::string sdp;             // the announced text
        SessionDescription session;  // the text read
        uint32_t last_seen_ms = 0;
    };

    // What an offered packet did.
    enum Outcome {
        kAdded,     // a new session
        kReplaced,  // a session already listed, announced again or updated
        kDeleted,   // a deletion removed a listed session
        kIgnored,   // a deletion of a session not listed
        kRejected,  // not usable: `error` says why
    };

    // Sessions expire after this long without an announcement (RFC 2974
    // suggests ten announcement intervals or one hour, whichever is larger).
    static constexpr uint32_t kDefaultTimeoutMs = 60 * 60 * 1000;
    // Upper bound on listed sessions: a flood of announcements must not
    // grow the directory without end.
    static constexpr size_t kMaxEntries = 4096;

    explicit SapDirectory(uint32_t timeout_ms = kDefaultTimeoutMs) : timeout_ms_(timeout_ms) {}

    Outcome offer(const SapPacket& packet, uint32_t now_ms, std::string* error);
    // Reads a datagram and offers it.
    Outcome offer(const uint8_t* data, size_t size, uint32_t now_ms, std::string* error);
    // Drops the sessions not announced within the timeout; returns how many.
    size_t expire(uint32_t now_ms);

    // The listed sessions in key order.
    std::vector<const Entry*> entries() const;
    size_t size() const { return entries_.size(); }

private:
    using Key = std::pair<std::string, uint16_t>;
    uint32_t timeout_ms_;
    std::map<Key, Entry> entries_;
};
