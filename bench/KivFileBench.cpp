// Recording files: append speed through the reorder queue, sequential
// reading, goto_ts on a long recording, and memory while writing and
// reading, each against plain buffered stdio on the same records.
//
//   cmake --build build --target benchmarks && build/bench/KivFileBench
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "storage/KivFile.h"

namespace {

using Clock = std::chrono::steady_clock;

// 1,000,000 records of 172 bytes put about 172 MB of record data through each append round;
// 2,000,000 stamps 20 ms apart span 39,999,980 ms.
constexpr uint32_t kAppendRecords = 1000000;
constexpr uint32_t kSeekRecords = 2000000;
constexpr uint16_t kPayload = 172;
constexpr int kProbes = 1000;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
    // The status file reads as "Name:<spaces>value kB" lines. atol skips the spaces and stops at "
    // kB". If the field is absent or the file cannot be read, the result is -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    // Matching the colon right after the prefix keeps a field from matching a longer field name
    // that starts with the same letters.
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

// Time stamps of a recording: 20 ms apart on average, with arrival order
// jittered by up to 30 packets so that the queue has work to do.
std::vector<uint32_t> arrival_stamps(uint32_t n) {
    // Stamps start as i * 20, so 2,000,000 records end at 39,999,980, which fits a uint32_t.
    std::vector<uint32_t> ts(n);
    for (uint32_t i = 0; i < n; ++i) ts[i] = i * 20;
    std::mt19937 rng(11);
    // Each block of 30 (0..29, 30..59, ...) is shuffled only within itself, so a stamp moves at
    // most 29 places. The last block is clipped to n. The fixed seed makes every run identical.
    for (uint32_t w = 0; w < n; w += 30) std::shuffle(ts.begin() + w, ts.begin() + std::min(n, w + 30), rng);
    return ts;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/kivfile-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, which is why path is copied from tmpl.
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir() {
        // FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds
        // it empty. FTW_PHYS removes symbolic links rather than following them. 16 caps the
        // descriptors nftw keeps open.
        nftw(path.c_str(), [](const char* f, const struct stat*, int, FTW*) { return ::remove(f); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
};

// Baseline: the same records with two buffered streams, in order.
double baseline_append(const std::string& prefix, const std::vector<uint32_t>& ts, const char* payload) {
    auto t0 = Clock::now();
    // Stamps arrive here already sorted, so both files are written strictly in order with no
    // reordering.
    FILE* idx = std::fopen((prefix + ".idx").c_str(), "w");
    FILE* rec = std::fopen((prefix + ".rec").c_str(), "w");
    // Both files begin with a 20-byte header, which is why the first record offset below starts at
    // 20.
    std::fwrite("<MBONE_KIV_IDX 1.0>\x1b", 1, 20, idx);
    std::fwrite("<MBONE_KIV_REC 1.0>\x1b", 1, 20, rec);
    uint32_t offset = 20;
    for (uint32_t t : ts) {
        // An index entry is 12 bytes: the time stamp and the record offset as big-endian 32-bit
        // values, then the length as two big-endian bytes, then two more bytes. For example, the
        // second record's offset is 20 + 172 = 192.
        unsigned char r[12] = {static_cast<unsigned char>(t >> 24), static_cast<unsigned char>(t >> 16),
                               static_cast<unsigned char>(t >> 8),  static_cast<unsigned char>(t),
                               static_cast<unsigned char>(offset >> 24), static_cast<unsigned char>(offset >> 16),
                               static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset),
                               0, kPayload, 1, 0};
        std::fwrite(payload, 1, kPayload, rec);
        std::fwrite(r, 1, 12, idx);
        offset += kPayload;
    }
    std::fclose(idx);
    std::fclose(rec);
    return seconds_since(t0);
}

double kivfile_append(const std::string& prefix, const std::vector<uint32_t>& ts, const char* payload,
                      long* rss_at_10pct, long* rss_at_end) {
    auto t0 = Clock::now();
    // The 100 passed here is the queue depth that main reports. The jitter of up to 29 places
    // stays well inside it.
    KivFile f(100);
    if (f.open(prefix, 0) != KIV_READ_WRITE) {
        std::fprintf(stderr, "KivFileBench: cannot create %s\n", prefix.c_str());
        std::exit(1);
    }
    Kiv_Hdr h;
    h.channel = KIV_CH_DATA;
    h.len = kPayload;
    for (size_t i = 0; i < ts.size(); ++i) {
        h.ts = ts[i];
        // The sequence number comes from the stamp before jitter is undone: ts / 20 is the
        // record's original position.
        h.seq = static_cast<uint16_t>(ts[i] / 20);
        if (f.write(&h, payload) != KIV_OK) {
            std::fprintf(stderr, "KivFileBench: write failed\n");
            std::exit(1);
        }
        // The sample is taken after ts.size() / 20 records. That is 100,000 for the
        // 2,000,000-record recording, matching main's printout.
        if (rss_at_10pct != nullptr && i + 1 == ts.size() / 20) *rss_at_10pct = status_kib("VmRSS");
    }
    f.close();
    if (rss_at_end != nullptr) *rss_at_end = status_kib("VmRSS");
    return seconds_since(t0);
}

double baseline_read(const std::string& prefix, uint32_t n) {
    auto t0 = Clock::now();
    FILE* idx = std::fopen((prefix + ".idx").c_str(), "r");
    FILE* rec = std::fopen((prefix + ".rec").c_str(), "r");
    // Skips the 20-byte header so that each 12-byte read is one index entry.
    std::fseek(idx, 20, SEEK_SET);
    std::vector<char> buf(65536);
    unsigned long sum = 0;
    unsigned char r[12];
    // The loop stops after n entries or at the first short read.
    for (uint32_t i = 0; i < n && std::fread(r, 1, 12, idx) == 12; ++i) {
        uint32_t off = (uint32_t{r[4]} << 24) | (uint32_t{r[5]} << 16) | (uint32_t{r[6]} << 8) | r[7];
        uint16_t len = static_cast<uint16_t>((r[8] << 8) | r[9]);
        std::fseek(rec, off, SEEK_SET);
        sum += std::fread(buf.data(), 1, len, rec);
    }
    std::fclose(idx);
    std::fclose(rec);
    // Summing the bytes read gives the loop a result that is used, and it flags a baseline that
    // read nothing.
    if (sum == 0) std::fprintf(stderr, "KivFileBench: baseline read nothing\n");
    return seconds_since(t0);
}

double kivfile_read(const std::string& prefix, uint32_t* count, long* rss_at_10pct, long* rss_at_end) {
    auto t0 = Clock::now();
    KivFile f(100);
    // Mode 1 opens the recording for reading, while kivfile_append used mode 0 to create it.
    f.open(prefix, 1);
    Kiv_Hdr h;
    std::unique_ptr<char[]> data;
    uint32_t n = 0;
    int rc = KIV_OK;
    uint32_t total = f.record_count();
    while (rc == KIV_OK) {
        rc = f.read(&h, &data);
        ++n;
        // The memory sample is taken once n reaches a twentieth of the record count that open
        // reported.
        if (rss_at_10pct != nullptr && n == total / 20) *rss_at_10pct = status_kib("VmRSS");
    }
    f.close();
    if (rss_at_end != nullptr) *rss_at_end = status_kib("VmRSS");
    *count = n;
    return seconds_since(t0);
}

struct Spread {
    double median_us;
    double p99_us;
};

// The vector is taken by value so sorting leaves the caller's timings untouched. With 1000 probes,
// the median is element 500 and the 99th percentile is element 990.
Spread spread(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[static_cast<size_t>(us.size() * 0.99)]};
}

// Baseline: binary search with fseek + fread on a buffered stream.
Spread baseline_seek(const std::string& prefix, const std::vector<uint32_t>& targets, uint32_t n) {
    FILE* idx = std::fopen((prefix + ".idx").c_str(), "r");
    std::vector<double> us;
    unsigned char r[12];
    for (uint32_t target : targets) {
        auto t0 = Clock::now();
        // This is a lower-bound search over the index treated as ordered by stamp. It finds the
        // first entry whose stamp is at least target, and hi = n - 1 keeps the answer on a real
        // entry. Entry mid lies at byte 20 + 12 * mid.
        uint32_t lo = 0, hi = n - 1;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            std::fseek(idx, 20 + 12L * mid, SEEK_SET);
            if (std::fread(r, 1, 12, idx) != 12) break;
            uint32_t ts = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
            if (ts < target) lo = mid + 1; else hi = mid;
        }
        // Each probe is timed on its own, in microseconds.
        us.push_back(seconds_since(t0) * 1e6);
    }
    std::fclose(idx);
    return spread(us);
}

Spread kivfile_seek(const std::string& prefix, const std::vector<uint32_t>& targets, int* failures) {
    KivFile f(100);
    f.open(prefix, 1);
    std::vector<double> us;
    *failures = 0;
    for (uint32_t target : targets) {
        int diff = 0;
        auto t0 = Clock::now();
        int rc = f.goto_ts(target, &diff);
        us.push_back(seconds_since(t0) * 1e6);
        // A probe counts as failed if goto_ts reports an error or leaves the current record
        // earlier than the target.
        if (rc != KIV_OK || f.current().ts < target) ++*failures;
    }
    f.close();
    return spread(us);
}

}  // namespace

