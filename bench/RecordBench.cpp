// Recording throughput of RTPMedia: a sender process sends RTP packets
// (172 and 1,200 bytes) at rising rates to one and to four media of this
// process, which record them on their real sockets through the real event
// loop. For each rate it prints the packets sent and stored, the loss, the
// CPU seconds the recording process spent per 10,000 packets and its
// resident memory; then the highest rate stored without loss, and a longer
// run that shows whether the cost per packet stays flat as the recording
// grows. A rate that loses packets is measured up to three times and the
// best round is shown. Last, the time from a packet's arrival to its bytes
// being in the data file (handed to the kernel) at 50, 5,000 and 50,000
// packets/s: the sender writes its send time into each payload, and a
// thread of this process watches the data file grow and reads it back.
//
// `RecordBench <seconds> compare` prints instead, at 1,000 to 200,000
// packets/s, the CPU time per 10,000 packets of a bare recvmmsg() receiver
// (the machine's limit), of the recorder on the event loop's epoll notifier
// and of the recorder on Tcl's own notifier (KIV_NOTIFIER=tcl).
//
// Runs only inside the private test namespace (tools/netns-run), since it
// sends multicast: `tools/netns-run build/bench/RecordBench [seconds]`.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <tcl.h>

#include "bench/BenchSupport.h"
#include "display/DisplayClock.h"
#include "display/KivDisplay.h"
#include "loop/EpollNotifier.h"
#include "media/RTPMedia.h"
#include "net/MCSocket.h"
#include "script/KivTcl.h"
#include "script/ScriptSessionSettings.h"
#include "session/MBoneSession.h"
#include "storage/KivFile.h"

namespace {

using bench_support::in_private_netns;


constexpr const char* kGroup = "239.193.7.1";
constexpr int kBasePort = 40000;
constexpr int kSourcesPerMedium = 8;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The sender (a child process): `rate` packets a second in all, spread over
// the media and over kSourcesPerMedium sources of each, for `seconds`; the
// RTP time stamps follow an 8 kHz clock in real time; with `stamp` the
// payload starts with the send time (CLOCK_MONOTONIC ns, host order).
// Writes the number sent to `out`.
[[noreturn]] void sender(int media, int size, long rate, double seconds, int out, bool stamp = false) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char ttl = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::vector<sockaddr_in> to(static_cast<size_t>(media));
    for (int m = 0; m < media; ++m) {
        to[m].sin_family = AF_INET;
        inet_aton(kGroup, &to[m].sin_addr);
        to[m].sin_port = htons(static_cast<uint16_t>(kBasePort + 2 * m));
    }
    constexpr int kBatch = 64;
    std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(static_cast<size_t>(size), 'x'));
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<uint16_t> seq(static_cast<size_t>(media * kSourcesPerMedium), 0);
    uint64_t start = now_ns();
    uint64_t total = static_cast<uint64_t>(rate * seconds);
    uint64_t sent = 0;
    while (sent < total) {
        uint64_t elapsed = now_ns() - start;
        uint64_t due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed / 1e9 * rate) + 1);
        if (sent >= due) {
            timespec pause{0, 50000};
            nanosleep(&pause, nullptr);
            continue;
        }
        int n = static_cast<int>(std::min<uint64_t>(kBatch, due - sent));
        uint32_t ts = static_cast<uint32_t>(elapsed / 125000);  // 8 kHz
        for (int i = 0; i < n; ++i) {
            uint64_t k = sent + static_cast<uint64_t>(i);
            int m = static_cast<int>(k % static_cast<uint64_t>(media));
            int src = static_cast<int>((k / static_cast<uint64_t>(media)) % kSourcesPerMedium);
            char* p = bufs[i].data();
            uint16_t s = seq[static_cast<size_t>(m * kSourcesPerMedium + src)]++;
            uint32_t ssrc = 0x10000u + static_cast<uint32_t>(m * 100 + src);
            p[0] = static_cast<char>(0x80);
            p[1] = 0;  // PCMU, 8 kHz
            p[2] = static_cast<char>(s >> 8);
            p[3] = static_cast<char>(s & 0xFF);
            uint32_t fields[2] = {htonl(ts), htonl(ssrc)};
            std::memcpy(p + 4, fields, 8);
            if (stamp) {
                uint64_t t = now_ns();
                std::memcpy(p + 12, &t, sizeof t);
            }
            iov[i] = {p, static_cast<size_t>(size)};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &to[static_cast<size_t>(m)];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        int done = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        if (done > 0) sent += static_cast<uint64_t>(done);
    }
    if (write(out, &sent, sizeof sent) != sizeof sent) _exit(1);
    _exit(0);
}

