/*
 * Writes recordings through KivFile and reads them back, builds RTP, RTCP and pcap byte strings by
 * hand, and runs external programs and a multicast receiver for the format tests. write_recording
 * derives each record's length from its data, and read_recording returns what KivFile gives back,
 * so a test can write records, run the code under test and compare records. rtp and rtcp build
 * payloads that go into records directly, or that udp, ipv4 (or ipv6) and ether wrap into frames
 * for pcap_file. spawn starts a tool with its output sent to files the test can slurp; wait_child
 * and run put a timeout on it.
 */
#pragma once
// Shared helpers of the format tests: a temporary directory, whole-file
// reads and writes, recordings written and read back through KivFile, and
// child processes for the real tools (tshark, tcpdump, GStreamer, ffmpeg).

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/ByteReader.h"
#include "storage/KivFile.h"
#include "tests/support/TempDir.h"

// Declared here because spawn hands it to posix_spawnp, so each child gets the test's own
// environment, PATH included.
extern char** environ;

namespace formats_test {

using kiv_test::TempDir;

// Reads the file's bytes unchanged. A file that cannot be opened gives an empty string, which the
// capture test relies on while it waits for tcpdump's file to appear.
inline std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the bytes as they are. No error is reported, so callers
// check by reading the file back.
inline void spit(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One record as a test sees it. The caller need not set hdr.len, because write_recording derives
// it from data.
struct Record {
    Kiv_Hdr hdr;
    std::string data;
};

// Writes a recording record by record (no reordering).
inline void write_recording(const std::string& prefix, const std::vector<Record>& records) {
    KivFile f(0);
    // A failed assertion returns from this helper at once. Records are written in the order given,
    // with their timestamps unchanged.
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    for (const Record& r : records) {
        Kiv_Hdr h = r.hdr;
        // The length comes from the data, cast to 16 bits, so data must stay below 65536 bytes for
        // len to match. For example, rtp() with its default payload gives 32.
        h.len = static_cast<uint16_t>(r.data.size());
        // Empty data is passed as a null pointer with len 0, as the time mark records use.
        ASSERT_EQ(f.write(&h, r.data.empty() ? nullptr : r.data.data()), KIV_OK);
    }
    ASSERT_EQ(f.close(), KIV_OK);
}

// Every record of a recording, in file order.
inline std::vector<Record> read_recording(const std::string& prefix) {
    std::vector<Record> out;
    KivFile f(0);
    // An open that does not report read-only, or a recording with no records, yields an empty
    // vector rather than a failure, so tests see the problem as a size mismatch.
    if (f.open(prefix, 1) != KIV_READ_ONLY) return out;
    if (f.record_count() == 0) return out;
    f.goto_start();
    while (true) {
        Kiv_Hdr h;
        std::unique_ptr<char[]> data;
        // KIV_END comes with the last record, which is still kept below. Any other code ends the
        // loop and drops that record.
        int rc = f.read(&h, &data);
        if (rc != KIV_OK && rc != KIV_END) break;
        // Exactly h.len bytes are copied when read handed back a buffer; otherwise the record's
        // data is empty.
        out.push_back(Record{h, data ? std::string(data.get(), h.len) : std::string()});
        if (rc == KIV_END) break;
    }
    return out;
}

// Sets only timestamp, channel, flags and data. len is left for write_recording to fill in.
inline Record rec(uint32_t ts, uint8_t channel, const std::string& data, uint8_t flags = 0) {
    Record r;
    r.hdr.ts = ts;
    r.hdr.channel = channel;
    r.hdr.flags = flags;
    r.data = data;
    return r;
}

// An RTP version 2 packet.
inline std::string rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t pt = 0, size_t payload = 20) {
    std::string p;
    // 0x80 gives version 2 with no padding, no extension and no contributing sources, so the
    // header is the fixed 12 bytes. The marker bit stays clear for any pt below 128.
    p += static_cast<char>(0x80);
    p += static_cast<char>(pt);
    p += static_cast<char>(seq >> 8);
    p += static_cast<char>(seq & 0xff);
    // Timestamp and SSRC go out most significant byte first, as RTP requires.
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((ts >> s) & 0xff);
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((ssrc >> s) & 0xff);
    // Payload bytes follow the sequence number, so two packets of one source differ in content.
    // rtp(1, 160, ssrc) is 12 + 20 = 32 bytes.
    for (size_t i = 0; i < payload; ++i) p += static_cast<char>((seq + i) & 0xff);
    return p;
}

// An RTCP receiver report without blocks.
inline std::string rtcp(uint32_t ssrc) {
    // Packet type 201 with length field 1 means two 32-bit words, the header and the sender's
    // SSRC: 8 bytes in all.
    std::string p = {static_cast<char>(0x80), static_cast<char>(201), 0, 1};
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((ssrc >> s) & 0xff);
    return p;
}

inline bool on_path(const std::string& program) {
    // Asks the shell through command -v. The name goes into the command unquoted, so it must be a
    // plain program name.
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts a program with stdin from /dev/null and stdout/stderr to files
// (or /dev/null); -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                   const std::string& err = "/dev/null") {
    std::vector<char*> argv;
    // The pointers refer into args, which outlives the posix_spawnp call; argv must end with a
    // null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 are reopened in the child only. out and err are created or truncated
    // with mode 0644.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up on PATH, the same search that on_path checks.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for a child at most timeout_ms (then kills it); its exit status,
// or -1 when it had to be killed.
inline int wait_child(pid_t pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child still runs, so the loop polls every 20 ms until the
        // deadline.
        pid_t r = waitpid(pid, &status, WNOHANG);
        // An exit gives its status; a death by signal gives 128 plus the signal number, for
        // example 137 for a SIGKILL sent from elsewhere.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // waitpid failing, for a pid that is not a child or was already reaped, also gives -1.
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child, so it does not stay a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs a program to its end; its exit status (-1 after timeout_ms).
inline int run(const std::vector<std::string>& args, const std::string& out = "/dev/null",
               const std::string& err = "/dev/null", int timeout_ms = 60000) {
    pid_t pid = spawn(args, out, err);
    // A failed start and a timeout both give -1, which no exit status can be.
    if (pid < 0) return -1;
    return wait_child(pid, timeout_ms);
}

}  // namespace formats_test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace formats_test {

// A UDP socket joined to a group on loopback (test namespace only);
// closes on destruction.
class GroupReceiver {
public:
    // Binds to the group address itself, so only datagrams for that group and port arrive.
    // SO_REUSEADDR lets several receivers share the port, and membership is added on the loopback
    // interface.
    GroupReceiver(const std::string& group, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, group.c_str(), &a.sin_addr);
        // If socket() failed, fd_ is -1 and bind fails too, so ok_ turns false without a separate
        // check.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq m{};
        m.imr_multiaddr = a.sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        // ok_ stays true only if both bind and the join succeed; the short-circuit skips the join
        // after a failed bind.
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    ~GroupReceiver() {
        if (fd_ >= 0) close(fd_);
    }
    // Copying is deleted so that a single object closes the descriptor.
    GroupReceiver(const GroupReceiver&) = delete;
    GroupReceiver& operator=(const GroupReceiver&) = delete;
    bool ok() const { return ok_; }

    // The next datagram, waiting at most timeout_ms; empty on timeout.
    std::string receive(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on timeout and -1 on error, and both give an empty string.
        if (poll(&p, 1, timeout_ms) != 1) return "";
        // 65536 bytes hold any UDP datagram, so none is cut short.
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A zero-length datagram also gives an empty string, the same as a timeout.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace formats_test

namespace formats_test {

// Hand-made captures, frame by frame.
// A classic pcap file (little-endian, µs) with the frames given.
inline std::string pcap_file(uint32_t link, const std::vector<std::string>& frames, uint32_t snap = 65535,
                             const std::vector<uint32_t>& wire_len = {}) {
    // Writes v least significant byte first, to match the little-endian magic.
    auto le32 = [](std::string* o, uint32_t v) {
        for (int i = 0; i < 4; ++i) o->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string f;
    // The pcap magic, written little-endian, tells readers the byte order and that timestamps are
    // in microseconds.
    le32(&f, 0xa1b2c3d4);
    f += std::string("\x02\x00\x04\x00", 4);
    // The time zone offset and timestamp accuracy are both 0.
    le32(&f, 0);
    le32(&f, 0);
    le32(&f, snap);
    le32(&f, link);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Frame i is stamped 1000 + i seconds plus 250000 µs, so consecutive frames lie exactly
        // one second apart; frame 2, for example, sits at 1002.25 s.
        le32(&f, 1000 + static_cast<uint32_t>(i));
        le32(&f, 250000);
        // The captured length is the frame's real size. Where wire_len is given, a frame can claim
        // a longer original length, as if the snap length had cut it.
        le32(&f, static_cast<uint32_t>(frames[i].size()));
        le32(&f, i < wire_len.size() ? wire_len[i] : static_cast<uint32_t>(frames[i].size()));
        f += frames[i];
    }
    return f;
}

inline std::string udp(uint16_t dport, const std::string& payload) {
    std::string u;
    // The source port is fixed at 40000. The length field covers the 8-byte header plus the
    // payload, and checksum 0 means no checksum is given.
    put_u16(&u, 40000);
    put_u16(&u, dport);
    put_u16(&u, static_cast<uint16_t>(8 + payload.size()));
    put_u16(&u, 0);
    return u + payload;
}

// An IPv4 header around `body` (fragment field and protocol given).
inline std::string ipv4(const std::string& body, uint16_t frag = 0, uint8_t proto = 17, uint16_t id = 7,
                        uint32_t dst = 0xef4d0301) {
    std::string h;
    // 0x45 is version 4 with a 20-byte header and no options, matching the 20 added to the total
    // length.
    put_u8(&h, 0x45);
    put_u8(&h, 0);
    put_u16(&h, static_cast<uint16_t>(20 + body.size()));
    put_u16(&h, id);
    // frag carries the flags and fragment offset, so tests can build fragments.
    put_u16(&h, frag);
    // TTL 9, which the grouping test expects as the medium's TTL.
    put_u8(&h, 9);
    put_u8(&h, proto);
    // The header checksum is left at 0.
    put_u16(&h, 0);
    put_u32(&h, 0x0a000001);
    put_u32(&h, dst);
    return h + body;
}

inline std::string ipv6(const std::string& body, uint8_t next = 17) {
    std::string h;
    // Version 6 with traffic class and flow label 0. The payload length does not count the 40-byte
    // fixed header.
    put_u32(&h, 0x60000000);
    put_u16(&h, static_cast<uint16_t>(body.size()));
    put_u8(&h, next);
    // Hop limit 4, followed by the 16-byte source and destination addresses.
    put_u8(&h, 4);
    h += std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\x01';
    h += std::string("\xff\x15", 2) + std::string(12, '\0') + std::string("\x01\x01", 2);
    return h + body;
}

inline std::string ether(const std::string& ip, uint16_t type = 0x0800) {
    // Destination and source MAC addresses, 12 bytes, come before the EtherType.
    std::string e = std::string("\x01\x00\x5e\x4d\x03\x01\x02\x00\x00\x00\x00\x01", 12);
    // 0x0800 is IPv4; IPv6 frames need the caller to pass their type.
    put_u16(&e, type);
    return e + ip;
}

}  // namespace formats_test
