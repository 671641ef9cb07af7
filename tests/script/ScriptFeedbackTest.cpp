// The media's feedback and settings through the scripts: the lamps, losses
// and silence reach the window's procedures with their numbers, and the
// settings come from the session and quality variables.
#include "script/ScriptFeedback.h"

#include <gtest/gtest.h>

#include "tests/support/EventLoop.h"

using testing_support::eval;

namespace {

// Each test starts with ::calls empty and with recorder procedures standing in for the window's
// lamp, loss and silence procedures. Every call the feedback makes is appended to ::calls as a
// list of its words, so one string comparison checks both the order of the calls and their
// arguments.
class ScriptFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        eval("set ::calls {}");
        eval("proc set_led {n s} { lappend ::calls [list set $n $s] }");
        eval("proc clear_led {n} { lappend ::calls [list clear $n] }");
        eval("proc media_losses {args} { lappend ::calls [concat losses $args] }");
        eval("proc media_silence {args} { lappend ::calls [concat silence $args] }");
    }
    // The catch is needed because the first test has already renamed media_silence away, and
    // renaming a missing procedure is an error. The three settings are unset so that each test
    // starts with them absent.
    void TearDown() override {
        eval("catch {rename media_silence {}}");
        eval("unset -nocomplain ::session(rec_timeout) ::session(keep_rtp_ts) ::quality(silence_secs)");
    }
    ScriptFeedback* fb = ScriptFeedback::instance();
};

TEST_F(ScriptFeedbackTest, LampsLossesAndSilenceCallTheWindowsProcedures) {
    fb->set_led(1, 2);
    fb->clear_led(1);
    MediaLosses l;
    l.malformed = 1;
    l.cut_short = 3;
    l.overflow = 5;
    // The expected call is losses 2 1 3 5: the medium number, then malformed, cut_short and
    // overflow, in that order.
    fb->losses(2, l);
    // The flag reaches the procedure as 1 or 0, followed by the seconds: silence 1 1 3 and then
    // silence 1 0 3.
    fb->silence(1, true, 3);
    fb->silence(1, false, 3);
    EXPECT_EQ(eval("set ::calls"), "{set 1 2} {clear 1} {losses 2 1 3 5} {silence 1 1 3} {silence 1 0 3}");
    // A window without the silence procedure shows nothing, without an error.
    eval("rename media_silence {}; set ::calls {}");
    fb->silence(1, true, 4);
    EXPECT_EQ(eval("set ::calls"), "");
}

TEST_F(ScriptFeedbackTest, TheRecordTimeOutIsTheSessionVariableAndMinusOneWithoutIt) {
    eval("set ::session(rec_timeout) 7");
    EXPECT_EQ(fb->record_timeout(), 7);
    eval("set ::session(rec_timeout) 0");
    EXPECT_EQ(fb->record_timeout(), 0);
    eval("unset ::session(rec_timeout)");
    // An unset variable reads as -1, while 0 stays 0. Stderr is captured so that anything printed
    // about the missing variable stays out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fb->record_timeout(), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(ScriptFeedbackTest, RecordedTimeStampsAreKeptOnlyWhenTheOptionIsOn) {
    const struct {
        const char* value;  // session(keep_rtp_ts), or unset
        bool keep;
    } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"yes", true}, {"no", false}, {"junk", false}};
    for (const auto& c : cases) {
        if (c.value != nullptr)
            eval(std::string("set ::session(keep_rtp_ts) ") + c.value);
        else
            eval("unset -nocomplain ::session(keep_rtp_ts)");
        EXPECT_EQ(fb->keep_recorded_time_stamps(), c.keep) << (c.value ? c.value : "unset");
    }
}

TEST_F(ScriptFeedbackTest, TheSilenceThresholdIsTheQualityVariableOrTheDefault) {
    const struct {
        const char* value;  // quality(silence_secs), or unset
        int secs;
    } cases[] = {{nullptr, -1}, {"10", 10}, {"0", 0}, {"-3", -1}, {"soon", -1}};
    for (const auto& c : cases) {
        if (c.value != nullptr)
            eval(std::string("set ::quality(silence_secs) ") + c.value);
        else
            eval("unset -nocomplain ::quality(silence_secs)");
        EXPECT_EQ(fb->silence_secs(), c.secs) << (c.value ? c.value : "unset");
    }
}

}  // namespace
