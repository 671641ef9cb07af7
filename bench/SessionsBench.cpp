// How many sessions one machine records at once: one `kivtool record`
// process per session, as a recording server runs them under its service
// manager. Each session has an audio medium (PCMU, 50 packets/s of 172
// bytes) and a video medium (250 packets/s of 1,000 bytes, about 2 Mbit/s).
// For a rising number of sessions the benchmark starts the recorders, sends
// every session's streams from one sender thread for a few seconds, stops
// the recorders with SIGTERM as a service manager does, and counts the data
// records in the files against the packets sent. It prints, per number of
// sessions, the loss, the recorders' CPU time and the machine's load, and
// last the largest number of sessions recorded without loss.
//
// It sends multicast, so it runs only inside the private test namespace:
//   tools/netns-run build/bench/SessionsBench [seconds] [kivtool]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kAudioRate = 50;      // packets/s
constexpr int kAudioBytes = 172;    // 12-byte header + 160 samples
constexpr int kVideoRate = 250;     // packets/s: 25 frames of 10 packets
constexpr int kVideoBytes = 1000;
constexpr int kBasePort = 42000;

// The benchmark must never send onto a real network: inside the namespace
// runner there is no default route.
bool in_private_netns() {
    if (const char* inner = std::getenv("KIV_NETNS_INNER"); inner == nullptr || std::strcmp(inner, "1") != 0)
        return false;
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        char iface[64], dest[16];
        if (std::sscanf(line.c_str(), "%63s %15s", iface, dest) == 2 && std::strcmp(dest, "00000000") == 0)
            return false;
    }
    return true;
}

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Groups 239.194.<hi>.<lo+medium>: two groups per session.
std::string group_of(int session, int medium) {
    int n = session * 2 + medium;  // medium 0 audio, 1 video
    return "239.194." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

int port_of(int session, int medium) { return kBasePort + session * 4 + medium * 2; }

void write_session(const fs::path& file, int session) {
    std::ofstream out(file);
    out << "<MBONE_KIV 1.0>\n"
        << "session_name=bench " << session << "\n"
        << "session_desc=one audio and one video medium\n"
        << "session_max_ttl=1\n";
    const char* names[2] = {"audio", "video"};
    for (int m = 0; m < 2; ++m) {
        int k = m + 1;
        out << k << "=media_type=1\n"
            << k << "=media_name=" << names[m] << "\n"
            << k << "=media_desc=bench\n"
            << k << "=media_ip=" << group_of(session, m) << "\n"
            << k << "=media_port=" << port_of(session, m) << "\n"
            << k << "=media_ttl=1\n"
            << k << "=media_cid=0\n"
            << k << "=media_cmd=\n"
            << k << "=media_mute=0\n";
    }
}

struct Stream {
    sockaddr_in to{};
    int rate = 0;
    int bytes = 0;
    uint8_t pt = 0;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ts_step = 0;
    uint64_t sent = 0;
};

// Sends every stream at its rate, paced on absolute deadlines, for the
// given time.
void send_all(std::vector<Stream>& streams, double seconds) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char ttl = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    std::vector<char> buf(2048, 0x55);
    uint64_t start = now_ns();
    uint64_t end = start + uint64_t(seconds * 1e9);
    for (;;) {
        uint64_t now = now_ns();
        if (now >= end) break;
        double elapsed = double(now - start) / 1e9;
        for (Stream& s : streams) {
            uint64_t due = uint64_t(elapsed * s.rate) + 1;
            while (s.sent < due) {
                buf[0] = char(0x80);
                bool frame_end = s.pt != 0 && (s.seq % 10) == 9;
                buf[1] = char(s.pt | (frame_end ? 0x80 : 0));
                buf[2] = char(s.seq >> 8);
                buf[3] = char(s.seq & 0xff);
                for (int i = 0; i < 4; ++i) buf[4 + i] = char(s.ts >> (24 - 8 * i));
                for (int i = 0; i < 4; ++i) buf[8 + i] = char(s.ssrc >> (24 - 8 * i));
                if (sendto(fd, buf.data(), s.bytes, 0, reinterpret_cast<sockaddr*>(&s.to), sizeof s.to) < 0 &&
                    errno != ENOBUFS)
                    std::perror("sendto");
                ++s.sent;
                ++s.seq;
                if (s.pt == 0 || (s.seq % 10) == 0) s.ts += s.ts_step;
            }
        }
        timespec nap{0, 1000000};
        nanosleep(&nap, nullptr);
    }
    close(fd);
}

// Data records (kind 1) in a medium's index file.
uint64_t stored_data_records(const fs::path& idx) {
    std::ifstream in(idx, std::ios::binary);
    if (!in) return 0;
    in.seekg(20);
    uint64_t count = 0;
    char rec[12];
    while (in.read(rec, sizeof rec))
        if (rec[10] == 1) ++count;
    return count;
}

