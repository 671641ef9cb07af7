// The real programs, each run as its own process as a user runs it:
//
//   1. launch to first packet: `kivtool play S.kiv --from 10:00:00` and the
//      window program (`kiv -c CMDFILE`: load, goto 10:00:00, play) on a
//      12-hour recording of an audio (50 packets/s) and a video medium
//      (125 packets/s); from the moment before the process is started to
//      the kernel arrival time of the first datagram at a receiver;
//   2. replay timing error of both programs at speeds 1, 2 and 0.5: error
//      = arrival - (first arrival + (stamp - first stamp) / speed), shown
//      with the median offset removed, and the first packet's own error;
//      a bare clock_nanosleep loop process and a bare tclsh `after` loop run
//      in the same moments, their wake-up lateness alongside;
//   3. CPU per packet of `kivtool record` at 1k to 200k packets/s and of
//      `kivtool play` (audio 50 + video 125 packets/s), from the child's
//      rusage (wait4), beside a bare recvmmsg receiver process at the same
//      rates.
//
// The programs are found next to the benchmark's own build folder
// (build/bench/ProgramBench -> build/kivtool, build/kiv). The window
// program needs a display: tools/netns-run gives one. Sends multicast, so it
// runs only inside the private test namespace:
//   tools/netns-run build/bench/ProgramBench
// The same binary serves as its own helper processes (a sender, a bare
// receiver, a bare timer loop) through a first argument starting "--".

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "storage/KivFile.h"

// Read by spawn, which copies the benchmark's own environment into each child and applies the
// overrides given.
extern char** environ;