// Runs the event loop for `ms` of wall time.
void run_loop(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        Tcl_TimerToken guard = Tcl_CreateTimerHandler(20, [](ClientData) {}, nullptr);
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
        Tcl_DeleteTimerHandler(guard);
    }
}

// Data records stored in one recording (the end mark left out).
uint64_t stored_records(const std::string& prefix) {
    KivFile f(0);
    if (f.open(prefix, 1) > KIV_OK) return 0;
    uint64_t n = f.record_count();
    f.goto_end();
    if (n > 0 && f.current().channel == KIV_CH_TIME) --n;
    return n;
}

struct Result {
    uint64_t sent = 0;
    uint64_t stored = 0;
    double cpu = 0;
    double cpu_receiving = 0;  // without stopping the media (closing the files)
    long rss = 0;
    std::vector<double> slices;  // CPU s per 10,000 packets, per second of the run
};

Result measure(MBoneSession* session, const std::string& dir, int media, int size, long rate, double seconds, bool slices = false) {
    std::vector<std::unique_ptr<RTPMedia>> list;
    std::vector<std::string> prefixes;
    for (int m = 0; m < media; ++m) {
        prefixes.push_back(dir + "/r" + std::to_string(rate) + "s" + std::to_string(size) + "m" + std::to_string(m));
        for (const char* ext : {".rec", ".idx"}) std::filesystem::remove(prefixes.back() + ext);
        list.push_back(std::make_unique<RTPMedia>(prefixes.back(), 0, kGroup, kBasePort + 2 * m, 1, 0, m + 1));
        // The events (time reports) go to a session, as in the program.
        list.back()->install_event_hdlr(session, m + 1);
        list.back()->media_change_state(MEDIA_RECORDING, 0, 1);
        list.back()->record_now();
    }
    KivDisplay::instance()->start(0, 1.0f, 1);
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    Result r;
    double cpu0 = cpu_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sender(media, size, rate, seconds, fds[1]);
    }
    close(fds[1]);
    if (slices) {
        double last = cpu0;
        for (int s = 0; s < static_cast<int>(seconds); ++s) {
            run_loop(1000);
            double c = cpu_seconds();
            r.slices.push_back((c - last) / (rate / 10000.0));
            last = c;
        }
        run_loop(500);
    } else {
        run_loop(static_cast<int>(seconds * 1000) + 500);
    }
    r.cpu_receiving = cpu_seconds() - cpu0;
    for (auto& m : list) m->media_change_state(MEDIA_STOPPED, 0, 0);
    r.cpu = cpu_seconds() - cpu0;
    r.rss = rss_kib();
    int status = 0;
    waitpid(pid, &status, 0);
    if (read(fds[0], &r.sent, sizeof r.sent) != sizeof r.sent) r.sent = 0;
    close(fds[0]);
    list.clear();
    KivDisplay::instance()->stop();
    for (const auto& p : prefixes) {
        r.stored += stored_records(p);
        for (const char* ext : {".rec", ".idx"}) std::filesystem::remove(p + ext);
    }
    return r;
}

