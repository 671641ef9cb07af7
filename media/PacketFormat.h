#pragma once
// Wire formats of the packets a medium records and plays: vat audio data and
// vat control, RTP version 1 data, RTP version 2 data and RTCP. All fields are
// big-endian.
//
//   vat data     byte 0 version (top two bits 0) and six header bits,
//                byte 1 bit 7 start of talkspurt, bits 0-4 audio format,
//                bytes 2-3 conference id, bytes 4-7 time stamp (8 kHz samples).
//   vat control  byte 0 version, byte 1 type (1 ID with a NUL-terminated name
//                from byte 4, 2 DONE), bytes 2-3 conference id.
//   RTP v2       byte 0 V(2) P(1) X(1) CC(4), byte 1 M(1) PT(7), bytes 2-3
//                sequence number, 4-7 time stamp, 8-11 SSRC, then CC CSRCs,
//                an optional extension (4 bytes + length words) and payload
//                with optional padding (count in the last byte).
//   RTCP         a compound of packets, each 4 bytes + 4 x its length field;
//                bytes 4-7 of the first carry the sender's SSRC.
//   RTP v1       byte 0 version and a 6-bit channel, byte 1 bit 0 options
//                follow, bit 1 sync (end of unit); bytes 2-3 sequence number,
//                4-7 time stamp; options from byte 8, each: byte 0 bit 0 last
//                option, bits 1-7 type; byte 1 length in 32-bit words; the
//                SSRC option (type 1) carries a 16-bit source id in bytes 2-3.
//
// The check functions say whether a datagram can be handled without reading
// beyond its end; they return null when it can and a short reason otherwise.

#include <cstddef>
#include <cstdint>

#include "media/ByteView.h"

namespace pkt {

constexpr size_t kVatHeader = 8;
constexpr size_t kVatCtrlHeader = 4;
constexpr size_t kRtpHeader = 12;
constexpr size_t kRtpV1Header = 8;
constexpr size_t kRtcpMin = 8;

// Largest UDP payload over IPv4 (65535 - 20 - 8): a datagram, and so a stored
// or replayed packet, is never longer.
constexpr size_t kMaxDatagram = 65507;

// Protocol version: the top two bits of the first byte (0 vat, 1 RTP v1, 2 RTP v2).
inline int version_of(uint8_t b0) { return b0 >> 6; }

// vat fields.
constexpr uint8_t kVatTalkspurt = 0x80;
inline int vat_format(const char* p) { return static_cast<uint8_t>(p[1]) & 0x1F; }
constexpr uint8_t kVatCtrlId = 1;
constexpr uint8_t kVatCtrlDone = 2;

// RTP v2 fields.
constexpr uint8_t kRtpMarker = 0x80;
inline int rtp_pt(const char* p) { return static_cast<uint8_t>(p[1]) & 0x7F; }

// RTP v1 fields (bit 0 is the least significant bit).
constexpr uint8_t kV1Options = 0x01;  // byte 1: options follow
constexpr uint8_t kV1Sync = 0x02;     // byte 1: sync (end of unit)
constexpr uint8_t kV1OptLast = 0x01;  // option byte 0: last option
constexpr int kV1OptSsrc = 1;         // option type of the SSRC option

const char* check_vat_data(ByteView v);
const char* check_vat_ctrl(ByteView v);
const char* check_rtp_data(ByteView v);
const char* check_rtcp(ByteView v);
const char* check_rtpv1_data(ByteView v);
const char* check_rtpv1_ctrl(ByteView v);

// The walk over the options of an RTP v1 packet: it starts at byte 8 when the
// options-follow bit is set and goes on while the current option's length is
// non-zero, stopping after the option with the last-option bit.
struct V1Options {
    size_t end = kRtpV1Header;  // offset where the walk ended
    long ssrc_at = -1;          // offset of the first SSRC option, -1 if none
};
// False when an option runs past the end of the datagram (or the chain ends
// without its last option).
bool walk_rtpv1_options(ByteView v, V1Options* out);

// Channel field of an RTP v1 packet as this system writes it: the version
// bits are kept, the six channel bits carry the high byte of the conference
// id shifted left by two with the two low bits of the old channel.
inline uint8_t rtpv1_channel_byte(uint8_t b0, uint16_t confid) {
    return static_cast<uint8_t>((b0 & 0xC0) | ((((confid >> 8) << 2) | (b0 & 0x03)) & 0x3F));
}

}  // namespace pkt
