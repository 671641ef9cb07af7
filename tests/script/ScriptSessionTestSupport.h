#pragma once
// Support for the tests that drive the session through its Tcl binding
// (kiv_ctrl, the session variables) as the window does: recorder procedures
// for every script procedure the engine evaluates, an injected session
// clock, recording files written directly with KivFile, and a multicast
// receiver that captures what playback sends.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/RTPMedia.h"
#include "session/MBoneSession.h"
#include "storage/KivFile.h"
#include "loop/SessionTime.h"
#include "tests/session/LoopClock.h"
#include "tests/session/RecordingTestSupport.h"
#include "tests/support/EventLoop.h"

namespace session_test {

using testing_support::eval;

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
        loop::Clock::set(fake_clock);
        clock_ = std::make_unique<LoopClock>();
        current_clock() = clock_.get();
        loop::SessionTime::set([] { return current_clock()->get_time(); });
        MBoneSession::set_clock(clock_.get());
    }

    void TearDown() override {
        session.reset();
        MBoneSession::set_clock(nullptr);
        loop::SessionTime::set(nullptr);
        current_clock() = nullptr;
        clock_.reset();
        loop::Clock::set(nullptr);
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

    LoopClock& clock() { return *clock_; }
    static LoopClock*& current_clock() {
        static LoopClock* clock = nullptr;
        return clock;
    }

    std::string dir_;
    std::unique_ptr<LoopClock> clock_;
    std::unique_ptr<MBoneSession> session;
};

}  // namespace session_test
