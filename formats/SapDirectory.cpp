/*
 * Maintains the SAP directory. Each datagram is parsed as a SapPacket, checked, and its SDP read
 * by SdpReader, and the result is stored in a map under (origin, hash). offer() decides between
 * adding, replacing, deleting and rejecting, and expire() drops entries by last-seen time.
 * entries() hands out pointers into the map, which stay valid until an offer or expire removes
 * that entry.
 */
#include "formats/SapDirectory.h"

#include "formats/SapPacket.h"
#include "formats/SdpReader.h"

SapDirectory::Outcome SapDirectory::offer(const uint8_t* data, size_t size, uint32_t now_ms, std::string* error) {
    SapPacket p;
    // An empty text means the parse succeeded.
    std::string why = p.parse(data, size);
    if (!why.empty()) {
        *error = why;
        return kRejected;
    }
    return offer(p, now_ms, error);
}

SapDirectory::Outcome SapDirectory::offer(const SapPacket& p, uint32_t now_ms, std::string* error) {
    const Key key(p.origin, p.hash);
    if (p.deletion) {
        // A deletion names its session by key; its payload (often just the
        // o= line) is not needed.
        if (entries_.erase(key) > 0) return kDeleted;
        return kIgnored;
    }
    if (p.encrypted) {
        *error = "the announcement is encrypted";
        return kRejected;
    }
    // A missing payload type is taken to be SDP.
    if (!p.payload_type.empty() && p.payload_type != "application/sdp") {
        *error = "the payload type \"" + p.payload_type + "\" is not application/sdp";
        return kRejected;
    }
    // The SDP is parsed before anything changes, so a rejected text leaves the directory as it
    // was.
    SdpReader::Result r = SdpReader::parse(p.payload);
    if (!r.ok) {
        *error = "the announced description is malformed: " + r.error;
        return kRejected;
    }
    // The same key announced again refreshes its entry and counts as replaced.
    Outcome outcome = kReplaced;
    if (entries_.find(key) == entries_.end()) {
        outcome = kAdded;
        // A changed session is announced with a new hash: it replaces the
        // entry of the same origin whose o= names the same session.
        for (auto old = entries_.begin(); old != entries_.end(); ++old) {
            const SessionDescription& s = old->second.session;
            if (old->first.first == p.origin && s.origin_user == r.session.origin_user &&
                s.session_id == r.session.session_id && s.origin_address == r.session.origin_address) {
                entries_.erase(old);
                outcome = kReplaced;
                break;
            }
        }
        // The size limit applies only to real additions; replacements still succeed when the
        // directory is full.
        if (outcome == kAdded && entries_.size() >= kMaxEntries) {
            *error = "the directory is full";
            return kRejected;
        }
    }
    Entry& e = entries_[key];
    e.origin = p.origin;
    e.hash = p.hash;
    e.sdp = p.payload;
    e.session = std::move(r.session);
    e.last_seen_ms = now_ms;
    return outcome;
}

size_t SapDirectory::expire(uint32_t now_ms) {
    size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Unsigned subtraction survives clock wraparound: last seen at 0xFFFFFF00 and now at 0x100
        // gives 512 ms.
        if (now_ms - it->second.last_seen_ms >= timeout_ms_) {
            it = entries_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

std::vector<const SapDirectory::Entry*> SapDirectory::entries() const {
    std::vector<const Entry*> out;
    // Iterating the map yields the entries in key order: by origin, then by hash.
    for (const auto& e : entries_) out.push_back(&e.second);
    return out;
}
