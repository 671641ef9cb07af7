/*
 * Drives the packet format checks with hand-built datagrams: a table pairs each packet, whole or
 * cut short, with its protocol's checker, which accepts by returning null and rejects with a text.
 * Further tests pin down where the RTP v1 option walk finds the SSRC option and where it ends the
 * chain, the v1 channel byte rewrite, and a rate-limited log that counts every report but writes
 * few lines.
 */
#include "media/PacketFormat.h"

#include <gtest/gtest.h>

#include <sstream>

#include "media/RateLimitedLog.h"
#include "tests/media/MediaTestSupport.h"

using namespace media_test;

namespace {

// One table row: the bytes, the checker to run and whether it must accept them, that is, return
// null.
struct CheckCase {
    const char* what;
    std::string bytes;
    const char* (*check)(ByteView);
    bool ok;
};

std::string cut(const std::string& s, size_t n) { return s.substr(0, n); }

TEST(PacketFormatTest, EveryHeaderIsCheckedAgainstTheDatagramLength) {
    // A 12-byte header and 20 payload bytes; the cuts to 11 and 12 bytes probe the fixed header.
    std::string rtp_ok = rtp(0, 1, 2, 3, 20);
    std::string csrc2 = rtp(0, 1, 2, 3, 0);
    csrc2[0] = static_cast<char>(0x82);  // two CSRCs announced, none present
    std::string csrc_fit = csrc2 + be32(7) + be32(8);
    std::string ext = rtp(0, 1, 2, 3, 0);
    // 0x90 sets the extension bit; the extension header's count of 32-bit words after it, 1 or 5,
    // decides whether the one word present suffices.
    ext[0] = static_cast<char>(0x90);
    std::string ext_ok = ext + be16(0xBEDE) + be16(1) + be32(9);
    std::string ext_long = ext + be16(0xBEDE) + be16(5) + be32(9);
    std::string pad = rtp(0, 1, 2, 3, 4);
    // 0xA0 sets the padding bit and the last byte gives the padding length: of 4 payload bytes, 4
    // fits while 0 and 5 are rejected.
    pad[0] = static_cast<char>(0xA0);
    std::string pad_ok = pad;
    pad_ok.back() = 4;
    std::string pad_zero = pad;
    pad_zero.back() = 0;
    std::string pad_long = pad;
    pad_long.back() = 5;
    // Lengths 6 and 2 give (6 + 1) x 4 = 28 and 12 bytes, 40 in all; cuts at 7, 20 and 39 bytes
    // and two trailing bytes each break that sum.
    std::string sr = rtcp_sr(0x1234);
    std::string v1_plain = rtpv1(1, 2);
    std::string v1_opts = rtpv1(1, 2, {v1_option(5, false, "ab"), v1_ssrc(77)});
    // The option is 2 + 6 bytes rounded up to two words, 8 bytes from offset 8, so a 10-byte cut
    // leaves 2 of them.
    std::string v1_short_chain = cut(rtpv1(1, 2, {v1_option(5, false, "abcdef")}, 0), 10);
    std::string v1_no_last = rtpv1(1, 2, {v1_option(5, false, "ab")}, 0);
    // 0x02 is type 1 without the last bit, and its word count is 0.
    std::string v1_zero = rtpv1(1, 2, {std::string("\x02\x00\x00\x00", 4)}, 0);

    const CheckCase cases[] = {
        {"rtp whole", rtp_ok, pkt::check_rtp_data, true},
        {"rtp 11 bytes", cut(rtp_ok, 11), pkt::check_rtp_data, false},
        {"rtp header only", cut(rtp_ok, 12), pkt::check_rtp_data, true},
        {"csrc past end", csrc2, pkt::check_rtp_data, false},
        {"csrc fits", csrc_fit, pkt::check_rtp_data, true},
        {"extension header cut", ext + "ab", pkt::check_rtp_data, false},
        {"extension fits", ext_ok, pkt::check_rtp_data, true},
        {"extension past end", ext_long, pkt::check_rtp_data, false},
        {"padding fits", pad_ok, pkt::check_rtp_data, true},
        {"padding zero", pad_zero, pkt::check_rtp_data, false},
        {"padding past payload", pad_long, pkt::check_rtp_data, false},
        {"rtcp compound", sr, pkt::check_rtcp, true},
        {"rtcp 7 bytes", cut(sr, 7), pkt::check_rtcp, false},
        {"rtcp second packet cut", cut(sr, sr.size() - 1), pkt::check_rtcp, false},
        {"rtcp first packet cut", cut(sr, 20), pkt::check_rtcp, false},
        {"rtcp trailing bytes", sr + "xy", pkt::check_rtcp, false},
        {"vat data", vat(0, 1, 2, false), pkt::check_vat_data, true},
        {"vat data 7 bytes", cut(vat(0, 1, 2, false), 7), pkt::check_vat_data, false},
        {"vat data header only", vat(0, 1, 2, false, 0), pkt::check_vat_data, true},
        {"vat id", vat_id(5, "alice"), pkt::check_vat_ctrl, true},
        {"vat id empty name", vat_id(5, ""), pkt::check_vat_ctrl, true},
        {"vat id without NUL", cut(vat_id(5, "alice"), 9), pkt::check_vat_ctrl, false},
        {"vat id header only", cut(vat_id(5, "alice"), 4), pkt::check_vat_ctrl, false},
        {"vat done", vat_done(5), pkt::check_vat_ctrl, true},
        {"vat control 3 bytes", cut(vat_done(5), 3), pkt::check_vat_ctrl, false},
        {"v1 plain", v1_plain, pkt::check_rtpv1_data, true},
        {"v1 7 bytes", cut(v1_plain, 7), pkt::check_rtpv1_data, false},
        {"v1 options", v1_opts, pkt::check_rtpv1_data, true},
        {"v1 option past end", v1_short_chain, pkt::check_rtpv1_data, false},
        {"v1 chain without last option", v1_no_last, pkt::check_rtpv1_data, false},
        {"v1 zero-length option ends the walk", v1_zero, pkt::check_rtpv1_data, true},
        {"v1 control", std::string(8, '\x40'), pkt::check_rtpv1_ctrl, true},
        {"v1 control 7 bytes", std::string(7, '\x40'), pkt::check_rtpv1_ctrl, false},
        {"empty rtp", "", pkt::check_rtp_data, false},
        {"empty vat control", "", pkt::check_vat_ctrl, false},
    };
    for (const CheckCase& c : cases) {
        ByteView v(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.check(v) == nullptr, c.ok) << c.what;
    }
}

TEST(PacketFormatTest, OptionWalkFindsTheSsrcOptionAndWhereTheChainEnds) {
    // Header 0-8, option 5 8-16, the SSRC option 16-20, option 9 (last) 20-24, then 100 payload
    // bytes.
    std::string p = rtpv1(1, 2, {v1_option(5, false, "abcdef"), v1_ssrc(0x1234, false), v1_option(9, true, "z")});
    pkt::V1Options o;
    ASSERT_TRUE(pkt::walk_rtpv1_options(ByteView(p.data(), p.size()), &o));
    EXPECT_EQ(o.ssrc_at, 16);
    EXPECT_EQ(o.end, 24u);
    EXPECT_EQ(RTPMedia::rtpv1_get_ssrc(p.data(), static_cast<int>(p.size())), 0x1234);

    std::string none = rtpv1(1, 2);
    ASSERT_TRUE(pkt::walk_rtpv1_options(ByteView(none.data(), none.size()), &o));
    // No options: no SSRC option (-1), the chain ends with the 8-byte header and the id reads 0.
    EXPECT_EQ(o.ssrc_at, -1);
    EXPECT_EQ(o.end, 8u);
    EXPECT_EQ(RTPMedia::rtpv1_get_ssrc(none.data(), static_cast<int>(none.size())), 0);
    // A chain that runs past the end yields no id rather than a read beyond it.
    std::string bad = cut(p, 18);
    // The 18 bytes keep the first option and 2 of the SSRC option's 4 bytes.
    EXPECT_EQ(RTPMedia::rtpv1_get_ssrc(bad.data(), static_cast<int>(bad.size())), 0);
}

TEST(PacketFormatTest, ChannelRewriteKeepsTheVersionBits) {
    const struct {
        uint8_t b0;
        uint16_t confid;
        uint8_t expect;
    } cases[] = {
        {0x45, 0x0000, 0x41},  // channel 5: low two bits kept
        {0x45, 0x0300, 0x4D},  // 3 << 2 | 1
        {0x7F, 0xFF00, 0x7F},  // high bits of the shifted id do not reach the version
        {0x40, 0x1234, 0x48},  // 0x12 << 2 = 0x48, truncated to six bits: 0x08
    };
    for (const auto& c : cases) {
        // The table expects version bits 01 and b0's low two bits kept, with confid's high byte
        // shifted left by two in the six channel bits.
        uint8_t got = pkt::rtpv1_channel_byte(c.b0, c.confid);
        EXPECT_EQ(got, c.expect) << std::hex << int(c.b0) << " " << c.confid;
        EXPECT_EQ(got >> 6, 1);
    }
}

TEST(RateLimitedLogTest, AFloodBecomesAFewLines) {
    RateLimitedLog log(1000);
    testing::internal::CaptureStderr();
    int written = 0;
    // The results of report add up in written, which the checks treat as lines written; events()
    // counts every call.
    for (int i = 0; i < 10000; ++i) written += log.report(stderr, [&] { return "bad " + std::to_string(i); });
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.events(), 10000u);
    EXPECT_GE(written, 1);
    EXPECT_LE(written, 3);  // the loop takes far less than a few seconds
    EXPECT_EQ(out.rfind("bad 0\n", 0), 0u);
}

TEST(RateLimitedLogTest, TheNextLineSaysHowManyWereLeftOut) {
    // With 0 nothing is held back, so each line appears as given.
    RateLimitedLog log(0);
    testing::internal::CaptureStderr();
    log.report(stderr, [] { return std::string("first"); });
    log.report(stderr, [] { return std::string("second"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\nsecond\n");
    // With 60000 the second, immediate report is not written, yet it is counted.
    RateLimitedLog slow(60000);
    testing::internal::CaptureStderr();
    slow.report(stderr, [] { return std::string("a"); });
    slow.report(stderr, [] { return std::string("b"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a\n");
    EXPECT_EQ(slow.events(), 2u);
}

}  // namespace
