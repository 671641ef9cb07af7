// The quality ledger computed from a recording's files: a hand-written
// recording with known losses, a duplicate, a sequence wrap, a silence,
// control and malformed records and every protocol gives exact figures;
// the sidecar is preferred when there is a readable one; cut files give
// fewer figures, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/LedgerFromRecording.h"
#include "media/LedgerSidecar.h"
#include "tests/formats/FormatsTestSupport.h"

namespace {

using namespace formats_test;

constexpr uint32_t kA = 0x11111111;  // PCMU, 8 kHz
constexpr uint32_t kB = 0x22222222;  // H.261, 90 kHz

std::string vat(uint16_t confid, uint32_t ts) {
    std::string p = {0, static_cast<char>(0x80), static_cast<char>(confid >> 8), static_cast<char>(confid & 0xff)};
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((ts >> s) & 0xff);
    return p + std::string(160, '\x7f');
}

// RTP version 1 with the source id option (type 1, last option, one word).
std::string rtpv1(uint16_t seq, uint32_t ts, uint16_t id) {
    std::string p = {0x40, 0x01, static_cast<char>(seq >> 8), static_cast<char>(seq & 0xff)};
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((ts >> s) & 0xff);
    p += {0x03, 0x01, static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
    return p + "abcd";
}

std::vector<Record> recording() {
    return {
        rec(1000, KIV_CH_DATA, rtp(100, 0, kA), NEW_TS | NEW_SP | NEW_FMT),
        rec(1020, KIV_CH_DATA, rtp(101, 160, kA)),
        rec(1040, KIV_CH_DATA, rtp(103, 480, kA)),  // 102 lost
        rec(1050, KIV_CH_SESSION, rtcp(kA)),
        rec(1060, KIV_CH_DATA, rtp(104, 640, kA)),
        rec(1061, KIV_CH_DATA, rtp(104, 640, kA)),  // the same packet again
        rec(2000, KIV_CH_DATA, rtp(65535, 0, kB, 31), NEW_TS | NEW_SP | NEW_FMT),
        rec(2040, KIV_CH_DATA, rtp(0, 3600, kB, 31)),
        rec(2080, KIV_CH_DATA, rtp(2, 7200, kB, 31)),                               // 1 lost after the wrap
        rec(2100, KIV_CH_DATA, std::string("\x80\x00", 2)),                         // too short for an RTP header
        rec(2200, KIV_CH_DATA, std::string("\xc0\x00", 2) + std::string(10, 'x')),  // version 3
        rec(3000, KIV_CH_DATA, vat(0x1234, 0), NEW_TS | NEW_SP),
        rec(3020, KIV_CH_DATA, vat(0x1234, 160)),
        rec(3500, KIV_CH_DATA, rtpv1(5, 3500, 0x0777), NEW_TS | NEW_SP),
        rec(20000, KIV_CH_DATA, rtp(105, 800, kA), NEW_TS),  // A after a long pause
        rec(25000, KIV_CH_TIME, ""),                         // the end mark
    };
}

class LedgerFromRecordingTest : public ::testing::Test {
protected:
    void SetUp() override { write_recording(prefix(), recording()); }
    std::string prefix() const { return dir_ / "talk"; }
    TempDir dir_;
};

TEST_F(LedgerFromRecordingTest, GivesTheExactLedgerOfAHandWrittenRecording) {
    MediumFigures m;
    ASSERT_EQ(LedgerFromRecording::compute(prefix(), &m), KIV_OK);
    EXPECT_TRUE(m.from_files);
    EXPECT_EQ(m.buffer_drops, -1);
    EXPECT_EQ(m.ssrc_changes, 0u);
    EXPECT_EQ(m.datagrams, 13u);
    EXPECT_EQ(m.bytes, 6 * 32u + 3 * 32u + 2 * 168u + 16u + 8u);
    EXPECT_EQ(m.malformed, 2u);
    EXPECT_EQ(m.first_ms, 1000u);
    EXPECT_EQ(m.last_ms, 25000u);
    EXPECT_EQ(m.longest_silence_ms, 16500u);
    EXPECT_EQ(m.longest_silence_start_ms, 3500u);
    ASSERT_EQ(m.sources.size(), 4u);

    const SourceFigures& vat_source = m.sources[0];
    EXPECT_EQ(vat_source.source.protocol, LedgerProtocol::kVat);
    EXPECT_EQ(vat_source.source.confid, 0x1234);
    EXPECT_EQ(vat_source.packets, 2u);
    EXPECT_EQ(vat_source.bytes, 336u);
    EXPECT_EQ(vat_source.expected, 0u);
    EXPECT_DOUBLE_EQ(vat_source.jitter_ts, 0.0);

    const SourceFigures& v1 = m.sources[1];
    EXPECT_EQ(v1.source.protocol, LedgerProtocol::kRtpV1);
    EXPECT_EQ(v1.source.ssrc, 0x0777u);
    EXPECT_EQ(v1.packets, 1u);
    EXPECT_EQ(v1.clock_rate, 1000u);

    const SourceFigures& a = m.sources[2];
    EXPECT_EQ(a.source.ssrc, kA);
    EXPECT_EQ(a.source.addr, 0u);
    EXPECT_EQ(a.packets, 6u);
    EXPECT_EQ(a.bytes, 192u);
    EXPECT_EQ(a.expected, 6u);
    EXPECT_EQ(a.lost, 1u);
    EXPECT_EQ(a.duplicates, 1u);
    EXPECT_EQ(a.out_of_order, 0u);
    EXPECT_EQ(a.clock_rate, 8000u);
    // Transit 8000, 8000, 7840, 7840, 159200 ticks: J = 0, 10, 9.375, 9468.7890625.
    EXPECT_DOUBLE_EQ(a.jitter_ts, 9468.7890625);
    EXPECT_DOUBLE_EQ(a.jitter_ms, 9468.7890625 / 8);
    EXPECT_EQ(a.longest_silence_ms, 18939u);
    EXPECT_EQ(a.longest_silence_start_ms, 1061u);
    EXPECT_EQ(a.first_ms, 1000u);
    EXPECT_EQ(a.last_ms, 20000u);

    const SourceFigures& b = m.sources[3];
    EXPECT_EQ(b.source.ssrc, kB);
    EXPECT_EQ(b.packets, 3u);
    EXPECT_EQ(b.expected, 4u);
    EXPECT_EQ(b.lost, 1u);
    EXPECT_EQ(b.clock_rate, 90000u);
    EXPECT_DOUBLE_EQ(b.jitter_ts, 0.0);
    EXPECT_EQ(b.longest_silence_ms, 40u);
    EXPECT_EQ(b.longest_silence_start_ms, 2000u);
}

TEST_F(LedgerFromRecordingTest, PrefersAReadableSidecar) {
    MediumFigures computed, got;
    std::string source, note;
    ASSERT_EQ(LedgerFromRecording::ledger_for(prefix(), &got, &source, &note), KIV_OK);
    EXPECT_EQ(source, "files");
    EXPECT_EQ(note, "");
    ASSERT_EQ(LedgerFromRecording::compute(prefix(), &computed), KIV_OK);
    EXPECT_EQ(got, computed);

    MediumFigures live = computed;
    live.from_files = false;
    live.buffer_drops = 3;
    live.sources.pop_back();
    std::string error;
    ASSERT_TRUE(LedgerSidecar::write(LedgerSidecar::name_for(prefix()), live, &error)) << error;
    ASSERT_EQ(LedgerFromRecording::ledger_for(prefix(), &got, &source, &note), KIV_OK);
    EXPECT_EQ(source, "sidecar");
    EXPECT_EQ(got.buffer_drops, 3);
    EXPECT_EQ(got.sources.size(), 3u);

    // A damaged sidecar: computed from the files, and said why.
    spit(LedgerSidecar::name_for(prefix()), "{\"format\": 1,");
    ASSERT_EQ(LedgerFromRecording::ledger_for(prefix(), &got, &source, &note), KIV_OK);
    EXPECT_EQ(source, "files");
    EXPECT_EQ(note.rfind("LedgerSidecar::read(): " + LedgerSidecar::name_for(prefix()) + ": ", 0), 0u) << note;
    EXPECT_EQ(got, computed);
}

TEST_F(LedgerFromRecordingTest, AMissingRecordingIsAnError) {
    MediumFigures m;
    m.datagrams = 5;
    EXPECT_GT(LedgerFromRecording::compute(dir_ / "none", &m), KIV_OK);
    EXPECT_EQ(m.datagrams, 0u);
}

// Cut either file at every length: the ledger of what is left, no crash,
// nothing invented.
TEST_F(LedgerFromRecordingTest, CutFilesGiveTheLedgerOfWhatIsLeft) {
    MediumFigures full;
    ASSERT_EQ(LedgerFromRecording::compute(prefix(), &full), KIV_OK);
    const std::string idx = slurp(prefix() + ".idx");
    const std::string data = slurp(prefix() + ".rec");
    for (const std::string& ext : {std::string(".idx"), std::string(".rec")}) {
        const std::string& whole = ext == ".idx" ? idx : data;
        for (size_t n = 0; n < whole.size(); ++n) {
            spit(prefix() + ext, whole.substr(0, n));
            MediumFigures m;
            const int rc = LedgerFromRecording::compute(prefix(), &m);
            if (rc != KIV_OK) continue;  // a cut magic line: not a recording
            EXPECT_LE(m.datagrams + m.malformed, full.datagrams + full.malformed) << ext << " " << n;
            EXPECT_LE(m.bytes, full.bytes) << ext << " " << n;
            EXPECT_LE(m.sources.size(), full.sources.size()) << ext << " " << n;
        }
        spit(prefix() + ext, whole);
    }
}

TEST(LedgerFromRecordingFeed, CountsRecordsThatAreNoDatagramAsMalformed) {
    QualityLedger ledger;
    Kiv_Hdr h;
    h.ts = 5;
    h.channel = 3;  // no record kind of this system
    const uint8_t rtp_bytes[12] = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
    LedgerFromRecording::feed(&ledger, h, rtp_bytes, sizeof rtp_bytes);
    h.channel = KIV_CH_DATA;
    LedgerFromRecording::feed(&ledger, h, nullptr, 0);     // no payload
    LedgerFromRecording::feed(&ledger, h, rtp_bytes, 11);  // one byte short
    const uint8_t v1_bad_option[12] = {0x40, 0x01, 0,    1,    0, 0,
                                       0,    0,    0x03, 0x09, 0, 7};  // option longer than the packet
    LedgerFromRecording::feed(&ledger, h, v1_bad_option, sizeof v1_bad_option);
    const MediumFigures m = ledger.figures();
    EXPECT_EQ(m.malformed, 3u);
    ASSERT_EQ(m.sources.size(), 1u);  // the version 1 packet counts, without a source id
    EXPECT_EQ(m.sources[0].source.protocol, LedgerProtocol::kRtpV1);
    EXPECT_EQ(m.sources[0].source.ssrc, 0u);
}

}  // namespace

namespace {

// The demo session's audio: PCMU every 20 ms with numbers 1 to 400, silent
// from 4 s to 6 s, RTCP at 0 s and 5 s; its video: 50 JPEG frames.
TEST(LedgerFromRecordingDemo, GivesTheDemoSessionsFigures) {
    MediumFigures audio, video;
    ASSERT_EQ(LedgerFromRecording::compute(std::string(KIV_DEMO_DIR) + "/demo_rtp_1", &audio), KIV_OK);
    ASSERT_EQ(LedgerFromRecording::compute(std::string(KIV_DEMO_DIR) + "/demo_rtp_2", &video), KIV_OK);
    EXPECT_EQ(audio.datagrams, 402u);
    EXPECT_EQ(audio.malformed, 0u);
    EXPECT_EQ(audio.longest_silence_ms, 1020u);  // the RTCP packet at 5 s breaks the medium's silence
    EXPECT_EQ(audio.longest_silence_start_ms, 3980u);
    ASSERT_EQ(audio.sources.size(), 1u);
    const SourceFigures& a = audio.sources[0];
    EXPECT_EQ(a.packets, 400u);
    EXPECT_EQ(a.bytes, 400u * 172);
    EXPECT_EQ(a.expected, 400u);
    EXPECT_EQ(a.lost, 0u);
    EXPECT_EQ(a.clock_rate, 8000u);
    EXPECT_DOUBLE_EQ(a.jitter_ts, 0.0);
    EXPECT_EQ(a.longest_silence_ms, 2020u);
    EXPECT_EQ(a.longest_silence_start_ms, 3980u);
    ASSERT_EQ(video.sources.size(), 1u);
    EXPECT_EQ(video.sources[0].packets, 50u);
    EXPECT_EQ(video.sources[0].lost, 0u);
    EXPECT_EQ(video.sources[0].clock_rate, 90000u);
    EXPECT_EQ(video.sources[0].longest_silence_ms, 200u);
}

}  // namespace