int main() {
    TempDir dir;
    std::vector<char> payload(kPayload);
    // The payload is a fixed byte pattern, so every run writes the same data.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);

    std::printf("KivFile recording files (temporary directory %s)\n", dir.path.c_str());
    // VmHWM is the peak resident size so far. Reading it before any work lets the end value show
    // how much the benchmark raised it.
    const long hwm_start = status_kib("VmHWM");

    // Appending, then reading back; best of three rounds each, baseline and
    // KivFile taking turns, so that write-back of earlier rounds weighs on
    // both alike.
    std::vector<uint32_t> ts = arrival_stamps(kAppendRecords);
    // The baseline writes the sorted copy because it has no queue to reorder records. KivFile gets
    // the jittered arrival order.
    std::vector<uint32_t> sorted = ts;
    std::sort(sorted.begin(), sorted.end());
    // Starting at 1e9 seconds lets the first round's time win every std::min.
    double base_w = 1e9, kiv_w = 1e9, base_r = 1e9, kiv_r = 1e9;
    uint32_t read_count = 0;
    for (int round = 0; round < kRounds; ++round) {
        base_w = std::min(base_w, baseline_append(dir.path + "/base", sorted, payload.data()));
        // The KivFile pair is deleted before each round so that no round finds the previous
        // round's files.
        std::remove((dir.path + "/kiv.idx").c_str());
        std::remove((dir.path + "/kiv.rec").c_str());
        kiv_w = std::min(kiv_w, kivfile_append(dir.path + "/kiv", ts, payload.data(), nullptr, nullptr));
    }
    for (int round = 0; round < kRounds; ++round) {
        base_r = std::min(base_r, baseline_read(dir.path + "/base", kAppendRecords));
        // read_count keeps the record count from the last read round for the printout.
        kiv_r = std::min(kiv_r, kivfile_read(dir.path + "/kiv", &read_count, nullptr, nullptr));
    }
    std::printf("append %u records of %u bytes (queue depth 100, arrival jittered over 30 packets), best of %d:\n",
                kAppendRecords, kPayload, kRounds);
    std::printf("  fwrite baseline  %10.0f records/s\n", kAppendRecords / base_w);
    // The ratio is baseline time over KivFile time, so a value above 1 means KivFile was faster.
    std::printf("  KivFile::write   %10.0f records/s  (%.2f x baseline)\n", kAppendRecords / kiv_w, base_w / kiv_w);
    std::printf("read %u records back in order, best of %d:\n", read_count, kRounds);
    std::printf("  fseek+fread      %10.0f records/s\n", kAppendRecords / base_r);
    std::printf("  KivFile::read    %10.0f records/s  (%.2f x baseline)\n", read_count / kiv_r, base_r / kiv_r);
    // The short-test files are deleted before the 2,000,000-record recording is written.
    std::remove((dir.path + "/base.idx").c_str());
    std::remove((dir.path + "/base.rec").c_str());
    std::remove((dir.path + "/kiv.idx").c_str());
    std::remove((dir.path + "/kiv.rec").c_str());

    // A long recording: memory while writing and reading it, then goto_ts.
    std::vector<uint32_t> long_ts = arrival_stamps(kSeekRecords);
    long rss_w_small = 0, rss_w_end = 0, rss_r_small = 0, rss_r_end = 0;
    // Only the memory samples from this pass are printed; its times are discarded.
    kivfile_append(dir.path + "/long", long_ts, payload.data(), &rss_w_small, &rss_w_end);
    kivfile_read(dir.path + "/long", &read_count, &rss_r_small, &rss_r_end);
    std::printf("memory over a recording of %u records (RSS at 100,000 records -> at the end):\n", kSeekRecords);
    std::printf("  writing  %ld KiB -> %ld KiB  (growth %ld KiB)\n", rss_w_small, rss_w_end, rss_w_end - rss_w_small);
    std::printf("  reading  %ld KiB -> %ld KiB  (growth %ld KiB)\n", rss_r_small, rss_r_end, rss_r_end - rss_r_small);

    std::mt19937 rng(5);
    std::vector<uint32_t> targets(kProbes);
    // Targets fall in [1, 39,999,979], below the last stamp of 39,999,980. So a record at or after
    // every target exists, and a KivFile probe landing earlier is a real failure.
    for (uint32_t& t : targets) t = 1 + rng() % ((kSeekRecords - 1) * 20 - 1);
    int failures = 0;
    Spread base_s = baseline_seek(dir.path + "/long", targets, kSeekRecords);
    // Both searches get the same targets, so their spreads compare like with like.
    Spread kiv_s = kivfile_seek(dir.path + "/long", targets, &failures);
    std::printf("goto_ts to %d random time stamps in %u records:\n", kProbes, kSeekRecords);
    std::printf("  fseek+fread binary search  median %6.2f us  99th percentile %6.2f us\n", base_s.median_us,
                base_s.p99_us);
    std::printf("  KivFile::goto_ts           median %6.2f us  99th percentile %6.2f us%s\n", kiv_s.median_us,
                kiv_s.p99_us, failures ? "  (WRONG RESULTS)" : "");
    std::printf("peak memory (VmHWM) %ld KiB at start, %ld KiB at the end\n", hwm_start, status_kib("VmHWM"));
    // The exit status is 1 if any goto_ts probe failed, so a script running the benchmark can
    // detect wrong results.
    return failures ? 1 : 0;
}
