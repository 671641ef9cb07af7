// The timeline picture of a hand-written two-medium recording, checked
// pixel by pixel where the bars, gaps, mark ticks, position and played
// range must (and must not) be; and its PNG file read back.
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "report/PngWriter.h"
#include "report/TimelinePicture.h"
#include "storage/KivFile.h"
#include "storage/TimelineBins.h"
#include "tests/support/TempDir.h"

namespace {

using kiv_test::TempDir;

struct IndexRecord {
    uint32_t ts;
    uint8_t channel;
    uint16_t len;
    uint8_t flags;
};

void write_index(const std::string& file, const std::vector<IndexRecord>& records) {
    std::string out = std::string(KivFile::kIdxMagic) + '\x1b';
    uint32_t offset = KivFile::kHeaderSize;
    auto be = [&out](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    for (const IndexRecord& r : records) {
        be(r.ts, 4);
        be(offset, 4);
        be(r.len, 2);
        be(r.channel, 1);
        be(r.flags, 1);
        offset += r.len;
    }
    std::ofstream(file, std::ios::binary) << out;
}

// 10 s drawn 200 columns wide: one column per 50 ms.
constexpr int kWidth = 200 + 2 * TimelinePicture::kMargin;
constexpr uint32_t kEnd = 10000;
constexpr int kLeft = TimelinePicture::kMargin;

class TimelinePictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Audio: a talk spurt at 0-30 ms, another at 5000 ms, the end mark at 9000 ms.
        write_index(dir_ / "audio.idx", {{0, KIV_CH_DATA, 100, NEW_TS | NEW_SP | NEW_FMT},
                                         {10, KIV_CH_SESSION, 50, 0},
                                         {20, KIV_CH_DATA, 100, 0},
                                         {30, KIV_CH_DATA, 100, USER1},
                                         {5000, KIV_CH_DATA, 200, NEW_TS},
                                         {5010, KIV_CH_DATA, 200, 0},
                                         {9000, KIV_CH_TIME, 0, 0}});
        // Video: one burst at 2500 ms with a user mark of kind 5.
        write_index(dir_ / "video.idx",
                    {{2500, KIV_CH_DATA, 1000, USER3}, {2510, KIV_CH_DATA, 1000, 0}, {9000, KIV_CH_TIME, 0, 0}});
        ASSERT_EQ(audio_.read(dir_ / "audio.idx", 0, kEnd, picture_.plot_width(), 2000), KIV_OK);
        ASSERT_EQ(video_.read(dir_ / "video.idx", 0, kEnd, picture_.plot_width(), 2000), KIV_OK);
        view_.start_ms = 0;
        view_.end_ms = kEnd;
        view_.position_ms = 7000;
        view_.played_from_ms = 5000;
        view_.played_to_ms = 7000;
        image_ = picture_.render({&audio_, &video_}, view_);
    }
    // The colour at column `col` (0 = the first plot column) and row y.
    Rgb at(int col, int y) const { return image_.at(kLeft + col, y); }

    TempDir dir_;
    TimelinePicture picture_{kWidth};
    TimelineBins audio_, video_;
    TimelineView view_;
    RgbImage image_;
};

TEST_F(TimelinePictureTest, HasOneStripPerMedium) {
    EXPECT_EQ(image_.width, kWidth);
    EXPECT_EQ(image_.height, picture_.height_for(2));
    EXPECT_EQ(image_.height,
              2 * TimelinePicture::kMargin + 2 * TimelinePicture::kStripHeight + TimelinePicture::kStripGap);
    EXPECT_EQ(image_.at(0, 0), TimelinePicture::kBackground);
    // Between the strips: background.
    EXPECT_EQ(at(60, TimelinePicture::strip_top(1) - 1), TimelinePicture::kBackground);
}

