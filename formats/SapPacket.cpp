/*
 * Decodes one SAP datagram into the packet's fields and builds plain IPv4 announcements. parse()
 * walks the header with a ByteReader and keeps an encrypted payload as raw bytes. It inflates a
 * compressed payload through zlib into a buffer capped at kMaxInflated, then splits an optional
 * payload type from the SDP text.
 */
#include "formats/SapPacket.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <cstring>

#include "formats/ByteReader.h"

namespace {

// Inflates a zlib stream of at most SapPacket::kMaxInflated bytes.
bool inflate_payload(const uint8_t* data, size_t size, std::string* out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    // The output is sized to the cap up front. A stream that would inflate further runs out of
    // room before its end, so inflate() does not return Z_STREAM_END and the payload is refused.
    out->assign(SapPacket::kMaxInflated, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t produced = out->size() - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
    out->resize(produced);
    return true;
}

}  // namespace

std::string SapPacket::parse(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    uint8_t flags = 0;
    uint8_t auth_words = 0;
    if (!in.u8(&flags) || !in.u8(&auth_words) || !in.u16(&hash)) return "shorter than a SAP header";
    // The version is the top three bits: a flags byte of 0x20 reads as version 1.
    const int version = flags >> 5;
    if (version != 1) return "SAP version " + std::to_string(version) + " is not 1";
    ipv6_origin = (flags & 0x10) != 0;
    deletion = (flags & 0x04) != 0;
    encrypted = (flags & 0x02) != 0;
    compressed = (flags & 0x01) != 0;
    const uint8_t* addr = nullptr;
    char text[INET6_ADDRSTRLEN] = {};
    if (!in.bytes(ipv6_origin ? 16 : 4, &addr)) return "ends inside the originating source";
    inet_ntop(ipv6_origin ? AF_INET6 : AF_INET, addr, text, sizeof text);
    origin = text;
    // The count is widened before the multiply: 255 words skip 1020 bytes.
    if (!in.skip(static_cast<size_t>(auth_words) * 4)) return "ends inside the authentication data";
    // The field is cleared here because a packet may be parsed again; the encrypted path returns
    // with it empty.
    payload_type.clear();
    if (encrypted) {
        // What follows cannot be read without the key; keep it whole.
        payload.assign(reinterpret_cast<const char*>(in.here()), in.remaining());
        return "";
    }
    std::string inflated;
    if (compressed) {
        if (!inflate_payload(in.here(), in.remaining(), &inflated)) return "the compressed payload cannot be inflated";
        in = ByteReader(reinterpret_cast<const uint8_t*>(inflated.data()), inflated.size());
    }
    static const char kSdpStart[] = "v=0";
    // A payload opening with v=0 names no type. Anything else must carry a NUL-terminated type
    // first, and the NUL itself is skipped.
    if (in.remaining() < 3 || std::memcmp(in.here(), kSdpStart, 3) != 0) {
        const void* nul = std::memchr(in.here(), 0, in.remaining());
        if (nul == nullptr) return "the payload type is not NUL-terminated";
        const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - in.here());
        payload_type.assign(reinterpret_cast<const char*>(in.here()), n);
        in.skip(n + 1);
    }
    payload.assign(reinterpret_cast<const char*>(in.here()), in.remaining());
    return "";
}

std::string SapPacket::build(bool deletion, uint16_t hash, const std::string& origin_ipv4, const std::string& sdp) {
    std::string out;
    // 0x20 sets version 1; the origin is IPv4, with no authentication, and the payload is neither
    // encrypted nor compressed.
    put_u8(&out, static_cast<uint8_t>(0x20 | (deletion ? 0x04 : 0)));
    put_u8(&out, 0);
    put_u16(&out, hash);
    in_addr a{};
    // When origin_ipv4 is not a dotted quad, a stays zeroed.
    inet_pton(AF_INET, origin_ipv4.c_str(), &a);
    out.append(reinterpret_cast<const char*>(&a.s_addr), 4);  // already in network order
    out += "application/sdp";
    out.push_back('\0');
    out += sdp;
    return out;
}
