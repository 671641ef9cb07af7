// The kiv_quality command: ledgers live from the engine's callback, from a
// sidecar or from the files; bins, pictures and PNG files of a hand-written
// recording; columns and times; bad words refused with a message.
#include "script/QualityCommands.h"

#include <gtest/gtest.h>

#include <string>

#include "media/LedgerSidecar.h"
#include "report/PngWriter.h"
#include "tests/formats/FormatsTestSupport.h"
#include "tests/support/EventLoop.h"

using testing_support::eval;
using namespace formats_test;

namespace {

// The source identifier of every RTP packet in the recording written by SetUp.
constexpr uint32_t kA = 0x0a0b0c0d;

class QualityCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sequence numbers 1, 2, 5 and 6 make 6 expected against 4 received, 2 lost; the quiet
        // spans 40 to 3000 and 3000 to 4000 show as gaps, and the time record at 4000 sets the
        // length.
        write_recording(prefix(), {
                                      rec(0, KIV_CH_DATA, rtp(1, 0, kA), NEW_TS | NEW_SP | NEW_FMT),
                                      rec(20, KIV_CH_DATA, rtp(2, 160, kA)),
                                      rec(40, KIV_CH_DATA, rtp(5, 640, kA), USER2),
                                      rec(3000, KIV_CH_DATA, rtp(6, 24000, kA), NEW_TS),
                                      rec(4000, KIV_CH_TIME, ""),
                                  });
        // The callback answers live figures only for the medium in live_medium_, which starts at
        // 0, so every medium falls back to the sidecar or the files until a test sets it.
        register_quality_commands(testing_support::interp(), [this](int n, MediumFigures* out) {
            if (n != live_medium_) return false;
            *out = live_;
            return true;
        });
        // The prefix goes into ::p inside braces, so characters in the path stay literal.
        eval("set ::p {" + prefix() + "}");
    }
    std::string prefix() const { return dir_ / "talk_rtp_1"; }
    int live_medium_ = 0;
    MediumFigures live_;
    TempDir dir_;
};

TEST_F(QualityCommandsTest, LedgerFromTheFilesThenTheSidecarThenLive) {
    // With no sidecar and no live figures the ledger comes from the files, which leave
    // buffer_drops empty.
    EXPECT_EQ(eval("dict get [kiv_quality ledger 1 $p] from"), "files");
    EXPECT_EQ(eval("set s [lindex [dict get [kiv_quality ledger 1 $p] sources] 0]; "
                   "list [dict get $s protocol] [dict get $s packets] [dict get $s expected] [dict get $s lost] "
                   "[dict get $s addr]"),
              "rtp 4 6 2 {}");
    EXPECT_EQ(eval("dict get [dict get [kiv_quality ledger 1 $p] medium] buffer_drops"), "");

    MediumFigures side;
    side.datagrams = 77;
    side.buffer_drops = 3;
    std::string error;
    // Once the sidecar is written beside the recording it takes precedence over the files and
    // carries no per-source list.
    ASSERT_TRUE(LedgerSidecar::write(LedgerSidecar::name_for(prefix()), side, &error)) << error;
    EXPECT_EQ(eval("set l [kiv_quality ledger 1 $p]; list [dict get $l from] [dict get [dict get $l medium] datagrams] "
                   "[dict get [dict get $l medium] buffer_drops] [dict get $l sources]"),
              "sidecar 77 3 {}");

    live_medium_ = 1;
    live_.datagrams = 5;
    SourceFigures s;
    s.source = {LedgerProtocol::kVat, 0, 0x7f000001, 0x4242};
    s.packets = 5;
    s.jitter_ms = 1.25;
    live_.sources.push_back(s);
    // The address 0x7f000001 is shown dotted, the second word 0x4242 as confid 16962, and jitter
    // with four decimals.
    EXPECT_EQ(eval("set l [kiv_quality ledger 1 $p]; set s [lindex [dict get $l sources] 0]; "
                   "list [dict get $l from] [dict get $s protocol] [dict get $s addr] [dict get $s confid] "
                   "[dict get $s jitter_ms]"),
              "live vat 127.0.0.1 16962 1.2500");
    // Another medium is not recording: its files.
    EXPECT_EQ(eval("dict get [kiv_quality ledger 2 $p] from"), "sidecar");
    // A prefix with neither files nor sidecar answers none.
    EXPECT_EQ(eval("dict get [kiv_quality ledger 2 $p.nothing] from"), "none");
}

