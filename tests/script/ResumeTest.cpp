// Resuming playback: after any sequence of stops, plays, speed changes,
// jumps, rewinds and loop rounds, driven through kiv_ctrl as the window
// drives it, every record after the resume point goes out exactly once, and
// each source's sequence numbers rise by exactly one per packet.

#include <functional>
#include <map>

#include "tests/script/ScriptSessionTestSupport.h"

namespace session_test {
namespace {

constexpr uint32_t kVideo = 0xA1A1A1A1;
constexpr uint32_t kAudio = 0xB2B2B2B2;
constexpr uint32_t kEnd = 400;  // the end mark

// A video source sending frames of three packets every 40 ms (all three
// share the frame's time stamp) and an audio source in between.
std::vector<Unit> mixed_recording() {
    std::vector<Unit> units;
    for (uint32_t t = 0; t < 360; t += 40) {
        for (int p = 0; p < 3; ++p)
            units.push_back(Unit{t, "v" + std::to_string(t) + "." + std::to_string(p), 0, 31, 1, kVideo});
        units.push_back(Unit{t + 20, "a" + std::to_string(t + 20), 0, 0, 1, kAudio});
    }
    return units;
}

// The tags of the records with from <= ts < to, in file order.
std::vector<std::string> span(uint32_t from, uint32_t to = kEnd + 1) {
    std::vector<std::string> out;
    for (const Unit& u : mixed_recording())
        if (u.ts >= from && u.ts < to) out.push_back(u.tag);
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ResumeTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        write_recording(prefix("m"), mixed_recording(), true, kEnd);
        make_session();
        rx_ = std::make_unique<Receiver>(test_port(), std::vector<std::string>{"224.2.9.1"});
        ASSERT_TRUE(rx_->ok());
        add_medium("m", "224.2.9.1", test_port(), 1);
    }

    // Moves the clock on by `ms` of real time and runs the event loop until
    // every unit due by then has gone out (the session timer waits real
    // milliseconds; the test waits for the event, not for a time).
    void play_until(uint32_t ms) {
        advance(ms);
        ASSERT_TRUE(pump_until([&] {
            return session->get_state() != MEDIA_PLAYING || session->next_due() < 0 ||
                   session->next_due() > static_cast<long long>(clock().get_ms());
        }));
        pump_ready();
    }
    // Plays to the end of the recording.
    void play_out() {
        for (int i = 0; i < 100 && session->get_state() != MEDIA_STOPPED; ++i) play_until(20);
        ASSERT_EQ(session->get_state(), MEDIA_STOPPED);
    }

    // Per source: each number sent is the one before it plus one (mod 2^16).
    void expect_sequences_rise_by_one(const std::string& label) {
        std::map<uint32_t, uint16_t> last;
        for (const Datagram& d : rx_->drain()) {
            auto it = last.find(d.ssrc());
            if (it != last.end()) {
                EXPECT_EQ(d.seq(), static_cast<uint16_t>(it->second + 1))
                    << label << ": " << d.tag() << " of source " << std::hex << d.ssrc();
            }
            last[d.ssrc()] = d.seq();
        }
    }

