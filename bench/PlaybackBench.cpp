// Playback: timing fidelity of the session scheduler against the recorded
// schedule at speeds 1.0, 2.0 and 0.5 (with the wake-up lateness of a bare
// timer loop on the same event loop for comparison), drift over a long
// replay, CPU time per minute of playback of one audio and one video
// medium, and the time from pressing Play at 10:00:00 into a 12-hour
// recording until the first packet is sent.
//
// The recordings are written directly with KivFile: 20 ms audio packets
// with a deterministic jitter of up to +-3 ms and a silent gap of 5 s in
// every minute (from second 40 to 45). A receiver thread takes every datagram with its kernel arrival
// time (SO_TIMESTAMPNS); the error of a packet is its arrival time minus
// (the moment Play was pressed + recorded time / speed). It is shown as it
// is, and with its median (the constant offset of the start: opening the
// media, reading the first units) removed; the first packet's own error
// shows whether the start is as punctual as the rest.
//
// Two bare timer loops run beside every replay on the same event loop, each
// firing every 20 ms: a Tcl `after` loop (each wait counted from the
// wake-up) and a timerfd loop on absolute CLOCK_MONOTONIC deadlines. Their
// wake-up lateness is what the machine granted a timer of either kind at
// the same moments.
//
// Runs inside the private test namespace (bench/run-all under
// tools/netns-run). Arguments: [seconds at 1.0] [seconds at 0.5] [seconds
// at 2.0] of recording (defaults 60, 30, 600: the long replay at speed 2.0
// gives the drift after 10 minutes of recording in 5 minutes) [timing: only
// the timing part].

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tcl.h>

#include "bench/BenchSupport.h"
#include "display/DisplayClock.h"
#include "display/KivDisplay.h"
#include "loop/EpollNotifier.h"
#include "media/RTPMedia.h"
#include "script/KivTcl.h"
#include "script/ScriptSessionSettings.h"
#include "session/MBoneSession.h"
#include "storage/KivFile.h"

