#pragma once
// Support for the session controller tests: recorder procedures for every
// script procedure the engine evaluates, an injected session clock, recording
// files written directly with KivFile, and a multicast receiver that captures
// what playback sends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "display/KivDisplay.h"
#include "media/RTPMedia.h"
#include "session/MBoneSession.h"
#include "storage/KivFile.h"
#include "tests/support/EventLoop.h"

namespace session_test {

using testing_support::eval;
using testing_support::pump_ready;
using testing_support::pump_until;

// The session clock of the tests: wall-clock ms that only move when a test
// moves them.
inline uint32_t fake_now = 7000000;
// When not 0, every reading moves the clock on by this many ms (a machine
// far too slow for its recording: every unit is late when it is read).
inline uint32_t fake_step = 0;
inline uint32_t fake_clock() {
    fake_now += fake_step;
    return fake_now;
}

// A data port of its own for each test process (tests run in parallel in
// one namespace); the port after it is the medium's session port.
inline int test_port() { return 20000 + (getpid() % 4000) * 4; }

// One packet of a recording: RTP version 2 with payload type `pt`, a marker
// text as payload, stored at time stamp `ts` with index marks `flags`.
struct Unit {
    uint32_t ts;
    std::string tag;
    uint8_t flags = 0;
    uint8_t pt = 0;
    uint8_t channel = 1;
    uint32_t ssrc = 0x11223344;
};

inline std::string rtp_packet(const Unit& u, uint16_t seq) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(u.pt & 0x7f);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq & 0xff);
    uint32_t rtp_ts = u.ts * 8;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(rtp_ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(u.ssrc >> (24 - 8 * i));
    return p + u.tag;
}

// Writes the files prefix.rec / prefix.idx with the units in the given
// order (no reordering), optionally followed by an end mark at `end_ts`.
inline void write_recording(const std::string& prefix, const std::vector<Unit>& units, bool end_mark = false,
                            uint32_t end_ts = 0) {
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE) << prefix;
    uint16_t seq = 100;
    for (const Unit& u : units) {
        std::string p = u.channel == KIV_CH_TIME ? std::string() : rtp_packet(u, seq++);
        Kiv_Hdr h;
        h.ts = u.ts;
        h.channel = u.channel;
        h.flags = u.flags;
        h.len = static_cast<uint16_t>(p.size());
        ASSERT_EQ(f.write(&h, p.empty() ? nullptr : p.data()), KIV_OK);
    }
    if (end_mark) {
        Kiv_Hdr h;
        h.ts = end_ts;
        h.channel = KIV_CH_TIME;
        ASSERT_EQ(f.write(&h, nullptr), KIV_OK);
    }
    ASSERT_EQ(f.close(), KIV_OK);
}