    std::unique_ptr<Receiver> rx_;
};

TEST_F(ResumeTest, EveryRecordAfterTheResumePointGoesOutOnceWithRisingSequenceNumbers) {
    const struct {
        const char* name;
        std::function<void()> operations;
        std::vector<std::string> expected;
    } cases[] = {
        {"stop then play between two frames",
         [this] {
             play_until(50);
             EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
             advance(5000);
             EXPECT_EQ(eval("kiv_ctrl play"), "playing");
         },
         span(0)},
        {"stop and play again and again",
         [this] {
             for (int i = 0; i < 4; ++i) {
                 play_until(45);
                 EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
                 EXPECT_EQ(eval("kiv_ctrl play"), "playing");
             }
         },
         span(0)},
        {"play while playing",
         [this] {
             play_until(90);
             EXPECT_EQ(eval("kiv_ctrl play"), "playing");
             play_until(40);
             EXPECT_EQ(eval("kiv_ctrl play"), "playing");
         },
         span(0)},
        {"speed changes while playing",
         [this] {
             play_until(50);
             eval("kiv_ctrl speed 2");
             EXPECT_FLOAT_EQ(session->get_speed(), 2.0f);
             play_until(30);
             eval("kiv_ctrl speed 0.5");
             play_until(100);
             eval("kiv_ctrl speed 1");
         },
         span(0)},
        {"stop when a unit is already due but not yet sent",
         [this] {
             play_until(50);
             advance(30);  // the frame at 80 is due; its timer has not run
             EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
             EXPECT_EQ(eval("kiv_ctrl play"), "playing");
         },
         span(0)},
        {"jump forward",
         [this] {
             play_until(50);
             EXPECT_EQ(eval("kiv_ctrl goto ms 210"), "playing");
         },
         span(0, 50) + span(210)},
        {"jump back",
         [this] {
             play_until(130);
             EXPECT_EQ(eval("kiv_ctrl goto ms 30"), "playing");
         },
         span(0, 130) + span(30)},
        {"go to the start",
         [this] {
             play_until(90);
             EXPECT_EQ(eval("kiv_ctrl goto start"), "playing");
         },
         span(0, 90) + span(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rx_ = std::make_unique<Receiver>(test_port(), std::vector<std::string>{"224.2.9.1"});
        ASSERT_TRUE(rx_->ok());
        ASSERT_EQ(eval("kiv_ctrl goto start"), "");
        ASSERT_EQ(eval("kiv_ctrl speed 1"), "");
        ASSERT_EQ(eval("kiv_ctrl play"), "playing");
        c.operations();
        play_out();
        pump_ready();
        EXPECT_EQ(rx_->tags(), c.expected);
        expect_sequences_rise_by_one(c.name);
    }
}

TEST_F(ResumeTest, StopSendsNothingAheadOfItsTimeAndResumeMarksTheFirstAudioPacket) {
    ASSERT_EQ(eval("kiv_ctrl play"), "playing");
    play_until(50);
    const std::size_t sent = rx_->drain().size();
    ASSERT_EQ(sent, span(0, 50).size());
    EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
    pump_ready();
    // The unit read ahead (a60, due 10 ms later) stays in the recording.
    EXPECT_EQ(rx_->drain().size(), sent);
    EXPECT_EQ(eval("kiv_ctrl play"), "playing");
    play_until(30);  // a60 and the frame at 80
    const std::vector<Datagram>& got = rx_->drain();
    ASSERT_EQ(got.size(), sent + 4);
    // The first audio packet after the resume starts a talk spurt; the
    // video packets go out as recorded.
    EXPECT_EQ(got[sent].tag(), "a60");
    EXPECT_TRUE(got[sent].marker());
    for (std::size_t i = sent + 1; i < got.size(); ++i) EXPECT_FALSE(got[i].marker()) << got[i].tag();
    EXPECT_FALSE(got[sent - 4].marker());  // a20 was not the first after a start
}

TEST_F(ResumeTest, RewindingAndPlayingOnSendsFromWhereTheRewindStopped) {
    ASSERT_EQ(eval("kiv_ctrl play"), "playing");
    play_until(130);
    ASSERT_EQ(eval("kiv_ctrl rew 2"), "rewinding");
    // One rewind step (2 x 25 ms of recording per 25 ms) at a time.
    ASSERT_TRUE(pump_until([&] { return session->get_position() <= 80; }));
    const uint32_t resume = session->get_position();
    ASSERT_GT(resume, 0u);
    ASSERT_EQ(eval("kiv_ctrl play"), "playing");
    play_out();
    EXPECT_EQ(rx_->tags(), span(0, 130) + span(resume));
    expect_sequences_rise_by_one("rewind");
}

TEST_F(ResumeTest, SequenceNumbersRunOnAcrossLoopRounds) {
    eval("set ::session(loop_mode) 1");
    ASSERT_EQ(eval("kiv_ctrl play"), "playing");
    for (int i = 0; i < 20; ++i) play_until(20);  // one round: 0 .. 400
    ASSERT_TRUE(pump_until([&] { return rx_->drain().size() >= span(0).size() + 3; }));
    play_until(50);
    EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
    EXPECT_EQ(rx_->tags(), span(0) + span(0, 50));
    expect_sequences_rise_by_one("loop");
}

class LastRecordTest : public SessionTest {};

TEST_F(LastRecordTest, TheLastRecordOfAMediumGoesOutOnceWhereverPlaybackStops) {
    // Files without end marks: medium a ends at 50, b at 100.
    write_recording(prefix("a"), {{0, "a0"}, {50, "a50"}});
    write_recording(prefix("b"), {{0, "b0"}, {100, "b100"}});
    make_session();
    Receiver rx(test_port(), {"224.2.9.3", "224.2.9.4"});
    ASSERT_TRUE(rx.ok());
    add_medium("a", "224.2.9.3", test_port(), 1);
    add_medium("b", "224.2.9.4", test_port(), 1);
    const auto settle_at = [&](uint32_t ms) {
        advance(ms);
        ASSERT_TRUE(pump_until([&] {
            return session->get_state() != MEDIA_PLAYING || session->next_due() < 0 ||
                   session->next_due() > static_cast<long long>(clock().get_ms());
        }));
    };

    ASSERT_EQ(eval("kiv_ctrl play"), "playing");
    // a's last record is due at 50; the stop comes before its timer.
    advance(50);
    EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
    EXPECT_EQ(eval("kiv_ctrl play"), "playing");
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"a0", "b0", "a50"}));
    // a has ended; stopping and playing on does not send its last record again.
    settle_at(10);
    EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
    EXPECT_EQ(eval("kiv_ctrl play"), "playing");
    settle_at(40);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"a0", "b0", "a50", "b100"}));
    // Going back to 50 plays a's last record again, as a place asked for.
    EXPECT_EQ(eval("kiv_ctrl goto ms 50"), "");
    EXPECT_EQ(eval("kiv_ctrl play"), "playing");
    settle_at(50);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"a0", "b0", "a50", "b100", "a50", "b100"}));
}

}  // namespace
}  // namespace session_test