namespace {

using bench_support::arrival_ms;
using bench_support::in_private_netns;
using bench_support::monotonic_ms;
using bench_support::realtime_ms;


// The audio and video groups and ports are the ones written into the session files by
// write_session and joined by the Capture receivers. The recorder runs use a group and port of
// their own.
constexpr const char* kAudioGroup = "239.194.9.1";
constexpr const char* kVideoGroup = "239.194.9.2";
constexpr int kAudioPort = 41000;
constexpr int kVideoPort = 41002;
constexpr const char* kRecordGroup = "239.194.9.3";
constexpr int kRecordPort = 41004;

// Where the 12-hour recording is entered.
constexpr uint32_t kDeepMs = 10u * 3600u * 1000u;

// Reads a whole file into a string. A file that cannot be opened gives an empty string, so a poll
// on a log that does not exist yet simply finds nothing.
std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites the file each time, so a command or session file never keeps text from an earlier
// run.
void spit(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Nearest-rank percentiles of a sample. All fields stay zero for an empty sample, and n is the
// sample size.
struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    // The index rounds down, so for an even count this is the upper of the two middle values. With
    // 10 values, p50 is v[5] and p99 is v[9], which is the maximum. With 1000 values, p99 is
    // v[990].
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// Uses the same index rule as stats. Returns 0 for no values, so callers get a zero offset rather
// than an error.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ------------------------------------------------------------ recordings

// An RTP packet whose payload starts with the record's number, so that a
// receiver can match it to its stored time (the player may rewrite the RTP
// header, never the payload).
std::string rtp(uint8_t pt, uint16_t seq, uint32_t rtp_ts, uint32_t ssrc, uint32_t index, std::size_t payload) {
    // The payload is at least 4 bytes, so the record number always fits. The 12-byte header is
    // laid out as follows: byte 0 is 0x80 (RTP version 2, no padding, extension or CSRCs), byte 1
    // is the payload type with the marker bit clear, then come the sequence number, time stamp and
    // SSRC, all big-endian. The record number follows big-endian at bytes 12 to 15, which is where
    // Capture::run reads it back.
    std::string p(12 + std::max<std::size_t>(payload, 4), '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(pt);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(rtp_ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<char>(index >> (24 - 8 * i));
    return p;
}

// Deterministic jitter in [-3, 3] ms.
int jitter(uint32_t i) {
    // Multiplies and folds the high bits down, then takes the result modulo 7 to get 0..6, and
    // subtracts 3. The same record number always gives the same offset, so repeated runs replay
    // identical recordings.
    uint32_t x = i * 2654435761u;
    x ^= x >> 13;
    return static_cast<int>(x % 7) - 3;
}

// Audio: PCMU, one packet each 20 ms (with `jittered`, up to +-3 ms off).
// Returns the stored time stamps, by record number.
std::vector<uint32_t> write_audio(const std::string& prefix, uint32_t seconds, std::size_t payload, bool jittered) {
    std::vector<uint32_t> times;
    KivFile f(0);
    // Any result above KIV_OK counts as a failure, and the whole benchmark stops.
    if (f.open(prefix, 0) > KIV_OK) {
        std::fprintf(stderr, "cannot create %s\n", prefix.c_str());
        std::exit(1);
    }
    uint32_t last = 0;
    // 50 records per second. The 12-hour recording therefore holds 2,160,000 audio records.
    for (uint32_t i = 0; i < seconds * 50; ++i) {
        // Record 0 stays at 0 ms. Record i is nominally at i*20 ms, shifted by -3..3 when
        // jittered. For example, record 1 lands between 17 and 23 ms.
        int t = static_cast<int>(i * 20) + (jittered && i > 0 ? jitter(i) : 0);
        // Clamping to the previous stamp keeps the stamps non-decreasing. launch_to_first_packet
        // relies on this when it runs lower_bound over the returned times.
        const uint32_t ts = static_cast<uint32_t>(std::max(t, static_cast<int>(last)));
        last = ts;
        // The RTP time advances 160 per packet, which is 20 ms at PCMU's 8000 Hz clock. The
        // payload carries the record number i, which is also this record's position in the
        // returned vector.
        const std::string p = rtp(0, static_cast<uint16_t>(i), i * 160, 0x5eed0001u, i, payload);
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

// Video: H.261, 25 frames per second of 5 packets each (125 packets/s).
std::vector<uint32_t> write_video(const std::string& prefix, uint32_t seconds, std::size_t payload) {
    // All five packets of a frame share one stored time (frame*40 ms) and one RTP time
    // (frame*3600, which is 40 ms on a 90 kHz clock). The record number keeps counting across
    // frames, so packet k of frame f is record 5f+k.
    std::vector<uint32_t> times;
    KivFile f(0);
    if (f.open(prefix, 0) > KIV_OK) {
        std::fprintf(stderr, "cannot create %s\n", prefix.c_str());
        std::exit(1);
    }
    uint32_t index = 0;
    for (uint32_t frame = 0; frame < seconds * 25; ++frame) {
        for (int k = 0; k < 5; ++k, ++index) {
            const std::string p = rtp(31, static_cast<uint16_t>(index), frame * 3600, 0x5eed0002u, index, payload);
            Kiv_Hdr h;
            h.ts = frame * 40;
            h.channel = KIV_CH_DATA;
            h.len = static_cast<uint16_t>(p.size());
            f.write(&h, p.data());
            times.push_back(h.ts);
        }
    }
    f.close();
    return times;
}

// A session file of the audio medium (1) and, with `video`, the video
// medium (2); its recordings are NAME_rtp_1 and NAME_rtp_2.
void write_session(const std::string& file, bool video, const char* group = kAudioGroup, int port = kAudioPort) {
    // Medium 1 is the audio medium, on the group and port given. The recorder tests pass their own
    // pair here, and the play tests use the defaults.
    std::string text = "<MBONE_KIV 1.0>\nsession_name=bench\nsession_max_ttl=1\n1=media_type=1\n1=media_name=audio\n"
                       "1=media_ip=" + std::string(group) + "\n1=media_port=" + std::to_string(port) +
                       "\n1=media_ttl=0\n";
    if (video)
        text += "2=media_type=1\n2=media_name=video\n2=media_ip=" + std::string(kVideoGroup) +
                "\n2=media_port=" + std::to_string(kVideoPort) + "\n2=media_ttl=0\n";
    spit(file, text);
}

// ------------------------------------------------------------- processes

std::string self_exe() {
    // readlink does not add a terminator, hence the room left for one at the end. On failure the
    // result is an empty path.
    char b[4096];
    const ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return "";
    b[n] = '\0';
    return b;
}

// Starts a program; standard output and error to the given files. `env`
// entries replace those of the same name.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}) {
    // Each inherited entry is dropped when an override has the same name up to and including its
    // '='. For example, "HOME=/tmp/d/home" replaces "HOME=/root" but leaves "HOMEDIR=x" in place.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        bool replaced = false;
        for (const std::string& r : env)
            if (v.compare(0, r.find('=') + 1, r, 0, r.find('=') + 1) == 0) replaced = true;
        if (!replaced) env_text.push_back(v);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // These pointers point into env_text's strings, which stay alive until posix_spawn has
    // returned.
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null. The output files are truncated at every spawn, so a log
    // polled by wait_for_text holds only the current child's text.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does no PATH search. args[0] must therefore be a path, which is why tclsh is
    // started through /usr/bin/env.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` at most `seconds` (then SIGTERM, and SIGKILL a second
// later); the CPU seconds (user + system) it used.
double finish(pid_t pid, double seconds) {
    // Polls wait4 every 5 ms without blocking. The usage it returns is the reaped child's own.
    const double deadline = monotonic_ms() + seconds * 1000.0;
    bool termed = false;
    for (;;) {
        int status = 0;
        rusage u{};
        const pid_t r = wait4(pid, &status, WNOHANG, &u);
        // When wait4 fails, u is still zero-initialised and the result is 0 CPU seconds.
        if (r == pid || r < 0)
            return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        const double now = monotonic_ms();
        // SIGTERM is sent once when the deadline passes. From a second after the deadline, SIGKILL
        // is repeated on every poll until the child is reaped.
        if (now > deadline && !termed) {
            kill(pid, SIGTERM);
            termed = true;
        } else if (now > deadline + 1000.0) {
            kill(pid, SIGKILL);
        }
        usleep(5000);
    }
}

// ------------------------------------------------------------- receivers

// Takes every datagram on the given groups in its own thread, with its
// kernel arrival time (SO_TIMESTAMPNS) and the record number it carries.
class Capture {
public:
    // One received datagram. ms is on the same scale as realtime_ms, since launch_to_first_packet
    // subtracts one from the other.
    struct Arrival {
        // The position of the group in the constructor's list.
        int medium;  // 0 audio, 1 video
        uint32_t index;
        double ms;
    };

    // Opens one socket per group, bound to the group's address and port, so each socket sees only
    // its own group's datagrams. SO_TIMESTAMPNS makes the kernel attach each datagram's arrival
    // time, and the forced 8 MiB buffer absorbs bursts while the thread is busy.
    Capture(std::vector<std::pair<const char*, int>> groups) {
        for (const auto& g : groups) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
            int buf = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(g.second));
            a.sin_addr.s_addr = inet_addr(g.first);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(g.first);
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
            fds_.push_back(fd);
        }
        // The thread starts only after fds_ is complete, because run reads fds_ without taking the
        // lock.
        thread_ = std::thread([this] { run(); });
    }
    // The thread sees stop_ within one 50 ms poll timeout. The sockets are closed only after join,
    // so run never touches a closed descriptor.
    ~Capture() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    // Returns a copy, and capture goes on in the background. Callers that want the last datagrams
    // wait a little before calling this.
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
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back(pollfd{fd, POLLIN, 0});
        char buf[2048];
        // Holds the control message carrying the SO_TIMESTAMPNS time. msghdr is rebuilt for every
        // call because recvmsg shortens msg_controllen.
        char control[256];
        while (!stop_) {
            // The 50 ms timeout bounds how long the destructor waits for the thread to stop.
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            for (std::size_t k = 0; k < p.size(); ++k) {
                if ((p[k].revents & POLLIN) == 0) continue;
                // Drains the socket with non-blocking reads until it is empty, so a burst is taken
                // in one wake-up.
                for (;;) {
                    iovec io{buf, sizeof buf};
                    msghdr msg{};
                    msg.msg_iov = &io;
                    msg.msg_iovlen = 1;
                    msg.msg_control = control;
                    msg.msg_controllen = sizeof control;
                    const ssize_t n = recvmsg(fds_[k], &msg, MSG_DONTWAIT);
                    if (n < 0) break;
                    // A datagram shorter than 16 bytes carries no record number and is skipped.
                    // The loop goes on draining.
                    if (n < 16) continue;
                    const double ms = arrival_ms(msg);
                    uint32_t index = 0;
                    // Reads the record number big-endian from bytes 12 to 15, as rtp() wrote it.
                    for (int i = 12; i < 16; ++i) index = (index << 8) | static_cast<uint8_t>(buf[i]);
                    std::lock_guard<std::mutex> lock(mutex_);
                    arrivals_.push_back({static_cast<int>(k), index, ms});
                }
            }
        }
    }
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

// ------------------------------------------------- helper process modes

// --timer-loop COUNT: a bare loop of 20 ms absolute deadlines
// (clock_nanosleep); prints each wake-up's lateness in ms.
int helper_timer_loop(int count) {
    // Each deadline is the previous deadline plus 20 ms, not the wake time plus 20 ms. Lateness
    // therefore never accumulates and each figure is one wake-up's own delay.
    std::vector<double> late;
    late.reserve(count);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int i = 0; i < count; ++i) {
        // Carries nanoseconds into seconds. For example, 990,000,000 plus 20,000,000 becomes
        // 10,000,000 with one second added.
        due.tv_nsec += 20000000;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            ++due.tv_sec;
        }
        // clock_nanosleep returns the error number itself, so an interrupted sleep is retried to
        // the same absolute deadline.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        late.push_back((now.tv_sec - due.tv_sec) * 1000.0 + (now.tv_nsec - due.tv_nsec) / 1e6);
    }
    // Printing waits until the loop ends, so output does not disturb the wake-ups. lateness()
    // reads these values back, one per line, in ms.
    for (double l : late) std::printf("%.4f\n", l);
    return 0;
}

// --send GROUP PORT RATE SECONDS: a PCMU-like sender of RATE packets/s
// (sendmmsg in 1 ms batches on absolute deadlines), RTP time stamps from
// the time sent. Prints the number sent.
int helper_send(const char* group, int port, long rate, double seconds) {
    // TTL 0 keeps the datagrams on this host. Connecting fixes the destination, so the batched
    // messages need no address.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char ttl = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    int buf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(group);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    constexpr int kBatch = 256;
    std::vector<std::string> packets(kBatch);
    std::vector<iovec> io(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    // For example, 10000 packets/s for 2.0 s gives 20000 packets.
    const long total = static_cast<long>(rate * seconds);
    long sent = 0;
    uint16_t seq = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec due = start;
    while (sent < total) {
        due.tv_nsec += 1000000;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            ++due.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        // elapsed is taken from the nominal deadline, not the actual wake time. A late wake-up is
        // caught up by sending more in the next tick. At 50000 packets/s each tick owes 50
        // packets. At 1000 packets/s each tick owes one.
        const double elapsed = (due.tv_sec - start.tv_sec) + (due.tv_nsec - start.tv_nsec) / 1e9;
        long want = std::min(total, static_cast<long>(elapsed * rate)) - sent;
        while (want > 0) {
            // At most kBatch messages per sendmmsg call. A larger backlog is sent over several
            // calls within the same tick.
            const int n = static_cast<int>(std::min<long>(want, kBatch));
            for (int i = 0; i < n; ++i) {
                const double at = static_cast<double>(sent + i) / rate;
                // The RTP time is the nominal send time on an 8000 Hz clock. The record number is
                // the packet's running count.
                packets[i] = rtp(0, seq++, static_cast<uint32_t>(at * 8000.0), 0x5eed0003u,
                                 static_cast<uint32_t>(sent + i), 160);
                // The iovecs point into packets[i], which stays unchanged until sendmmsg has
                // returned.
                io[i] = iovec{packets[i].data(), packets[i].size()};
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &io[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int r = sendmmsg(fd, msgs.data(), n, 0);
            // On a send error the rest of this tick's packets are left for the next tick, which
            // recomputes what is owed.
            if (r <= 0) break;
            sent += r;
            want -= r;
        }
    }
    // recorder_cpu reads this count back with atol.
    std::printf("%ld\n", sent);
    return 0;
}

// --bare-receive GROUP PORT SECONDS: a bare recvmmsg receiver joined to the
// group; ends SECONDS after it started, prints the number received.
int helper_bare_receive(const char* group, int port, double seconds) {
    // Uses the same socket setup as Capture but without time stamps. It only counts datagrams,
    // giving a per-packet CPU floor beside the recorder.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int buf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(group);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(group);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    // Ready: the parent starts the sender once this line is there.
    std::fprintf(stderr, "joined\n");
    constexpr int kBatch = 64;
    // Static, so the 128 KiB of buffers is not placed on the stack.
    static char bufs[kBatch][2048];
    iovec io[kBatch];
    mmsghdr msgs[kBatch];
    long received = 0;
    const double end = monotonic_ms() + seconds * 1000.0;
    for (;;) {
        const double left = end - monotonic_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // The timeout is the time left plus 1 ms, so the loop wakes by the end even when nothing
        // arrives.
        if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
        // The headers are rebuilt before every call because recvmmsg writes lengths and flags into
        // them.
        for (int i = 0; i < kBatch; ++i) {
            io[i] = iovec{bufs[i], sizeof bufs[i]};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &io[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) received += n;
    }
    std::printf("%ld\n", received);
    return 0;
}

// ---------------------------------------------------------------- bench

struct Bench {
    // A temporary working folder, removed at the end of main.
    std::string dir;
    std::string kivtool;
    std::string kiv;
    std::string self;
    // Empty when there is no display or no window program. The window-program measurements are
    // then skipped.
    std::string display;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Starts the window program on a command file, in a home of its own.
    pid_t spawn_window(const std::string& commands, const std::string& log) {
        // The command file is rewritten for each start. HOME points at a folder inside the working
        // folder, and the program's standard output is discarded.
        spit(path("window.cmd"), commands);
        std::filesystem::create_directories(path("home"));
        return spawn({kiv, "-c", path("window.cmd")}, "/dev/null", log,
                     {"HOME=" + path("home"), "DISPLAY=" + display});
    }

    // Waits until `file` holds `text` (at most `seconds`).
    static bool wait_for_text(const std::string& file, const std::string& text, double seconds) {
        // Rereads the whole file every 2 ms. Callers ignore a false result and go on after the
        // timeout.
        const double end = monotonic_ms() + seconds * 1000.0;
        while (monotonic_ms() < end) {
            if (slurp(file).find(text) != std::string::npos) return true;
            usleep(2000);
        }
        return false;
    }

    // ---------------------------------------------------- 1. fast start

    void launch_to_first_packet() {
        std::printf("\nLaunch to first packet, 10:00:00 into a 12-hour recording (audio 50 + video 125 packets/s)\n");
        const double w0 = monotonic_ms();
        // A 4-byte payload keeps the 12-hour files small: 2,160,000 audio and 5,400,000 video
        // records.
        const auto audio = write_audio(path("long_rtp_1"), 12 * 3600, 4, false);
        write_video(path("long_rtp_2"), 12 * 3600, 4);
        write_session(path("long.kiv"), true);
        // The files are read once so that they are in the page cache.
        for (const char* f : {"long_rtp_1.idx", "long_rtp_2.idx"}) slurp(path(f));
        // The first audio record stamped at or after 10:00:00. With unjittered stamps of i*20 ms,
        // that is record 1,800,000.
        const uint32_t expected = static_cast<uint32_t>(
            std::lower_bound(audio.begin(), audio.end(), kDeepMs) - audio.begin());
        // The video count is derived as 125/50 of the audio count.
        std::printf("  (recording of %zu + %zu records written in %.1f s)\n", audio.size(), audio.size() * 5 / 2,
                    (monotonic_ms() - w0) / 1000.0);
        std::printf("  %-44s %8s %8s %8s  %s\n", "program", "median", "min", "max", "first packet right");

        auto measure = [&](const char* label, int rounds, bool window) {
            std::vector<double> ms;
            int right = 0;
            for (int round = 0; round < rounds; ++round) {
                // The receivers exist before the process starts, so the first datagram cannot be
                // missed. t0 is taken from realtime_ms because the kernel arrival stamps are
                // compared with it.
                Capture capture({{kAudioGroup, kAudioPort}, {kVideoGroup, kVideoPort}});
                const double t0 = realtime_ms();
                // kivtool plays only one second from 10:00:00, and the window program waits one
                // second and quits.
                const pid_t pid =
                    window ? spawn_window("load " + path("long.kiv") + "\ngoto 10:00:00\nplay\nwait 1\nquit\n",
                                          path("window.log"))
                           : spawn({kivtool, "play", path("long.kiv"), "--from", "10:00:00", "--to", "10:00:01"},
                                   "/dev/null", path("tool.log"));
                const double end = monotonic_ms() + 20000;
                while (capture.count() == 0 && monotonic_ms() < end) usleep(500);
                const auto a = capture.take();
                // Only the first datagram matters, so the program is stopped at once and reaped
                // within 5 s.
                kill(pid, SIGTERM);
                finish(pid, 5);
                if (a.empty()) continue;
                ms.push_back(a.front().ms - t0);
                // The video record expected is expected*5/2, which is 4,500,000: the first packet
                // of frame 900,000, stamped 900,000 × 40 = 36,000,000 ms. A round counts as right
                // when the first datagram of either medium is that medium's expected record.
                if (a.front().medium == 0 ? a.front().index == expected : a.front().index == expected * 5 / 2) ++right;
            }
            std::sort(ms.begin(), ms.end());
            if (ms.empty()) {
                std::printf("  %-44s  no packet arrived\n", label);
                return;
            }
            std::printf("  %-44s %8.1f %8.1f %8.1f  %d of %d\n", label, ms[ms.size() / 2], ms.front(), ms.back(),
                        right, rounds);
        };
        measure("kivtool play --from 10:00:00 (ms)", 15, false);
        if (!display.empty())
            measure("kiv -c (load, goto 10:00:00, play) (ms)", 3, true);
        else
            std::printf("  kiv: no display, not measured (tools/netns-run gives one)\n");
        // Removes the large recordings once both programs have been measured.
        for (const char* f : {"long_rtp_1.idx", "long_rtp_1.rec", "long_rtp_2.idx", "long_rtp_2.rec"})
            std::filesystem::remove(path(f));
    }

    // ------------------------------------------------ 2. timing error

    // A bare timer loop process's lateness figures.
    static Stats lateness(const std::string& file, double scale) {
        // One number per line. A scale of 1e-3 turns tclsh's microseconds into ms.
        std::vector<double> v;
        std::ifstream in(file);
        double x = 0;
        while (in >> x) v.push_back(x * scale);
        return stats(v);
    }

    void timing_error() {
        std::printf("\nReplay timing error, ms (error = arrival - (first arrival + (stamp - first stamp) / speed),\n"
                    "median offset removed; audio 50 packets/s with up to +-3 ms of recorded jitter; 10 s of\n"
                    "wall time per run; the bare loops run in the same moments, 20 ms period)\n");
        // 40 s of jittered audio with 160-byte payloads. Even at speed 2, the 10 s of wall time
        // covers only 20 s of it.
        const auto times = write_audio(path("jit_rtp_1"), 40, 160, true);
        write_session(path("jit.kiv"), false);
        std::printf("  %-8s %5s %6s | %7s %7s %7s %7s | %-22s | %-22s\n", "program", "speed", "pkts", "p50", "p99",
                    "max", "first", "clock_nanosleep p50/p99/max", "tclsh after p50/p99/max");
        // Each tick's due time is set from that tick's own wake time, so each figure is that
        // tick's lateness alone.
        const std::string tcl_loop =
            "set n [lindex $argv 0]; set due [expr {[clock microseconds] + 20000}]\n"
            "proc tick {} {\n"
            "  global n due; set now [clock microseconds]; puts [expr {$now - $due}]\n"
            "  if {[incr n -1] > 0} { set due [expr {$now + 20000}]; after 20 tick } else { exit }\n"
            "}\n"
            "after 20 tick; vwait forever\n";
        spit(path("loop.tcl"), tcl_loop);
        struct Run {
            const char* speed;
            const char* word;  // the command file's word for it
            double factor;
        } runs[] = {{"1", "normal", 1.0}, {"2", "double", 2.0}, {"0.5", "half", 0.5}};
        for (bool window : {false, true}) {
            if (window && display.empty()) {
                std::printf("  kiv: no display, not measured\n");
                continue;
            }
            for (const Run& r : runs) {
                const double wall_s = 10.0;
                // 500 wake-ups of 20 ms fill the 10 s of wall time.
                const int loops = static_cast<int>(wall_s * 50);
                Capture capture({{kAudioGroup, kAudioPort}});
                const pid_t bare = spawn({self, "--timer-loop", std::to_string(loops)}, path("bare.out"), "/dev/null");
                const pid_t tcl = spawn({"/usr/bin/env", "tclsh", path("loop.tcl"), std::to_string(loops)},
                                        path("tcl.out"), "/dev/null");
                // The recording time that the wall time covers at this speed: 20000 ms at speed 2,
                // and 5000 ms at speed 0.5.
                const uint32_t to_ms = static_cast<uint32_t>(wall_s * r.factor * 1000.0);
                pid_t pid;
                if (window) {
                    pid = spawn_window("load " + path("jit.kiv") + "\nspeed " + r.word + "\nplay\nwait " +
                                           std::to_string(static_cast<int>(wall_s) + 1) + "\nquit\n",
                                       path("window.log"));
                } else {
                    char to[32];
                    // For example, 20000 ms gives "00:00:20" and 5000 ms gives "00:00:05".
                    std::snprintf(to, sizeof to, "00:00:%02u", to_ms / 1000);
                    pid = spawn({kivtool, "play", path("jit.kiv"), "--speed", r.speed, "--to", to}, "/dev/null",
                                path("tool.log"));
                }
                // The player is reaped first. Each loop then gets up to 10 s more, long enough for
                // its 500 ticks to end.
                finish(pid, wall_s + 20);
                finish(bare, 10);
                finish(tcl, 10);
                // Gives the capture thread time to read the last datagrams before the copy is
                // taken.
                usleep(100000);
                auto a = capture.take();
                std::vector<double> err;
                for (const auto& x : a) {
                    if (x.index >= times.size() || a.front().index >= times.size()) continue;
                    // Only what the player sent in the first wall_s: the
                    // window's `wait` may let it go on a little longer.
                    if (times[x.index] > to_ms) continue;
                    // For example, at speed 2 a record stamped 1000 ms after the first, arriving
                    // 503 ms after the first, has an error of 503 - 500 = 3 ms. The first
                    // datagram's error is always 0.
                    err.push_back(x.ms - a.front().ms -
                                  (static_cast<double>(times[x.index]) - times[a.front().index]) / r.factor);
                }
                // Since the first datagram's error is 0, |med| in the "first" column is how far
                // the first packet sits from the typical offset. Each error's distance from the
                // median goes into s.
                const double med = median(err);
                std::vector<double> off;
                for (double e : err) off.push_back(std::fabs(e - med));
                const Stats s = stats(off);
                const Stats b = lateness(path("bare.out"), 1.0);
                const Stats t = lateness(path("tcl.out"), 1e-3);
                std::printf("  %-8s %5s %6zu | %7.3f %7.3f %7.3f %7.3f | %6.3f %6.3f %7.3f | %6.3f %6.3f %7.3f\n",
                            window ? "kiv" : "kivtool", r.speed, s.n, s.p50, s.p99, s.max,
                            err.empty() ? 0.0 : std::fabs(med), b.p50, b.p99, b.max, t.p50, t.p99, t.max);
            }
        }
    }

    // --------------------------------------------------- 3. CPU per packet

    // Data records of a recording (its index file's records of that kind).
    static long data_records(const std::string& index_file) {
        const std::string idx = slurp(index_file);
        long n = 0;
        // Walks the fixed-size records that follow the index header and counts those whose byte 10
        // holds KIV_CH_DATA. A trailing partial record is ignored.
        for (std::size_t at = KivFile::kHeaderSize; at + KivFile::kRecordSize <= idx.size(); at += KivFile::kRecordSize)
            if (static_cast<uint8_t>(idx[at + 10]) == KIV_CH_DATA) ++n;
        return n;
    }

    // CPU seconds of `kivtool record` running `seconds` without a sender:
    // its start-up, its idle loop and its closing.
    double idle_recorder_cpu(const std::string& name, double seconds) {
        // The recording files are removed afterwards, so later runs start from nothing.
        write_session(path(name + ".kiv"), false, kRecordGroup, kRecordPort);
        const std::string secs = std::to_string(static_cast<int>(seconds));
        const pid_t rec = spawn({kivtool, "record", path(name + ".kiv"), "--for", secs}, "/dev/null", path("rec.log"));
        const double cpu = finish(rec, seconds + 30);
        for (const char* ext : {"_rtp_1.idx", "_rtp_1.rec"}) std::filesystem::remove(path(name + ext));
        return cpu;
    }

    void recorder_cpu() {
        const double send_s = 2.0;
        const double record_s = 4.0;
        // This baseline is subtracted from each run to give the "net" column.
        const double idle = idle_recorder_cpu("idle", record_s);
        std::printf("\nRecorder CPU (kivtool record --for %.0f, from its rusage; a sender of PCMU-like 172-byte\n"
                    "packets for %.0f s; \"net\" without the %.3f CPU s of a run with no sender: start-up, idle\n"
                    "loop, closing) beside a bare recvmmsg receiver process\n",
                    record_s, send_s, idle);
        std::printf("  %9s | %9s %9s %8s %9s %10s | %9s %8s %9s\n", "packets/s", "sent", "recorded", "CPU s",
                    "us/pkt", "net us/pkt", "received", "CPU s", "us/pkt");
        for (long rate : {1000L, 10000L, 50000L, 100000L, 200000L}) {
            const std::string name = "rec" + std::to_string(rate);
            write_session(path(name + ".kiv"), false, kRecordGroup, kRecordPort);
            // The recorder.
            const std::string secs = std::to_string(static_cast<int>(record_s));
            const pid_t rec =
                spawn({kivtool, "record", path(name + ".kiv"), "--for", secs}, "/dev/null", path("rec.log"));
            // The sender starts only once the recorder has logged that it is recording, so early
            // packets are not lost. rec.log was truncated at spawn, so the text comes from this
            // run.
            wait_for_text(path("rec.log"), "recording ", 20);
            const pid_t send = spawn({self, "--send", kRecordGroup, std::to_string(kRecordPort), std::to_string(rate),
                                      std::to_string(send_s)},
                                     path("send.out"), "/dev/null");
            finish(send, 30);
            // The sender stops after about 2 s. The recorder ends by itself after its 4 s --for.
            const double rec_cpu = finish(rec, 30);
            const long sent = std::atol(slurp(path("send.out")).c_str());
            // Counts what the recorder stored from its index file, not what it reported.
            const long recorded = data_records(path(name + "_rtp_1.idx"));
            // The bare receiver at the same rate.
            const pid_t bare = spawn({self, "--bare-receive", kRecordGroup, std::to_string(kRecordPort), "3"},
                                     path("bare.out"), path("bare.err"));
            wait_for_text(path("bare.err"), "joined", 20);
            const pid_t send2 = spawn({self, "--send", kRecordGroup, std::to_string(kRecordPort),
                                       std::to_string(rate), std::to_string(send_s)},
                                      "/dev/null", "/dev/null");
            finish(send2, 30);
            const double bare_cpu = finish(bare, 30);
            const long received = std::atol(slurp(path("bare.out")).c_str());
            std::printf("  %9ld | %9ld %9ld %8.3f %9.2f %10.2f | %9ld %8.3f %9.2f\n", rate, sent, recorded, rec_cpu,
                        recorded > 0 ? rec_cpu * 1e6 / recorded : 0.0,
                        recorded > 0 ? std::max(0.0, rec_cpu - idle) * 1e6 / recorded : 0.0, received, bare_cpu,
                        received > 0 ? bare_cpu * 1e6 / received : 0.0);
            for (const char* ext : {"_rtp_1.idx", "_rtp_1.rec"}) std::filesystem::remove(path(name + ext));
        }
    }

    void player_cpu() {
        // 20 s of playback: 1000 audio and 2500 video records, with the video payload set to 1000
        // bytes.
        const uint32_t seconds = 20;
        write_audio(path("cpu_rtp_1"), seconds, 160, false);
        write_video(path("cpu_rtp_2"), seconds, 1000);
        write_session(path("cpu.kiv"), true);
        Capture capture({{kAudioGroup, kAudioPort}, {kVideoGroup, kVideoPort}});
        const double w0 = monotonic_ms();
        const pid_t pid = spawn({kivtool, "play", path("cpu.kiv")}, "/dev/null", path("tool.log"));
        const double cpu = finish(pid, seconds + 30);
        // Wall time covers start-up and the waits until the process is reaped. CPU per minute is
        // scaled by this wall time.
        const double wall = (monotonic_ms() - w0) / 1000.0;
        usleep(100000);
        // Counted after a 100 ms pause, so late datagrams are included.
        const std::size_t packets = capture.count();
        std::printf("\nPlayer CPU (kivtool play, audio 50 + video 125 packets/s, %u s, from its rusage, start-up "
                    "included)\n  %zu packets in %.1f s: %.3f CPU s, %.2f CPU s per minute, %.1f us per packet\n",
                    seconds, packets, wall, cpu, cpu * 60.0 / wall, packets > 0 ? cpu * 1e6 / packets : 0.0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The helper modes are checked before anything else, so the benchmark can start copies of
    // itself as a sender, bare receiver or timer loop.
    if (argc >= 3 && std::strcmp(argv[1], "--timer-loop") == 0) return helper_timer_loop(std::atoi(argv[2]));
    if (argc >= 6 && std::strcmp(argv[1], "--send") == 0)
        return helper_send(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atof(argv[5]));
    if (argc >= 5 && std::strcmp(argv[1], "--bare-receive") == 0)
        return helper_bare_receive(argv[2], std::atoi(argv[3]), std::atof(argv[4]));

    // Line-buffered, so each result row appears as soon as it is printed, even when output is
    // piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Outside the private namespace it prints a note and exits with 0 without measuring anything.
    if (!in_private_netns()) {
        std::fprintf(stderr, "ProgramBench sends multicast: run it inside tools/netns-run\n");
        return 0;
    }
    Bench b;
    b.self = self_exe();
    // The executable sits in build/bench, so two parents up is the build folder where kivtool and
    // kiv are found.
    const std::filesystem::path build = std::filesystem::path(b.self).parent_path().parent_path();
    b.kivtool = (build / "kivtool").string();
    b.kiv = (build / "kiv").string();
    if (const char* d = std::getenv("DISPLAY")) b.display = d;
    if (access(b.kivtool.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "ProgramBench: %s missing (build the kivtool target)\n", b.kivtool.c_str());
        return 1;
    }
    // Without an executable window program the display is cleared, which skips every window
    // measurement.
    if (access(b.kiv.c_str(), X_OK) != 0) b.display.clear();
    char tmpl[] = "/tmp/kiv-program-bench.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl becomes the folder's path.
    if (mkdtemp(tmpl) == nullptr) return 1;
    b.dir = tmpl;

    // A first argument of start, timing or cpu runs only that section. No argument runs all three,
    // and any other word runs none.
    const std::string only = argc > 1 ? argv[1] : "";
    std::printf("Real programs: %s and %s, each as its own process\n", b.kivtool.c_str(),
                b.display.empty() ? "(no window program: no display)" : b.kiv.c_str());
    if (only.empty() || only == "start") b.launch_to_first_packet();
    if (only.empty() || only == "timing") b.timing_error();
    if (only.empty() || only == "cpu") {
        b.recorder_cpu();
        b.player_cpu();
    }
    std::filesystem::remove_all(b.dir);
    return 0;
}