// Arrival-to-file latency: one medium, 172-byte packets at `rate` for
// `seconds`. Returns the latencies in ms of every packet found in the file.
std::vector<double> measure_latency(MBoneSession* session, const std::string& dir, long rate, double seconds,
                                    uint64_t* sent) {
    constexpr int kSize = 172;
    const std::string prefix = dir + "/latency" + std::to_string(rate);
    for (const char* ext : {".rec", ".idx"}) std::filesystem::remove(prefix + ext);
    auto m = std::make_unique<RTPMedia>(prefix, 0, kGroup, kBasePort, 1, 0, 1);
    m->install_event_hdlr(session, 1);
    m->media_change_state(MEDIA_RECORDING, 0, 1);
    m->record_now();
    KivDisplay::instance()->start(0, 1.0f, 1);

    // The watcher: every millisecond, the payloads that reached the data
    // file since the last look, each against its send time.
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(rate * seconds) + 16);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        int fd = open((prefix + ".rec").c_str(), O_RDONLY);
        uint64_t next = KivFile::kHeaderSize;
        char buf[kSize * 256];
        while (!done) {
            ssize_t n = pread(fd, buf, sizeof buf - sizeof buf % kSize, static_cast<off_t>(next));
            uint64_t seen = now_ns();
            int whole = n > 0 ? static_cast<int>(n / kSize) : 0;
            for (int i = 0; i < whole; ++i) {
                uint64_t t = 0;
                std::memcpy(&t, buf + i * kSize + 12, sizeof t);
                lat.push_back(static_cast<double>(seen - t) / 1e6);
            }
            next += static_cast<uint64_t>(whole) * kSize;
            if (whole < 256) {
                timespec pause{0, 1000000};
                nanosleep(&pause, nullptr);
            }
        }
        close(fd);
    });

    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sender(1, kSize, rate, seconds, fds[1], true);
    }
    close(fds[1]);
    run_loop(static_cast<int>(seconds * 1000) + 700);
    done = true;
    watcher.join();
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    if (read(fds[0], sent, sizeof *sent) != sizeof *sent) *sent = 0;
    close(fds[0]);
    m.reset();
    KivDisplay::instance()->stop();
    for (const char* ext : {".rec", ".idx"}) std::filesystem::remove(prefix + ext);
    return lat;
}

// The throughput table at rising rates, and the longer run at 50,000/s.
void throughput(MBoneSession* session, const std::string& dir, double seconds) {
    std::printf("Recording throughput (%.1f s per rate, %d sources per medium)\n", seconds, kSourcesPerMedium);
    std::printf("%6s %6s %8s %10s %10s %8s %14s %9s\n", "media", "bytes", "rate/s", "sent", "stored", "loss",
                "cpu s/10k pkt", "rss KiB");
    const long rates[] = {1000, 5000, 10000, 20000, 50000, 100000, 200000};
    for (int size : {172, 1200}) {
        for (int media : {1, 4}) {
            long best = 0;
            for (long rate : rates) {
                // Best of up to three rounds: on a shared machine a round
                // may lose packets to another process's burst.
                Result r;
                uint64_t loss = 0;
                for (int round = 0; round < 3; ++round) {
                    Result t = measure(session, dir, media, size, rate, seconds);
                    uint64_t l = t.sent > t.stored ? t.sent - t.stored : 0;
                    if (round == 0 || l < loss) {
                        r = t;
                        loss = l;
                    }
                    if (loss == 0) break;
                }
                std::printf("%6d %6d %8ld %10llu %10llu %7.2f%% %14.4f %9ld\n", media, size, rate,
                            static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.stored),
                            r.sent ? 100.0 * static_cast<double>(loss) / static_cast<double>(r.sent) : 0.0,
                            r.stored ? r.cpu / (static_cast<double>(r.stored) / 10000.0) : 0.0, r.rss);
                std::fflush(stdout);
                if (loss == 0 && r.sent > 0 && rate > best) best = rate;
            }
            std::printf("  -> %d medi%s, %d-byte packets: highest rate stored without loss %ld packets/s\n", media,
                        media == 1 ? "um" : "a", size, best);
        }
    }

    int long_run = static_cast<int>(seconds * 4);
    Result g = measure(session, dir, 1, 172, 50000, long_run, true);
    std::printf("Growth: 1 medium, 172-byte packets at 50000/s for %d s: sent %llu, stored %llu; cpu s/10k pkt per second:",
                long_run, static_cast<unsigned long long>(g.sent), static_cast<unsigned long long>(g.stored));
    for (double s : g.slices) std::printf(" %.4f", s);
    std::printf("; rss %ld KiB\n", g.rss);
}

