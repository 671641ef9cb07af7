#pragma once
// One session announcement (SAP) datagram. Header, all fields big-endian:
//   0  1  V(3 bits, must be 1) A(1: origin is IPv6) R(1, reserved)
//         T(1: 0 announcement, 1 deletion) E(1: encrypted) C(1: compressed)
//   1  1  authentication data length in 32-bit words
//   2  2  message id hash
//   4  4 or 16  originating source (IPv4 or IPv6 by A)
//   .. 4 x auth length   authentication data (read past, never trusted)
//   .. optional payload type: a NUL-terminated MIME type, absent when the
//      payload starts with "v=0"
//   .. payload (an SDP text)

#include <cstddef>
#include <cstdint>
#include <string>

class SapPacket {
public:
    // Where sessions are announced: the global scope's group and the
    // administrative scopes' groups (local and organisation), all on one port.
    static constexpr const char* kGlobalGroup = "224.2.127.254";
    static constexpr const char* kAdminLocalGroup = "239.255.255.255";
    static constexpr const char* kAdminOrganisationGroup = "239.195.255.255";
    static constexpr uint16_t kPort = 9875;

    bool deletion = false;
    bool encrypted = false;
    bool compressed = false;
    bool ipv6_origin = false;
    uint16_t hash = 0;
    std::string origin;        // originating source as text
    std::string payload_type;  // empty when the packet names none
    std::string payload;       // the SDP text (inflated when compressed; raw bytes when encrypted)

    // Largest inflated payload accepted: a description is a few KiB, and a
    // small datagram must not inflate into a large allocation.
    static constexpr size_t kMaxInflated = 64 * 1024;

    // Reads one datagram; a compressed payload (zlib) is inflated. Returns
    // an empty text on success, else why it cannot be read (the packet is
    // then left partly filled and unused).
    std::string parse(const uint8_t* data, size_t size);

    // Builds an announcement (or deletion) of `sdp` from an IPv4 origin,
    // with the payload type "application/sdp".
    static std::string build(bool deletion, uint16_t hash, const std::string& origin_ipv4, const std::string& sdp);
};