// A received datagram.
struct Datagram {
    std::string bytes;
    std::string tag() const { return bytes.size() > 12 ? bytes.substr(12) : std::string(); }
    uint16_t seq() const {
        return static_cast<uint16_t>((static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3]));
    }
    uint32_t ssrc() const {
        uint32_t v = 0;
        for (int i = 8; i < 12; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
        return v;
    }
    uint32_t rtp_ts() const {
        uint32_t v = 0;
        for (int i = 4; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
        return v;
    }
    bool marker() const { return (static_cast<uint8_t>(bytes[1]) & 0x80) != 0; }
};

// Receives the datagrams sent to `port` on any of the groups, in the order
// they were sent (one socket for all groups keeps one queue).
class Receiver {
public:
    Receiver(int port, const std::vector<std::string>& groups) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Room for a whole pass of a short recording sent while the test
        // is not reading.
        int room = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        for (const std::string& g : groups) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(g.c_str());
            m.imr_interface.s_addr = htonl(INADDR_ANY);
            ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Receiver() { close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool ok() const { return ok_; }
    // Everything received so far (appended to `all`).
    const std::vector<Datagram>& drain() {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0) break;
            all_.push_back(Datagram{std::string(buf, static_cast<size_t>(n))});
        }
        return all_;
    }
    std::vector<std::string> tags() {
        std::vector<std::string> out;
        for (const Datagram& d : drain()) out.push_back(d.tag());
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<Datagram> all_;
};

// Fixture: a session controller in a fresh directory, with recorder
// procedures standing in for the main window's script procedures.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        KIV_REQUIRE_PRIVATE_NETNS();
        char tmpl[] = "/tmp/kiv-session-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        eval(R"tcl(
            set ::VERSION "MBone Kiv v1.4z02"
            set ::log {}
            set ::alerts {}
            set ::slider {}
            set ::total {}
            set ::leds {}
            set ::alert_answer 0
            set ::num_display .kiv.middle.right.top.num_display
            proc press_button {args} { lappend ::log [list press_button {*}$args] }
            proc release_button {args} { lappend ::log [list release_button {*}$args] }
            proc print_msg {args} { lappend ::log [list print_msg {*}$args] }
            proc set_led {args} { lappend ::leds $args }
            proc clear_led {args} {}
            proc media_losses {args} {}
            proc recording_failed {args} { lappend ::log [list recording_failed {*}$args] }
            proc recording_warning {args} { lappend ::log [list recording_warning {*}$args] }
            proc AlertBox {args} {
                lappend ::alerts $args
                set ::LAST_ALERT_RETURN $::alert_answer
            }
            proc SetNumDisplay {args} {}
            proc .kiv.position.slider {args} { lappend ::slider $args }
            proc .kiv.position.total_length.value {args} { lappend ::total $args }
            proc .kiv.middle.right.bottom.skip_back {args} { lappend ::log [list skip_back {*}$args] }
            proc .kiv.middle.right.bottom.skip_forw {args} { lappend ::log [list skip_forw {*}$args] }
            array unset ::session
            array set ::session {loaded 0 rec_enabled 1 loop_mode 0 rec_timeout 0}
            array set ::protocols {0 none 1 rtp 2 vat}
            set ::auto_blank_skip_time 0
        )tcl");
        fake_now = 7000000;
        fake_step = 0;
        KivDisplay::set_clock(fake_clock);
        KivDisplay::init();
    }

    void TearDown() override {
        session.reset();
        KivDisplay::destroy();
        KivDisplay::set_clock(nullptr);
        eval("foreach id [after info] { after cancel $id }");
        pump_ready();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A session without media (session(loaded) 0).
    MBoneSession& make_session() {
        session = std::make_unique<MBoneSession>();
        return *session;
    }

    std::string prefix(const std::string& name) const { return dir_ + "/" + name; }

    // Adds a medium on the files `name`, sending to group:port.
    MBoneMedia* add_medium(const std::string& name, const std::string& group, int port, int read_only = 0,
                           int media_nb = 0) {
        auto m = std::make_unique<RTPMedia>(prefix(name), read_only, group, port, 1, 0,
                                            media_nb ? media_nb : session->nb_media() + 1);
        EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        MBoneMedia* raw = m.get();
        session->add_media(std::move(m));
        return raw;
    }

    // A session of two media on the groups <group_base>.1 and .2: "a" with
    // marks at 0 (sync unit, speaker, format), 1000 (user 1), 2000 (speaker)
    // and 3000 (users 1 and 2), records up to 5000; "b" up to 3500.
    void marked_session(const std::string& group_base) {
        write_recording(prefix("a"), {{0, "0", NEW_TS | NEW_SP | NEW_FMT},
                                      {1000, "1", USER1},
                                      {2000, "2", NEW_SP},
                                      {3000, "3", USER1 | USER2},
                                      {4000, "4"},
                                      {5000, "5"}});
        write_recording(prefix("b"), {{0, "b0"}, {1500, "b1"}, {2500, "b2"}, {3500, "b3"}});
        make_session();
        add_medium("a", group_base + ".1", test_port());
        add_medium("b", group_base + ".2", test_port());
    }

    // Moves the session clock by `ms` of real time.
    static void advance(uint32_t ms) { fake_now += ms; }

    // Texts shown in the status line, empty ones left out.
    static std::vector<std::string> messages() {
        std::vector<std::string> out;
        Tcl_Obj* log = Tcl_GetVar2Ex(testing_support::interp(), "log", nullptr, TCL_GLOBAL_ONLY);
        int n = 0;
        Tcl_Obj** items = nullptr;
        Tcl_ListObjGetElements(nullptr, log, &n, &items);
        for (int i = 0; i < n; ++i) {
            int m = 0;
            Tcl_Obj** words = nullptr;
            Tcl_ListObjGetElements(nullptr, items[i], &m, &words);
            if (m == 2 && std::string(Tcl_GetString(words[0])) == "print_msg" &&
                std::string(Tcl_GetString(words[1])).size() > 0)
                out.push_back(Tcl_GetString(words[1]));
        }
        return out;
    }
    static bool shown(const std::string& text) {
        for (const std::string& m : messages())
            if (m == text) return true;
        return false;
    }
    // The button commands (press_button / release_button) in order.
    static std::string buttons() {
        return eval("set r {}; foreach e $::log { if {[lindex $e 0] in {press_button release_button}} { lappend r "
                    "$e } }; set r");
    }
    static void clear_log() { eval("set ::log {}; set ::alerts {}"); }
    // The message words of the alert boxes shown.
    static std::vector<std::string> alerts() {
        std::vector<std::string> out;
        int n = std::atoi(eval("llength $::alerts").c_str());
        for (int i = 0; i < n; ++i) out.push_back(eval("lindex $::alerts " + std::to_string(i)));
        return out;
    }
    static std::string alert_text(int i) { return eval("lindex [lindex $::alerts " + std::to_string(i) + "] 0"); }

    std::string dir_;
    std::unique_ptr<MBoneSession> session;
};

}  // namespace session_test
