/*
 * Bounds checks for each packet format a medium stores or replays, each returning null for a
 * usable datagram or a short reason. They test only the lengths that the headers and the option or
 * packet chains declare, so later field reads stay inside the datagram. walk_rtpv1_options also
 * records where the RTP v1 option chain ends and where its first SSRC option lies.
 */
#include "media/PacketFormat.h"

#include <cstring>

namespace pkt {

const char* check_vat_data(ByteView v) {
    if (!v.has(0, kVatHeader)) return "truncated vat header";
    return nullptr;
}

const char* check_vat_ctrl(ByteView v) {
    if (!v.has(0, kVatCtrlHeader)) return "truncated vat control header";
    // For an ID message, the name must end with a NUL inside the datagram, so a later string read
    // stops before the datagram's end.
    if (v.u8(1) == kVatCtrlId && std::memchr(v.data() + kVatCtrlHeader, '\0', v.size() - kVatCtrlHeader) == nullptr)
        return "vat ID text without its NUL";
    return nullptr;
}

const char* check_rtp_data(ByteView v) {
    if (!v.has(0, kRtpHeader)) return "truncated RTP header";
    uint8_t b0 = v.u8(0);
    // The header is the fixed 12 bytes plus four per CSRC, so a CC of 2 gives a 20-byte header.
    size_t header = kRtpHeader + 4u * (b0 & 0x0F);
    if (!v.has(0, header)) return "CSRC list past the end";
    if (b0 & 0x10) {
        if (!v.has(header, 4)) return "truncated RTP header extension";
        // Bytes 2-3 of the extension count its words after its own 4 bytes, so a count of 3 adds
        // 16 bytes.
        header += 4 + 4u * v.be16(header + 2);
        if (!v.has(0, header)) return "RTP header extension past the end";
    }
    if (b0 & 0x20) {
        size_t padding = v.u8(v.size() - 1);
        // The count in the last byte includes that byte itself, so a count of 0, or one larger
        // than the bytes after the headers, is refused.
        if (padding == 0 || padding > v.size() - header) return "bad RTP padding";
    }
    return nullptr;
}

const char* check_rtcp(ByteView v) {
    if (!v.has(0, kRtcpMin)) return "truncated RTCP header";
    size_t off = 0;
    while (off < v.size()) {
        if (!v.has(off, 4)) return "truncated RTCP packet";
        // A length field of 6 gives a 28-byte packet; the loop ends only when the packets fill the
        // datagram exactly.
        size_t len = 4u * (static_cast<size_t>(v.be16(off + 2)) + 1);
        if (!v.has(off, len)) return "RTCP packet past the end";
        off += len;
    }
    return nullptr;
}

bool walk_rtpv1_options(ByteView v, V1Options* out) {
    *out = V1Options{};
    if (!v.has(0, kRtpV1Header)) return false;
    if ((v.u8(1) & kV1Options) == 0) return true;
    size_t off = kRtpV1Header;
    for (;;) {
        if (!v.has(off, 2)) return false;  // the chain ran out before its last option
        size_t words = v.u8(off + 1);
        if (words == 0) break;
        if (!v.has(off, 4 * words)) return false;
        if ((v.u8(off) >> 1) == kV1OptSsrc && out->ssrc_at < 0) out->ssrc_at = static_cast<long>(off);
        bool last = (v.u8(off) & kV1OptLast) != 0;
        off += 4 * words;
        if (last) break;
    }
    out->end = off;
    return true;
}

const char* check_rtpv1_data(ByteView v) {
    if (!v.has(0, kRtpV1Header)) return "truncated RTP v1 header";
    V1Options o;
    if (!walk_rtpv1_options(v, &o)) return "RTP v1 option chain past the end";
    return nullptr;
}

const char* check_rtpv1_ctrl(ByteView v) {
    if (!v.has(0, kRtcpMin)) return "truncated RTP v1 control header";
    return nullptr;
}

}  // namespace pkt