TEST_F(TimelinePictureTest, DrawsBarsWherePacketsAreAndNoneInTheGaps) {
    const int bottom = TimelinePicture::bar_bottom(0) - 1;
    const int top = TimelinePicture::bar_top(0);
    // Column 0 holds 4 packets (the fullest bin): a bar the whole height.
    EXPECT_EQ(at(0, bottom), TimelinePicture::kBar);
    EXPECT_EQ(at(0, top), TimelinePicture::kBar);
    // Column 100 (5000 ms) holds 2: half the height.
    EXPECT_EQ(at(100, bottom), TimelinePicture::kBar);
    EXPECT_EQ(at(100, bottom - TimelinePicture::kBarHeight / 2 + 1), TimelinePicture::kBar);
    EXPECT_EQ(at(100, bottom - TimelinePicture::kBarHeight / 2), TimelinePicture::kStripBackground);
    // The silences 30-5000 ms and 5010-9000 ms are shaded, without bars.
    for (int col : {1, 50, 99, 101, 150, 179}) {
        EXPECT_EQ(at(col, bottom), TimelinePicture::kGap) << col;
        EXPECT_EQ(at(col, top), TimelinePicture::kGap) << col;
    }
    // The end mark (9000 ms, column 180) is no packet, and after it nothing.
    EXPECT_EQ(at(180, bottom), TimelinePicture::kStripBackground);
    EXPECT_EQ(at(190, bottom), TimelinePicture::kStripBackground);
    // The video strip has its bar at 2500 ms (column 50) where audio has a gap.
    EXPECT_EQ(at(50, TimelinePicture::bar_bottom(1) - 1), TimelinePicture::kBar);
    EXPECT_EQ(at(49, TimelinePicture::bar_bottom(1) - 1), TimelinePicture::kStripBackground);
}

TEST_F(TimelinePictureTest, TicksEachMarkKindInItsColourAndRow) {
    auto tick = [&](int strip, int col, int kind) { return at(col, TimelinePicture::mark_row_top(strip, kind)); };
    for (int kind : {0, 1, 2, 3})  // NEW_TS, NEW_SP, NEW_FMT, USER1 at 0 ms
        EXPECT_EQ(tick(0, 0, kind), TimelinePicture::kind_colour(kind)) << kind;
    for (int kind : {4, 5, 6, 7}) EXPECT_EQ(tick(0, 0, kind), TimelinePicture::kStripBackground) << kind;
    EXPECT_EQ(tick(0, 100, 0), TimelinePicture::kind_colour(0));  // NEW_TS at 5000 ms
    EXPECT_EQ(tick(0, 100, 1), TimelinePicture::kStripBackground);
    EXPECT_EQ(tick(1, 50, 5), TimelinePicture::kind_colour(5));  // USER3 on the video strip
    EXPECT_EQ(tick(0, 50, 5), TimelinePicture::kStripBackground);
    // The colours differ from each other and from everything else drawn.
    std::vector<Rgb> colours = {TimelinePicture::kBar, TimelinePicture::kGap, TimelinePicture::kPosition,
                                TimelinePicture::kPlayed, TimelinePicture::kStripBackground};
    for (int k = 0; k < TimelinePicture::kMarkKinds; ++k) colours.push_back(TimelinePicture::kind_colour(k));
    for (size_t i = 0; i < colours.size(); ++i)
        for (size_t j = i + 1; j < colours.size(); ++j) EXPECT_NE(colours[i], colours[j]) << i << " " << j;
}

TEST_F(TimelinePictureTest, DrawsThePositionAndThePlayedRange) {
    // Position 7000 ms: column 140, through both strips.
    for (int y : {TimelinePicture::strip_top(0), TimelinePicture::bar_top(0) + 5, TimelinePicture::strip_top(1) - 1,
                  TimelinePicture::bar_bottom(1) - 1})
        EXPECT_EQ(at(140, y), TimelinePicture::kPosition) << y;
    EXPECT_NE(at(139, TimelinePicture::bar_top(0) + 5), TimelinePicture::kPosition);
    // Played 5000-7000 ms: columns 100 to 140 in the band under each strip.
    const int band = TimelinePicture::played_top(0) + 1;
    EXPECT_EQ(at(100, band), TimelinePicture::kPlayed);
    EXPECT_EQ(at(120, band), TimelinePicture::kPlayed);
    EXPECT_EQ(at(120, TimelinePicture::played_top(1)), TimelinePicture::kPlayed);
    EXPECT_EQ(at(99, band), TimelinePicture::kStripBackground);
    EXPECT_EQ(at(141, band), TimelinePicture::kStripBackground);
}

