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
#include "tests/session/SessionFixture.h"
#include "tests/support/EventLoop.h"

namespace session_test {

using testing_support::eval;

// Fixture: a session controller in a fresh directory, with recorder
// procedures standing in for the main window's script procedures.
class SessionTest : public SessionFixture {
protected:
    void SetUp() override {
        KIV_REQUIRE_PRIVATE_NETNS();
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
        start_files_and_clock();
    }

    void TearDown() override {
        session.reset();
        stop_clock();
        eval("foreach id [after info] { after cancel $id }");
        pump_ready();
        remove_files();
    }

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

};

}  // namespace session_test