// The machine's limit: a bare receiver on the same group and port, with no
// event loop and no storage, that waits in epoll_wait() and reads with
// recvmmsg() 64 at a time. Returns packets sent and read and its CPU time.
Result measure_bare(long rate, double seconds) {
    Result r;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rcvbuf = MCSocket::kReceiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBasePort);
    ip_mreq mreq{};
    inet_aton(kGroup, &mreq.imr_multiaddr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        std::perror("RecordBench: bare receiver");
        std::exit(1);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event want{};
    want.events = EPOLLIN;
    want.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want);
    constexpr unsigned kBatch = 64;
    static char bufs[kBatch][2048];
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    double cpu0 = cpu_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sender(1, 172, rate, seconds, fds[1]);
    }
    close(fds[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 500);
    while (std::chrono::steady_clock::now() < end) {
        epoll_event ev;
        if (epoll_wait(ep, &ev, 1, 20) <= 0) continue;
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {bufs[i], sizeof bufs[i]};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            r.stored += static_cast<uint64_t>(n);
        }
    }
    r.cpu = r.cpu_receiving = cpu_seconds() - cpu0;
    int status = 0;
    waitpid(pid, &status, 0);
    if (read(fds[0], &r.sent, sizeof r.sent) != sizeof r.sent) r.sent = 0;
    close(fds[0]);
    close(ep);
    close(fd);
    return r;
}

// CPU while receiving (the files' closing left out, as a long recording
// pays it once) per 10,000 packets stored.
double per_10k(const Result& r) {
    return r.stored ? r.cpu_receiving / (static_cast<double>(r.stored) / 10000.0) : 0.0;
}
double loss_percent(const Result& r) {
    return r.sent > r.stored ? 100.0 * static_cast<double>(r.sent - r.stored) / static_cast<double>(r.sent) : 0.0;
}

const long kCompareRates[] = {1000, 10000, 50000, 100000, 200000};

// "RecordBench <seconds> recorder": the recorder alone at the compared
// rates, one line "rate cpu-per-10k loss-percent" each (for the parent's
// table, in a process that runs on the notifier its environment chose).
void recorder_lines(MBoneSession* session, const std::string& dir, double seconds) {
    for (long rate : kCompareRates) {
        Result r = measure(session, dir, 1, 172, rate, seconds);
        std::printf("%ld %.4f %.3f\n", rate, per_10k(r), loss_percent(r));
        std::fflush(stdout);
    }
}

