// The timeline of a 12-hour session of 3.5 million records: binning from
// the index files alone, painting the picture and writing it as a PNG.
// The picture is left next to the program (timeline-12h.png) to look at.
//
//   cmake --build build --target benchmarks && build/bench/TimelineBench
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "report/PngWriter.h"
#include "report/TimelinePicture.h"
#include "storage/KivFile.h"
#include "storage/TimelineBins.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kHours = 12;
constexpr uint32_t kLengthMs = kHours * 3600 * 1000;
constexpr int kPictureWidth = 1600;
constexpr int kRounds = 7;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/timeline-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir() {
        nftw(
            path.c_str(), [](const char* f, const struct stat*, int, FTW*) { return ::remove(f); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
};

// Writes an index file of `count` records spread evenly over the talking
// time of 12 hours: talk spurts of 55 s with 5 s pauses (each spurt
// starting with NEW_TS), a user mark every half hour and a two-minute
// outage at six hours.
uint32_t write_index(const std::string& file, uint32_t count, uint16_t len) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(KivFile::kIdxMagic, 1, KivFile::kHeaderSize - 1, f);
    std::fputc(0x1b, f);
    std::vector<unsigned char> buf;
    buf.reserve(1 << 20);
    uint32_t offset = KivFile::kHeaderSize, written = 0;
    // The talking time is spread over 12 h minus the pauses and the outage.
    const double talking_ms = kLengthMs * 55.0 / 60.0 - 120000;
    const double step = talking_ms / count;
    double t = 0;
    uint32_t last_mark = 0;
    for (uint32_t i = 0; i < count; ++i, t += step) {
        // Map talking time to recording time: 5 s pause after every 55 s.
        uint32_t ts = static_cast<uint32_t>(t + 5000.0 * static_cast<uint32_t>(t / 55000.0));
        if (ts >= kLengthMs / 2) ts += 120000;
        uint8_t flags = 0;
        if (static_cast<uint32_t>(t) % 55000 < step) flags |= NEW_TS;
        if (ts / 1800000 != last_mark) {
            last_mark = ts / 1800000;
            flags |= USER1;
        }
        const unsigned char rec[12] = {static_cast<unsigned char>(ts >> 24),
                                       static_cast<unsigned char>(ts >> 16),
                                       static_cast<unsigned char>(ts >> 8),
                                       static_cast<unsigned char>(ts),
                                       static_cast<unsigned char>(offset >> 24),
                                       static_cast<unsigned char>(offset >> 16),
                                       static_cast<unsigned char>(offset >> 8),
                                       static_cast<unsigned char>(offset),
                                       static_cast<unsigned char>(len >> 8),
                                       static_cast<unsigned char>(len),
                                       KIV_CH_DATA,
                                       flags};
        buf.insert(buf.end(), rec, rec + 12);
        offset += len;
        if (buf.size() >= (1 << 20)) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
        ++written;
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    return written;
}

void evict(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Figures {
    double min = 0, median = 0;
};

template <typename F>
Figures measure(F&& run) {
    std::vector<double> t;
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = Clock::now();
        run();
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

}  // namespace

int main(int, char** argv) {
    TempDir dir;
    const std::string audio = dir.path + "/session-audio.idx";
    const std::string video = dir.path + "/session-video.idx";
    const std::string single = dir.path + "/single.idx";
    // 3.5 million records in all: about 50 audio packets a second while
    // talking, the rest video.
    const uint32_t n_audio = 1980000, n_video = 1520000;
    write_index(audio, n_audio, 172);
    write_index(video, n_video, 1000);
    write_index(single, n_audio + n_video, 500);

    TimelinePicture picture(kPictureWidth);
    const int bins = picture.plot_width();
    std::printf("Timeline of a %u-hour recording, %d bins, gaps of 2 s or more\n", kHours, bins);

    // One medium of 3.5 million records.
    TimelineBins one;
    evict(single);
    auto t0 = Clock::now();
    int rc = one.read(single, 0, kLengthMs, bins, 2000);
    const double cold = ms_since(t0);
    if (rc != KIV_OK) {
        std::printf("reading failed (%d)\n", rc);
        return 1;
    }
    const Figures warm_one = measure([&] { one.read(single, 0, kLengthMs, bins, 2000); });
    std::printf(
        "  one index of %llu records (%.1f MB): bins in %.1f ms (median of %d; min %.1f), %.1f ms with the "
        "file evicted from the page cache first; %zu gaps, %zu marks\n",
        static_cast<unsigned long long>(one.records_read()), (KivFile::kHeaderSize + 12.0 * one.records_read()) / 1e6,
        warm_one.median, kRounds, warm_one.min, cold, one.gaps().size(), one.marks().size());

    // A session of two media, 3.5 million records together, to a picture.
    TimelineBins a, v;
    TimelineView view;
    view.start_ms = 0;
    view.end_ms = kLengthMs;
    view.position_ms = kLengthMs / 3;
    view.played_from_ms = kLengthMs / 4;
    view.played_to_ms = kLengthMs / 3;
    RgbImage image;
    const Figures session = measure([&] {
        a.read(audio, 0, kLengthMs, bins, 2000);
        v.read(video, 0, kLengthMs, bins, 2000);
    });
    const Figures paint = measure([&] { image = picture.render({&a, &v}, view); });
    const std::string png = std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1) + "timeline-12h.png";
    std::string error;
    const Figures write = measure([&] {
        if (!PngWriter::write(png, image, &error)) std::printf("  %s\n", error.c_str());
    });
    std::printf(
        "  session of 2 media, %llu records: bins %.1f ms (median; min %.1f), painting %.1f ms, "
        "PNG %dx%d %.1f ms\n",
        static_cast<unsigned long long>(a.records_read() + v.records_read()), session.median, session.min, paint.median,
        image.width, image.height, write.median);
    const double total = session.median + paint.median;
    std::printf("  drawn in %.1f ms (bins + painting, median of %d): %s 200 ms; picture: %s\n", total, kRounds,
                total < 200 ? "under" : "NOT under", png.c_str());
    return 0;
}