double load_average() {
    double l = 0;
    std::ifstream in("/proc/loadavg");
    in >> l;
    return l;
}

struct Round {
    int sessions = 0;
    uint64_t sent = 0;
    uint64_t stored = 0;
    double cpu = 0;  // recorders' CPU seconds in all
    double rss_mib = 0;
    int failed = 0;  // recorders that did not end with status 0
};

Round run(int sessions, double seconds, const std::string& tool, const fs::path& dir) {
    Round r;
    r.sessions = sessions;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<pid_t> pids;
    for (int s = 0; s < sessions; ++s) {
        fs::path file = dir / ("s" + std::to_string(s) + ".kiv");
        write_session(file, s);
        pid_t pid = fork();
        if (pid == 0) {
            std::string log = (dir / ("s" + std::to_string(s) + ".log")).string();
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(tool.c_str(), tool.c_str(), "record", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    // Give every recorder time to start and join its groups.
    sleep(1 + sessions / 16);

    std::vector<Stream> streams;
    for (int s = 0; s < sessions; ++s)
        for (int m = 0; m < 2; ++m) {
            Stream st;
            st.to.sin_family = AF_INET;
            st.to.sin_port = htons(uint16_t(port_of(s, m)));
            inet_pton(AF_INET, group_of(s, m).c_str(), &st.to.sin_addr);
            st.rate = m == 0 ? kAudioRate : kVideoRate;
            st.bytes = m == 0 ? kAudioBytes : kVideoBytes;
            st.pt = m == 0 ? 0 : 26;
            st.ssrc = 0x1000u + uint32_t(s * 2 + m);
            st.ts_step = m == 0 ? 160 : 3600;
            streams.push_back(st);
        }
    send_all(streams, seconds);
    // Let the last packets leave the reorder queues, then stop as a service
    // manager does.
    usleep(500000);
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) {
        int status = 0;
        rusage u{};
        if (wait4(pid, &status, 0, &u) == pid) {
            r.cpu += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
            r.rss_mib = std::max(r.rss_mib, u.ru_maxrss / 1024.0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++r.failed;
        }
    }
    for (const Stream& st : streams) r.sent += st.sent;
    for (int s = 0; s < sessions; ++s)
        for (int m = 1; m <= 2; ++m)
            r.stored += stored_data_records(dir / ("s" + std::to_string(s) + "_rtp_" + std::to_string(m) + ".idx"));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (!in_private_netns()) {
        std::fprintf(stderr, "SessionsBench sends multicast: run it inside tools/netns-run\n");
        return 1;
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (seconds <= 0) seconds = 10.0;
    std::string tool = argc > 2 ? argv[2] : (fs::canonical("/proc/self/exe").parent_path().parent_path() / "kivtool").string();
    if (access(tool.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "SessionsBench: no command-line tool at %s\n", tool.c_str());
        return 1;
    }
    fs::path dir = fs::temp_directory_path() / ("kiv-sessions-bench-" + std::to_string(getpid()));
    std::printf("Sessions of one audio (%d x %d B/s) and one video (%d x %d B/s) medium, %g s each round\n",
                kAudioRate, kAudioBytes, kVideoRate, kVideoBytes, seconds);
    std::printf("%8s %10s %9s %10s %8s %14s %10s %8s %6s\n", "sessions", "sent", "offered", "stored", "lost",
                "CPU us/packet", "max RSS", "failed", "load");
    int best = 0;
    int lossy_rounds = 0;
    for (int n : {1, 16, 64, 128, 192, 256, 320, 384, 448}) {
        Round r = run(n, seconds, tool, dir);
        double lost = r.sent == 0 ? 0 : 100.0 * double(r.sent - std::min(r.sent, r.stored)) / double(r.sent);
        // The recorders' CPU time in all (start-up, joins and the idle
        // seconds around the sending included) per packet sent.
        // What the one sender managed of the nominal rates: below 99 % the
        // machine, not the recorders, is the limit of the round.
        const double nominal = double(n) * (kAudioRate + kVideoRate) * seconds;
        const double offered = 100.0 * double(r.sent) / nominal;
        std::printf("%8d %10llu %8.1f%% %10llu %7.3f%% %14.1f %7.1f MiB %8d %6.2f\n", n,
                    static_cast<unsigned long long>(r.sent), offered, static_cast<unsigned long long>(r.stored), lost,
                    r.sent == 0 ? 0.0 : 1e6 * r.cpu / double(r.sent), r.rss_mib, r.failed, load_average());
        std::fflush(stdout);
        if (r.stored >= r.sent && r.failed == 0 && offered >= 99.0) {
            best = n;
        } else if (++lossy_rounds >= 2) {
            break;  // two rounds with loss or a sender that fell behind: the limit is behind us
        }
    }
    fs::remove_all(dir);
    std::printf("Largest number of sessions recorded without loss at their full rates: %d\n", best);
    return 0;
}