// "RecordBench <seconds> compare": CPU seconds per 10,000 packets (1 medium,
// 172-byte packets, 8 sources) of the bare receiver and of the recorder on
// this process's notifier, measured in turn at each rate, and of the
// recorder on Tcl's own notifier (a second process started with
// KIV_NOTIFIER=tcl right after).
void compare(MBoneSession* session, const std::string& dir, double seconds, const char* self) {
    std::vector<Result> bare, rec;
    for (long rate : kCompareRates) {
        bare.push_back(measure_bare(rate, seconds));
        rec.push_back(measure(session, dir, 1, 172, rate, seconds));
    }
    std::vector<std::string> tcl_lines(std::size(kCompareRates));
    std::string cmd = std::string("KIV_NOTIFIER=tcl '") + self + "' " + std::to_string(seconds) + " recorder";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[256];
        for (size_t i = 0; i < tcl_lines.size() && std::fgets(line, sizeof line, p) != nullptr; ++i) {
            long rate = 0;
            double cpu = 0, loss = 0;
            if (std::sscanf(line, "%ld %lf %lf", &rate, &cpu, &loss) == 3) {
                char b[64];
                std::snprintf(b, sizeof b, "%.4f (%.2f%%)", cpu, loss);
                tcl_lines[i] = b;
            }
        }
        pclose(p);
    }
    std::printf("Recorder CPU s per 10,000 packets (1 medium, 172-byte packets, %.1f s per rate; loss in brackets)\n",
                seconds);
    std::printf("%8s %18s %18s %18s\n", "rate/s", "bare recvmmsg", "recorder (epoll)", "recorder (tcl)");
    for (size_t i = 0; i < std::size(kCompareRates); ++i) {
        char b[64], e[64];
        std::snprintf(b, sizeof b, "%.4f (%.2f%%)", per_10k(bare[i]), loss_percent(bare[i]));
        std::snprintf(e, sizeof e, "%.4f (%.2f%%)", per_10k(rec[i]), loss_percent(rec[i]));
        std::printf("%8ld %18s %18s %18s\n", kCompareRates[i], b, e, tcl_lines[i].c_str());
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (!in_private_netns()) {
        std::fprintf(stderr, "RecordBench: run it inside tools/netns-run (it sends multicast)\n");
        return 1;
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    loop::install_notifier();
    Tcl_FindExecutable(argv[0]);
    KivTcl* tcl = KivTcl::init("kiv");
    if (Tcl_Init(tcl->interp()) != TCL_OK) return 1;
    Tcl_Eval(tcl->interp(),
             "proc set_led {n s} {}; proc clear_led {n} {}; proc SetNumDisplay {args} {};"
             "proc media_losses {args} {}; proc recording_failed {args} {}; proc recording_warning {args} {};"
             "proc .kiv.position.slider {args} {}; proc .kiv.position.total_length.value {args} {};"
             "set num_display {}; set session(rec_timeout) 0; set session(rec_enabled) 1; set session(loaded) 0");
    KivDisplay::init();
    MBoneSession::set_clock(DisplayClock::instance());
    MBoneSession::set_settings(ScriptSessionSettings::instance());
    MBoneSession session;
    char tmpl[] = "/tmp/kiv-recbench-XXXXXX";
    std::string dir = mkdtemp(tmpl);

    const char* mode = argc > 2 ? argv[2] : "";
    if (std::strcmp(mode, "recorder") == 0 || std::strcmp(mode, "compare") == 0) {
        if (std::strcmp(mode, "recorder") == 0)
            recorder_lines(&session, dir, seconds);
        else
            compare(&session, dir, seconds, std::filesystem::read_symlink("/proc/self/exe").string().c_str());
        std::filesystem::remove_all(dir);
        return 0;
    }
    // "RecordBench <seconds> latency" measures only the arrival-to-file time.
    const bool latency_only = std::strcmp(mode, "latency") == 0;
    if (!latency_only) throughput(&session, dir, seconds);

    std::printf("Arrival to file (1 medium, 172-byte packets, %.0f s per rate; ms from sending to the bytes in the"
                " data file)\n", std::max(seconds, 4.0));
    std::printf("%8s %10s %10s %10s %10s %10s\n", "rate/s", "sent", "in file", "median", "p99", "max");
    for (long rate : {50L, 5000L, 50000L}) {
        uint64_t sent = 0;
        std::vector<double> lat = measure_latency(&session, dir, rate, std::max(seconds, 4.0), &sent);
        std::sort(lat.begin(), lat.end());
        auto at = [&](double q) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(q * (lat.size() - 1))]; };
        std::printf("%8ld %10llu %10zu %10.1f %10.1f %10.1f\n", rate, static_cast<unsigned long long>(sent),
                    lat.size(), at(0.5), at(0.99), lat.empty() ? 0.0 : lat.back());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