TEST_F(QualityCommandsTest, BinsLengthAndGeometry) {
    EXPECT_EQ(eval("kiv_quality length $p $p.idx"), "4000");
    // Four bins of 1000 ms over 0 to 4000: three packets (96 bytes) fall in the first bin and one
    // (32 bytes) in the last.
    EXPECT_EQ(eval("kiv_quality bins $p 0 4000 4 1000"),
              "packets {3 0 0 1} bytes {96 0 0 32} marks {23 0 0 1} gaps {{40 3000} {3000 4000}}");
    // x_of maps time 2000 in the window 0 to 4000 onto 208 of 416, half way; time_at maps it back.
    EXPECT_EQ(eval("kiv_quality x_of 416 0 4000 2000"), "208");
    EXPECT_EQ(eval("kiv_quality time_at 416 0 4000 208"), "2000");
    EXPECT_EQ(eval("dict get [kiv_quality geometry] margin"), "8");
}

TEST_F(QualityCommandsTest, PictureAndPng) {
    // The picture is a binary PPM whose header starts with P6 and the requested width.
    EXPECT_EQ(eval("string range [kiv_quality picture -width 116 -position 1000 $p] 0 6"), "P6\n116 ");
    const std::string png = dir_ / "t.png";
    EXPECT_EQ(eval("kiv_quality png {" + png + "} -width 200 -bytes 1 $p $p"), png);
    RgbImage image;
    std::string error;
    ASSERT_TRUE(PngWriter::read(png, &image, &error)) << error;
    EXPECT_EQ(image.width, 200);
}

TEST_F(QualityCommandsTest, BadWordsAreRefusedWithAMessage) {
    const char* cases[][2] = {
        {"kiv_quality", "ERROR: kiv_quality: usage: *"},
        {"kiv_quality frob", "ERROR: kiv_quality: unknown subcommand \"frob\""},
        {"kiv_quality ledger x $p", "ERROR: kiv_quality: bad medium \"x\"*"},
        {"kiv_quality bins $p 10 5 4 0", "ERROR: kiv_quality: the window ends before it starts"},
        {"kiv_quality bins $p 0 5 0 0", "ERROR: kiv_quality: bad bin count*"},
        {"kiv_quality bins $p.none 0 5 2 0", "ERROR: kiv_quality: cannot read *"},
        {"kiv_quality picture -width 3 $p", "ERROR: kiv_quality: bad width*"},
        {"kiv_quality picture -frob 3 $p", "ERROR: kiv_quality: unknown option \"-frob\""},
        {"kiv_quality picture -width 100", "ERROR: kiv_quality: no recordings given"},
        {"kiv_quality picture -start 9 -end 3 $p", "ERROR: kiv_quality: the window ends before it starts"},
        {"kiv_quality png /no/such/dir/x.png $p", "ERROR: kiv_quality: PngWriter::write(): *"},
        {"kiv_quality time_at 100 5 5 3", "ERROR: kiv_quality: the window ends before it starts"},
        {"kiv_quality ledger {[exit 3]} $p", "ERROR: kiv_quality: bad medium*"},
    };
    // Expected messages are glob patterns; the braced [exit 3] reaches kiv_quality as a literal
    // word and is refused as a medium.
    for (const auto& c : cases) EXPECT_TRUE(Tcl_StringMatch(eval(c[0]).c_str(), c[1])) << c[0] << ": " << eval(c[0]);
}

}  // namespace