namespace {

using bench_support::arrival_ms;
using bench_support::monotonic_ms;
using bench_support::realtime_ms;


const char* kGroupAudio = "224.2.200.1";
const char* kGroupVideo = "224.2.200.2";
const int kPortAudio = 31000;
const int kPortVideo = 31002;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Deterministic jitter in [-3, 3] ms.
int jitter(uint32_t i) {
    uint32_t x = i * 2654435761u;
    x ^= x >> 13;
    return static_cast<int>(x % 7) - 3;
}

std::string rtp(uint8_t pt, uint16_t seq, uint32_t rtp_ts, uint32_t index, std::size_t payload) {
    std::string p(12 + payload, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(pt);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(rtp_ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(0x5eed0000u >> (24 - 8 * i));
    // The record's number, so that the receiver can match it to its time.
    for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<char>(index >> (24 - 8 * i));
    return p;
}

// Writes an audio recording of `seconds`: 20 ms packets with jitter, a 5 s
// gap in every minute. Returns the recorded time stamps.
std::vector<uint32_t> write_audio(const std::string& prefix, uint32_t seconds, std::size_t payload = 160) {
    std::vector<uint32_t> times;
    KivFile f(0);
    if (f.open(prefix, 0) > KIV_OK) {
        std::fprintf(stderr, "cannot create %s\n", prefix.c_str());
        std::exit(1);
    }
    const uint32_t n = seconds * 50;
    uint32_t last = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t nominal = i * 20;
        if ((nominal / 1000) % 60 >= 40 && (nominal / 1000) % 60 < 45) continue;  // the silent gap
        int t = static_cast<int>(nominal) + (i == 0 ? 0 : jitter(i));
        uint32_t ts = static_cast<uint32_t>(std::max(t, static_cast<int>(last)));
        last = ts;
        std::string p = rtp(0, static_cast<uint16_t>(i), i * 160, static_cast<uint32_t>(times.size()), payload);
        Kiv_Hdr h;
        h.ts = ts;
        h.channel = KIV_CH_DATA;
        h.len = static_cast<uint16_t>(p.size());
        f.write(&h, p.data());
        times.push_back(ts);
    }
    f.close();
    return times;
}

// Video: 25 frames per second, each frame 5 packets of 1000 bytes.
void write_video(const std::string& prefix, uint32_t seconds) {
    KivFile f(0);
    if (f.open(prefix, 0) > KIV_OK) std::exit(1);
    uint32_t index = 0;
    for (uint32_t frame = 0; frame < seconds * 25; ++frame) {
        for (int k = 0; k < 5; ++k) {
            std::string p = rtp(31, static_cast<uint16_t>(index), frame * 3600, index, 1000);
            Kiv_Hdr h;
            h.ts = frame * 40;
            h.channel = KIV_CH_DATA;
            h.len = static_cast<uint16_t>(p.size());
            f.write(&h, p.data());
            ++index;
        }
    }
    f.close();
}

// Receives on a group in its own thread, noting each datagram's record
// number and kernel arrival time.
class Capture {
public:
    Capture(const char* group, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        int buf = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr(group);
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~Capture() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    struct Arrival {
        uint32_t index;
        double ms;
    };
    std::vector<Arrival> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_.size();
    }

private:
    void run() {
        char buf[2048];
        char control[256];
        while (!stop_) {
            iovec io{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, 0);
            if (n < 16) continue;
            const double ms = arrival_ms(msg);
            uint32_t index = 0;
            for (int i = 12; i < 16; ++i) index = (index << 8) | static_cast<uint8_t>(buf[i]);
            std::lock_guard<std::mutex> lock(mutex_);
            arrivals_.push_back({index, ms});
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

struct Stats {
    double median = 0, p99 = 0, max = 0;
};

// Median of signed values.
double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// Runs the event loop until the session stops playing.
void play_to_end(MBoneSession& s) {
    while (s.get_state() == MEDIA_PLAYING) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

// Wake-up lateness of a bare 20 ms timer loop: actual minus due time.
struct TimerLoop {
    double due = 0;
    int left = 0;
    std::vector<double> late;
    Tcl_TimerToken token = nullptr;
    static void tick(ClientData data) {
        auto* self = static_cast<TimerLoop*>(data);
        double now = monotonic_ms();
        self->late.push_back(now - self->due);
        if (--self->left > 0) {
            self->due = now + 20;
            self->token = Tcl_CreateTimerHandler(20, tick, data);
        }
    }
};

// Wake-up lateness of a bare timerfd loop: deadlines every 20 ms on the
// absolute monotonic clock, counted from its start, the descriptor watched
// by the event loop.
struct DeadlineLoop {
    int fd = -1;
    long long start_ns = 0;
    long long k = 0;
    int left = 0;
    std::vector<double> late;

    static long long mono_ns() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1000000000LL + t.tv_nsec;
    }
    void begin(int count, long long phase_ns) {
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        left = count;
        start_ns = mono_ns() + phase_ns;
        k = 0;
        arm();
        Tcl_CreateFileHandler(fd, TCL_READABLE, tick, this);
    }
    void arm() {
        const long long due = start_ns + (k + 1) * 20000000LL;
        itimerspec expiry{};
        expiry.it_value.tv_sec = static_cast<time_t>(due / 1000000000LL);
        expiry.it_value.tv_nsec = static_cast<long>(due % 1000000000LL);
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &expiry, nullptr);
    }
    void end() {
        if (fd < 0) return;
        Tcl_DeleteFileHandler(fd);
        close(fd);
        fd = -1;
    }
    static void tick(ClientData data, int) {
        auto* self = static_cast<DeadlineLoop*>(data);
        uint64_t n = 0;
        if (read(self->fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return;
        const long long now = mono_ns();
        ++self->k;
        self->late.push_back((now - (self->start_ns + self->k * 20000000LL)) / 1e6);
        // Deadlines missed entirely are skipped, not made up.
        while (self->start_ns + (self->k + 1) * 20000000LL <= now) ++self->k;
        if (--self->left > 0) self->arm();
    }
};

Stats bare_timer_lateness(int count) {
    TimerLoop loop;
    loop.left = count;
    loop.due = monotonic_ms() + 20;
    loop.token = Tcl_CreateTimerHandler(20, TimerLoop::tick, &loop);
    while (loop.left > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    return stats(loop.late);
}

Stats bare_deadline_lateness(int count) {
    DeadlineLoop loop;
    loop.begin(count, 0);
    while (loop.left > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    loop.end();
    return stats(loop.late);
}

struct Fidelity {
    Stats error;         // |arrival - due|
    Stats residual;      // |arrival - due - median offset|
    double offset = 0;   // median of arrival - due
    double first = 0;    // arrival - due of the first packet
    Stats probe;         // lateness of a bare 20 ms Tcl timer loop running alongside
    Stats deadline;      // lateness of a bare timerfd loop running alongside
    double within5 = 0;  // share of packets within 5 ms of their time
    double drift = 0;    // mean error of the last 10 s minus that of the first 10 s
    double drift_median = 0;  // the same with medians (not moved by a few very late packets)
    std::size_t received = 0, recorded = 0;
};

Fidelity replay(const std::string& dir, const std::string& name, const std::vector<uint32_t>& times, float speed) {
    MBoneSession session;
    session.add_media(std::make_unique<RTPMedia>(dir + "/" + name, 1, kGroupAudio, kPortAudio, 0, 0, 1));
    Capture capture(kGroupAudio, kPortAudio);
    // A bare timer loop runs on the same event loop during the replay: its
    // lateness shows what the machine allowed any timer at the same time.
    TimerLoop probe;
    probe.left = 1 << 30;
    probe.due = monotonic_ms() + 20;
    probe.token = Tcl_CreateTimerHandler(20, TimerLoop::tick, &probe);
    DeadlineLoop deadline;
    deadline.begin(1 << 30, 10000000LL);  // 10 ms out of phase with the other
    double t0 = realtime_ms();
    session.play(speed);
    play_to_end(session);
    Tcl_DeleteTimerHandler(probe.token);
    deadline.end();
    // The last datagrams are on their way through the loopback.
    for (int i = 0; i < 50 && capture.count() < times.size(); ++i) usleep(2000);
    auto arrivals = capture.take();
    Fidelity f;
    f.received = arrivals.size();
    f.recorded = times.size();
    std::vector<double> errors;
    std::vector<double> signed_errors;
    double head = 0, tail = 0;
    int nh = 0, nt = 0;
    std::vector<double> heads, tails;
    const double end = times.back() / speed;
    for (const auto& a : arrivals) {
        if (a.index >= times.size()) continue;
        double due = times[a.index] / speed;
        double e = a.ms - t0 - due;
        errors.push_back(std::fabs(e));
        signed_errors.push_back(e);
        if (a.index == 0) f.first = e;
        if (due < 10000.0 / speed) head += e, ++nh, heads.push_back(e);
        if (due > end - 10000.0 / speed) tail += e, ++nt, tails.push_back(e);
    }
    f.error = stats(errors);
    f.offset = median_of(signed_errors);
    std::vector<double> residual;
    for (double e : signed_errors) residual.push_back(std::fabs(e - f.offset));
    f.residual = stats(residual);
    f.probe = stats(probe.late);
    f.deadline = stats(deadline.late);
    f.within5 = errors.empty() ? 0 : 100.0 * std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 5; }) /
                                             errors.size();
    if (nh && nt) {
        f.drift = tail / nt - head / nh;
        f.drift_median = median_of(tails) - median_of(heads);
    }
    return f;
}

void define_script_stand_ins(KivTcl* tcl) {
    // The engine's script procedures, without a window.
    tcl->evalc(
        "proc press_button {args} {}; proc release_button {args} {}; proc print_msg {args} {};"
        "proc set_led {args} {}; proc clear_led {args} {}; proc SetNumDisplay {args} {};"
        "proc AlertBox {args} { set ::LAST_ALERT_RETURN 0 };"
        "proc .kiv.position.slider {args} {}; proc .kiv.position.total_length.value {args} {};"
        "set num_display {}; set session(loop_mode) 0; set session(rec_enabled) 0; set session(loaded) 0;"
        "set session(rec_timeout) 0; set VERSION {MBone Kiv v1.4z02}");
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t secs_1 = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 60;
    const uint32_t secs_05 = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 30;
    const uint32_t secs_2 = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 600;
    const bool timing_only = argc > 4 && std::strcmp(argv[4], "timing") == 0;

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    loop::install_notifier();
    Tcl_FindExecutable(argv[0]);
    KivTcl* tcl = KivTcl::init("kiv");
    Tcl_Init(tcl->interp());
    define_script_stand_ins(tcl);
    KivDisplay::init();
    MBoneSession::set_clock(DisplayClock::instance());
    MBoneSession::set_settings(ScriptSessionSettings::instance());

    char tmpl[] = "/tmp/kiv-playback-bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";

    std::printf("Playback timing (error = arrival - (Play + recorded time / speed), ms)\n");
    Stats timer = bare_timer_lateness(500);
    std::printf("  bare 20 ms Tcl after loop, wake-up lateness: median %.3f  p99 %.3f  max %.3f\n", timer.median,
                timer.p99, timer.max);
    Stats dl = bare_deadline_lateness(500);
    std::printf("  bare 20 ms timerfd loop (absolute deadlines), wake-up lateness: median %.3f  p99 %.3f  max %.3f\n",
                dl.median, dl.p99, dl.max);

    struct Run {
        float speed;
        uint32_t seconds;
    } runs[] = {{1.0f, secs_1}, {2.0f, secs_2}, {0.5f, secs_05}};
    for (const Run& r : runs) {
        const std::string name = "audio_" + std::to_string(r.seconds) + "_" + std::to_string(static_cast<int>(r.speed * 10));
        auto times = write_audio(dir + "/" + name, r.seconds);
        Fidelity f = replay(dir, name, times, r.speed);
        std::printf("  speed %.1f, %u s recorded (%zu/%zu packets):\n"
                    "    error as is: median %.3f  p99 %.3f  max %.3f  within 5 ms %.1f%%  first packet %+.3f  "
                    "drift %+.3f (medians %+.3f)\n"
                    "    median offset %+.3f removed: median %.3f  p99 %.3f  max %.3f\n"
                    "    alongside: Tcl after loop median %.3f  p99 %.3f  max %.3f | timerfd loop median %.3f  "
                    "p99 %.3f  max %.3f\n",
                    r.speed, r.seconds, f.received, f.recorded, f.error.median, f.error.p99, f.error.max, f.within5,
                    f.first, f.drift, f.drift_median, f.offset, f.residual.median, f.residual.p99, f.residual.max, f.probe.median,
                    f.probe.p99, f.probe.max, f.deadline.median, f.deadline.p99, f.deadline.max);
    }
    if (timing_only) {
        std::filesystem::remove_all(dir);
        return 0;
    }

    // CPU time of one audio and one video medium playing.
    {
        const uint32_t seconds = 30;
        write_audio(dir + "/cpu_audio", seconds);
        write_video(dir + "/cpu_video", seconds);
        MBoneSession session;
        session.add_media(std::make_unique<RTPMedia>(dir + "/cpu_audio", 1, kGroupAudio, kPortAudio, 0, 0, 1));
        session.add_media(std::make_unique<RTPMedia>(dir + "/cpu_video", 1, kGroupVideo, kPortVideo, 0, 0, 2));
        double c0 = cpu_seconds();
        double w0 = monotonic_ms();
        session.play(1.0f);
        play_to_end(session);
        double cpu = cpu_seconds() - c0;
        double wall = (monotonic_ms() - w0) / 1000.0;
        std::printf("CPU: audio (50 packets/s) + video (125 packets/s): %.3f CPU s per minute of playback "
                    "(%.2f s CPU over %.1f s)\n",
                    cpu * 60.0 / wall, cpu, wall);
    }

    // Play at 10:00:00 into a 12-hour recording.
    {
        const auto long_times = write_audio(dir + "/long", 12 * 3600, 4);
        const std::size_t records = long_times.size();
        const uint32_t at = 10 * 3600 * 1000;
        MBoneSession session;
        session.add_media(std::make_unique<RTPMedia>(dir + "/long", 1, kGroupAudio, kPortAudio, 0, 0, 1));
        std::vector<double> to_first;
        std::vector<double> with_seek;
        for (int round = 0; round < 5; ++round) {
            session.goto_start();
            Capture capture(kGroupAudio, kPortAudio);
            double s0 = realtime_ms();
            session.goto_ts(at);
            double t0 = realtime_ms();
            session.play(1.0f);
            while (capture.count() == 0 && realtime_ms() - t0 < 2000) Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
            auto a = capture.take();
            session.stop();
            if (!a.empty() && a.front().index < records) {
                // The first unit may lie a few ms after 10:00:00: its own
                // wait is not part of the start-up time.
                double wait = long_times[a.front().index] - at;
                to_first.push_back(a.front().ms - t0 - wait);
                with_seek.push_back(a.front().ms - s0 - wait);
            }
        }
        Stats p = stats(to_first);
        Stats g = stats(with_seek);
        std::printf("Play at 10:00:00 of a 12-hour recording (%zu records): first packet %.3f ms after Play "
                    "(max %.3f); %.3f ms including the jump to 10:00:00 (max %.3f)\n",
                    records, p.median, p.max, g.median, g.max);
    }

    std::filesystem::remove_all(dir);
    return 0;
}
