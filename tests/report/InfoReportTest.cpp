// What `info` reports: the ledger of every medium as JSON (from the
// sidecar file when there is one, else computed from the files, the loss
// account with it), a recording without a sidecar still reported, a
// missing one named; the timeline picture and its PNG file; bins of a
// hand-written recording; and the README's picture of the demo session.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media/JsonReader.h"
#include "media/LedgerSidecar.h"
#include "report/InfoReport.h"
#include "report/PngWriter.h"
#include "report/TimelinePicture.h"
#include "storage/TimelineBins.h"
#include "tests/formats/FormatsTestSupport.h"

namespace {

using namespace formats_test;

// Every audio record passes the same value to rtp(), so the audio forms one stream and one source
// in the ledger.
constexpr uint32_t kA = 0x11111111;

// Audio: 1..5 with 3 lost, a silence from 100 to 4000 ms, the end at 5000.
std::vector<Record> audio() {
    // Sequence numbers 1, 2, 4, 5 leave one lost packet. The time record at 5000 ms sets the
    // length, giving 5 records and 5000 ms in the report.
    return {
        rec(0, KIV_CH_DATA, rtp(1, 0, kA), NEW_TS | NEW_SP | NEW_FMT),
        rec(20, KIV_CH_DATA, rtp(2, 160, kA)),
        rec(100, KIV_CH_DATA, rtp(4, 800, kA), USER1),
        rec(4000, KIV_CH_DATA, rtp(5, 32000, kA), NEW_TS),
        rec(5000, KIV_CH_TIME, ""),
    };
}

class InfoReportTest : public ::testing::Test {
protected:
    // Each test has the audio recording written under its own temporary directory before it runs.
    void SetUp() override { write_recording(prefix("audio"), audio()); }
    std::string prefix(const std::string& name) const { return dir_ / name; }
    // Writes the media as JSON and fails the test with the error text if writing fails. The text
    // written so far is returned even then.
    std::string json(const std::vector<InfoMedium>& media) {
        std::ostringstream out;
        std::string error;
        EXPECT_TRUE(info_report::write_info_json(media, out, &error)) << error;
        return out.str();
    }
    TempDir dir_;
};

TEST_F(InfoReportTest, ComputesTheLedgerFromTheFilesWithoutASidecar) {
    // Given the .idx name with no sidecar beside it, the ledger is computed from the files.
    // buffer_drops comes out null here, whereas the sidecar case below reports 7.
    const std::string text = json({{"audio", prefix("audio") + ".idx"}});
    JsonValue v;
    std::string error;
    // Parsed first to prove the output is valid JSON. The checks below then match exact
    // substrings, so they depend on the writer's spacing.
    ASSERT_TRUE(JsonReader(text, 100000, 16).parse(&v, &error)) << error << "\n" << text;
    EXPECT_NE(text.find("\"kind\": \"kiv-info\""), std::string::npos);
    EXPECT_NE(text.find("\"prefix\": \"" + prefix("audio") + "\""), std::string::npos);
    EXPECT_NE(text.find("\"records\": 5, \"length_ms\": 5000"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ledger_from\": \"files\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"losses\": {\"malformed\": 0, \"buffer_drops\": null}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"computed_from\": \"files\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"lost\": 1"), std::string::npos) << text;
}

TEST_F(InfoReportTest, PrefersTheSidecarAndNamesAMissingRecording) {
    MediumFigures f;
    f.datagrams = 9;
    f.malformed = 2;
    f.buffer_drops = 7;
    std::string error;
    // A sidecar named for the audio prefix makes the report use its figures (9 datagrams, 2
    // malformed, 7 drops) in place of computed ones.
    ASSERT_TRUE(LedgerSidecar::write(LedgerSidecar::name_for(prefix("audio")), f, &error)) << error;
    // The second medium points at a recording that does not exist. It still appears, with
    // ledger_from none and a null ledger, and the report as a whole succeeds.
    const std::string text = json({{"audio", prefix("audio")}, {"video", prefix("missing") + ".rec"}});
    JsonValue v;
    ASSERT_TRUE(JsonReader(text, 100000, 16).parse(&v, &error)) << error << "\n" << text;
    EXPECT_NE(text.find("\"ledger_from\": \"sidecar\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"losses\": {\"malformed\": 2, \"buffer_drops\": 7}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"datagrams\": 9"), std::string::npos) << text;
    // The missing medium is reported with the reason; no ledger.
    EXPECT_NE(text.find("\"name\": \"video\", \"prefix\": \"" + prefix("missing") + "\""), std::string::npos);
    EXPECT_NE(text.find("\"ledger_from\": \"none\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ledger\": null"), std::string::npos) << text;
    std::ostringstream out;
    // An empty list of media is refused.
    EXPECT_FALSE(info_report::write_info_json({}, out, &error));
}

TEST_F(InfoReportTest, TheBinsOfAHandWrittenRecording) {
    TimelineBins b;
    // 5000 ms in 5 bins gives 1000 ms per bin. Packets at 0, 20 and 100 ms fall into bin 0 and the
    // one at 4000 ms into bin 4. The time record adds no packet. Bin 0 combines the marks at 0 and
    // 100 ms. The one gap found is the 3900 ms silence from 100 to 4000 ms.
    ASSERT_EQ(b.read(prefix("audio") + ".idx", 0, 5000, 5, 1500), KIV_OK);
    EXPECT_EQ(b.packets(), (std::vector<uint32_t>{3, 0, 0, 0, 1}));
    EXPECT_EQ(b.mark_kinds()[0], NEW_TS | NEW_SP | NEW_FMT | USER1);
    EXPECT_EQ(b.mark_kinds()[4], NEW_TS);
    ASSERT_EQ(b.gaps().size(), 1u);
    EXPECT_EQ(b.gaps()[0].start, 100u);
    EXPECT_EQ(b.gaps()[0].end, 4000u);
}

TEST_F(InfoReportTest, DrawsTheTimelineAndWritesItAsPng) {
    TimelineRequest r;
    // 100 plot columns for 5000 ms, so 50 ms per column, plus a margin on each side.
    r.width = 100 + 2 * TimelinePicture::kMargin;
    r.position_ms = 2500;
    RgbImage image;
    uint32_t end = 0;
    std::string error;
    ASSERT_TRUE(info_report::render_timeline({{"audio", prefix("audio")}, {"none", prefix("missing")}}, r, &image,
                                             &end, &error))
        << error;
    // end comes back as the audio length, 5000 ms. The missing medium still gets a strip, so the
    // height is that of two strips.
    EXPECT_EQ(end, 5000u);
    TimelinePicture p(r.width);
    EXPECT_EQ(image.width, r.width);
    EXPECT_EQ(image.height, p.height_for(2));
    // The first column has a bar; the position line is at 2500 ms.
    EXPECT_EQ(image.at(TimelinePicture::kMargin, TimelinePicture::bar_bottom(0) - 1), TimelinePicture::kBar);
    EXPECT_EQ(image.at(p.x_of(2500, 0, 5000), TimelinePicture::bar_top(1) + 2), TimelinePicture::kPosition);
    // The silence between 100 and 4000 ms is shaded.
    EXPECT_EQ(image.at(p.x_of(2000, 0, 5000) + 1, TimelinePicture::bar_top(0) + 2), TimelinePicture::kGap);

    // A good write must read back at the requested width. An empty list of media and a directory
    // that does not exist are both refused.
    const std::string png = prefix("t") + ".png";
    ASSERT_TRUE(info_report::write_timeline_png({{"audio", prefix("audio")}}, r, png, &error)) << error;
    RgbImage back;
    ASSERT_TRUE(PngWriter::read(png, &back, &error)) << error;
    EXPECT_EQ(back.width, r.width);
    EXPECT_FALSE(info_report::write_timeline_png({}, r, png, &error));
    EXPECT_FALSE(info_report::write_timeline_png({{"audio", prefix("audio")}}, r, prefix("no/such/dir") + "/t.png",
                                                 &error));
}

TEST(InfoReportSummary, OneLinePerMedium) {
    MediumFigures m;
    // With no sources every count is 0, and lost carries no percentage.
    EXPECT_EQ(info_report::ledger_summary(m),
              "0 packets, 0 lost, 0 duplicates, 0 late, jitter 0.0 ms, 0 malformed, 0 dropped in the receive "
              "buffer, 0 sources");
    SourceFigures a, b;
    a.packets = 990;
    a.expected = 1000;
    a.lost = 12;
    a.duplicates = 2;
    a.out_of_order = 3;
    a.jitter_ms = 0.64;
    b.packets = 213;
    b.jitter_ms = 0.2;
    m.sources = {a, b};
    m.malformed = 2;
    m.buffer_drops = -1;
    // Packets add across sources: 990 + 213 = 1203. The 12 lost are shown as 1.2 %, jitter from
    // 0.64 and 0.2 ms is shown as 0.6 ms, and buffer_drops of -1 is printed as ?.
    EXPECT_EQ(info_report::ledger_summary(m),
              "1203 packets, 12 lost (1.2 %), 2 duplicates, 3 late, jitter 0.6 ms, 2 malformed, ? dropped in the "
              "receive buffer, 2 sources");
}

// The README's picture: the demo session's timeline, into the build folder.
TEST(InfoReportDemo, DrawsTheDemoSession) {
    TimelineRequest r;
    r.width = 640;
    r.gap_ms = 1000;
    r.position_ms = 6500;
    r.played_from_ms = 1000;
    r.played_to_ms = 6500;
    // The picture goes to a screenshots folder in the build directory, created first with mkdir -p
    // so that a repeated run still succeeds.
    const std::string dir = std::string(KIV_BUILD_DIR) + "/screenshots";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::string error;
    // The demo session's two recordings from KIV_DEMO_DIR. The test checks only that the file
    // reads back at 640 pixels wide.
    ASSERT_TRUE(info_report::write_timeline_png({{"audio", std::string(KIV_DEMO_DIR) + "/demo_rtp_1"},
                                                 {"video", std::string(KIV_DEMO_DIR) + "/demo_rtp_2"}},
                                                r, dir + "/timeline_demo.png", &error))
        << error;
    RgbImage back;
    ASSERT_TRUE(PngWriter::read(dir + "/timeline_demo.png", &back, &error)) << error;
    EXPECT_EQ(back.width, 640);
}

}  // namespace