TEST_F(TimelinePictureTest, TurnsAColumnIntoTheTimeUnderIt) {
    EXPECT_EQ(picture_.time_at(kLeft + 140, 0, kEnd), 7000u);
    EXPECT_EQ(picture_.time_at(kLeft, 0, kEnd), 0u);
    EXPECT_EQ(picture_.time_at(0, 0, kEnd), 0u);  // left of the plot: its first column
    EXPECT_EQ(picture_.time_at(kWidth, 0, kEnd), 9950u);
    for (int x = kLeft; x < kLeft + picture_.plot_width(); ++x)
        EXPECT_EQ(picture_.x_of(picture_.time_at(x, 1000, 71000), 1000, 71000), x) << x;
}

TEST_F(TimelinePictureTest, DrawsBytesWhenAsked) {
    view_.show_bytes = true;
    const RgbImage bytes = picture_.render({&audio_}, view_);
    // Bytes: column 100 (400) is above column 0 (350) now; column 0 is 7/8 high.
    const int top = TimelinePicture::bar_top(0);
    EXPECT_EQ(bytes.at(kLeft + 100, top), TimelinePicture::kBar);
    EXPECT_EQ(bytes.at(kLeft + 0, top + TimelinePicture::kBarHeight / 8 - 1), TimelinePicture::kStripBackground);
    EXPECT_EQ(bytes.at(kLeft + 0, top + TimelinePicture::kBarHeight / 8), TimelinePicture::kBar);
}

TEST_F(TimelinePictureTest, WritesAPngThatReadsBackPixelForPixel) {
    const std::string file = dir_ / "timeline.png";
    std::string error;
    ASSERT_TRUE(PngWriter::write(file, image_, &error)) << error;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    RgbImage back;
    ASSERT_TRUE(PngWriter::read(file, &back, &error)) << error;
    EXPECT_EQ(back.width, image_.width);
    EXPECT_EQ(back.height, image_.height);
    EXPECT_EQ(back.pixels, image_.pixels);
}

TEST(PngWriter, RefusesWhatItCannotWriteOrRead) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(PngWriter::write(dir / "empty.png", RgbImage(), &error));
    EXPECT_EQ(error, "PngWriter::write(): " + (dir / "empty.png") + ": no picture to write");
    EXPECT_FALSE(PngWriter::write(dir / "no/such/dir.png", RgbImage(4, 4, Rgb{1, 2, 3}), &error));
    EXPECT_EQ(error.rfind("PngWriter::write(): " + (dir / "no/such/dir.png") + ": ", 0), 0u) << error;
    RgbImage out;
    EXPECT_FALSE(PngWriter::read(dir / "none.png", &out, &error));
    EXPECT_EQ(error.rfind("PngWriter::read(): ", 0), 0u) << error;
    std::ofstream(dir / "text.png") << "not a picture";
    EXPECT_FALSE(PngWriter::read(dir / "text.png", &out, &error));
    // A cut picture is refused, not half read.
    ASSERT_TRUE(PngWriter::write(dir / "whole.png", RgbImage(64, 64, Rgb{9, 9, 9}), &error)) << error;
    std::ifstream in(dir / "whole.png", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir / "cut.png", std::ios::binary) << whole.substr(0, whole.size() / 2);
    EXPECT_FALSE(PngWriter::read(dir / "cut.png", &out, &error));
}

TEST(TimelinePicture, AnEmptySessionIsOneEmptyStrip) {
    TimelinePicture picture(3);  // narrower than possible: the smallest picture
    EXPECT_EQ(picture.width(), TimelinePicture::kMinWidth);
    const RgbImage image = picture.render({}, TimelineView{});
    EXPECT_EQ(image.height, picture.height_for(1));
    EXPECT_EQ(image.at(TimelinePicture::kMargin, TimelinePicture::bar_top(0)), TimelinePicture::kBackground);
}

}  // namespace
