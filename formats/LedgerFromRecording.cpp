#include "formats/LedgerFromRecording.h"

#include <sys/stat.h>

#include <memory>

#include "formats/ByteReader.h"
#include "media/LedgerSidecar.h"

namespace {

// The 16-bit source id of an RTP version 1 packet: the first option of type
// 1, walked while options follow (byte 1 bit 0) until the option with the
// last-option bit or one of length 0; 0 when there is none. Every option is
// checked to lie within the packet before it is read.
uint16_t rtpv1_source_id(const uint8_t* data, size_t length) {
    if (length < 8 || (data[1] & 0x01) == 0) return 0;
    size_t at = 8;
    while (at + 2 <= length) {
        const uint8_t kind = data[at];
        const size_t words = data[at + 1];
        if (words == 0 || at + 4 * words > length) return 0;
        if ((kind >> 1) == 1) return static_cast<uint16_t>((data[at + 2] << 8) | data[at + 3]);
        if (kind & 0x01) return 0;
        at += 4 * words;
    }
    return 0;
}

}  // namespace

void LedgerFromRecording::feed(QualityLedger* ledger, const Kiv_Hdr& header, const uint8_t* data, size_t length) {
    const uint64_t arrival_us = static_cast<uint64_t>(header.ts) * 1000;
    if (header.channel == KIV_CH_TIME) {
        ledger->close_at(arrival_us);
        return;
    }
    if (header.channel == KIV_CH_SESSION) {
        ledger->add_control(arrival_us, static_cast<uint32_t>(length));
        return;
    }
    if (header.channel != KIV_CH_DATA || data == nullptr || length == 0) {
        ledger->add_malformed(1);
        return;
    }
    ByteReader r(data, length);
    uint8_t b0 = 0, b1 = 0;
    uint16_t seq = 0, confid = 0;
    uint32_t ts = 0, ssrc = 0;
    LedgerPacket p;
    p.arrival_us = arrival_us;
    p.bytes = static_cast<uint32_t>(length);
    switch (data[0] >> 6) {
    case 2:  // RTP: V P X CC, M PT, sequence number, time stamp, SSRC
        if (!r.u8(&b0) || !r.u8(&b1) || !r.u16(&seq) || !r.u32(&ts) || !r.u32(&ssrc)) break;
        p.source = {LedgerProtocol::kRtp, ssrc, 0, 0};
        p.seq = seq;
        p.rtp_ts = ts;
        p.clock_rate = QualityLedger::clock_rate_of(b1 & 0x7f);
        ledger->add_data(p);
        return;
    case 1:  // RTP version 1: time stamps are in ms
        if (!r.u8(&b0) || !r.u8(&b1) || !r.u16(&seq) || !r.u32(&ts)) break;
        p.source = {LedgerProtocol::kRtpV1, rtpv1_source_id(data, length), 0, 0};
        p.seq = seq;
        p.rtp_ts = ts;
        p.clock_rate = 1000;
        ledger->add_data(p);
        return;
    case 0:  // vat: version, flags and format, conference id, 8 kHz time stamp
        if (!r.u8(&b0) || !r.u8(&b1) || !r.u16(&confid) || !r.u32(&ts)) break;
        p.source = {LedgerProtocol::kVat, 0, 0, confid};
        p.rtp_ts = ts;
        p.clock_rate = 8000;
        ledger->add_data(p);
        return;
    default:
        break;
    }
    ledger->add_malformed(1);
}

int LedgerFromRecording::compute(const std::string& prefix, MediumFigures* out) {
    *out = MediumFigures();
    KivFile file(0);
    const int rc = file.open(prefix, 1);
    if (rc != KIV_READ_ONLY) return rc;
    QualityLedger ledger;
    if (file.record_count() > 0) {
        file.goto_start();
        for (uint32_t n = file.record_count(); n > 0; --n) {
            Kiv_Hdr h;
            std::unique_ptr<char[]> data;
            const int read = file.read(&h, &data);
            if (read != KIV_OK && read != KIV_END) return read;
            feed(&ledger, h, reinterpret_cast<const uint8_t*>(data.get()), data ? h.len : 0);
            if (read == KIV_END) break;
        }
    }
    *out = ledger.figures();
    out->from_files = true;
    out->buffer_drops = -1;
    return KIV_OK;
}

int LedgerFromRecording::ledger_for(const std::string& prefix, MediumFigures* out, std::string* source,
                                    std::string* note) {
    note->clear();
    const std::string sidecar = LedgerSidecar::name_for(prefix);
    struct stat st;
    if (::stat(sidecar.c_str(), &st) == 0) {
        std::string error;
        if (LedgerSidecar::read(sidecar, out, &error)) {
            *source = "sidecar";
            return KIV_OK;
        }
        *note = error;
    }
    *source = "files";
    return compute(prefix, out);
}
