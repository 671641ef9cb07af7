// The pacing of playback: one schedule across all media, every due unit
// sent in one pass, waits of (next due - clock) / speed on the session clock,
// the end of the session with and without loop mode, automatic blank skips.

#include "tests/session/SessionTestSupport.h"

namespace session_test {
namespace {

// Adds nothing to SessionTest: each test gets its recorder, its plain settings and the injected
// clock, which moves only through advance().
class SchedulerTest : public SessionTest {};

TEST_F(SchedulerTest, AudioAndVideoUnitsGoOutInDueOrderAcrossMedia) {
    write_recording(prefix("audio"), {{0, "A0"}, {40, "A40"}, {80, "A80"}});
    // The fourth field is the payload type, so the video units carry type 31 with no index marks,
    // while the audio units keep type 0.
    write_recording(prefix("video"), {{0, "V0", 0, 31}, {33, "V33", 0, 31}, {66, "V66", 0, 31}});
    make_session();
    const int port = test_port();
    // One socket joined to both groups on one port keeps a single queue, so tags() shows the order
    // in which the session sent across media.
    Receiver rx(port, {"224.2.0.1", "224.2.0.2"});
    ASSERT_TRUE(rx.ok());
    // With media_nb left at 0, add_medium numbers media nb_media() + 1, so audio becomes medium 1
    // and video medium 2; the last argument opens the files read-only.
    add_medium("audio", "224.2.0.1", port, 1);
    add_medium("video", "224.2.0.2", port, 1);

    ASSERT_EQ(session->play(1.0f), 1);
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    // Both units at 0 go out at once, audio (medium 1) first; then the
    // session sleeps until the video unit at 33.
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"A0", "V0"}));
    // The next due unit is V33 and the clock stands at 0, so the wait at speed 1 is 33 - 0 = 33.
    EXPECT_EQ(session->last_wait_ms(), 33);

    struct Step {
        uint32_t advance;
        const char* tag;
        int next_wait;
    };
    // Each step moves the clock onto the next due unit; the wait that follows is the next due time
    // minus the new clock: 40 - 33 = 7, 66 - 40 = 26, 80 - 66 = 14.
    const Step steps[] = {{33, "V33", 7}, {7, "A40", 26}, {26, "V66", 14}};
    std::size_t expected = 2;
    for (const Step& s : steps) {
        advance(s.advance);
        ++expected;
        // Units go out from the session's timer on the event loop, so the test pumps the loop
        // until exactly one more datagram has arrived.
        ASSERT_TRUE(pump_until([&] { return rx.drain().size() == expected; })) << s.tag;
        EXPECT_EQ(rx.tags().back(), s.tag);
        EXPECT_EQ(session->last_wait_ms(), s.next_wait) << s.tag;
    }
    // The clock reaches 80, where A80 is the last unit; with loop mode off the session sends it
    // and then stops.
    advance(14);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"A0", "V0", "V33", "A40", "V66", "A80"}));
    EXPECT_TRUE(shown("End of session reached."));
    // The position matches the time stamp of the last unit sent, 80.
    EXPECT_EQ(session->get_position(), 80u);
}

TEST_F(SchedulerTest, SpeedScalesEveryWait) {
    write_recording(prefix("a"), {{0, "0"}, {100, "100"}, {200, "200"}});
    // Each pair is a speed and its expected first wait, the 100 ms gap divided by the speed: 100 /
    // 0.5 = 200, 100 / 2 = 50, and 100 / 3 = 33.3, which becomes 33.
    const std::pair<float, int> cases[] = {{1.0f, 100}, {0.5f, 200}, {2.0f, 50}, {3.0f, 33}};
    for (auto [speed, wait] : cases) {
        // Each case builds a new session on the same files and stops it before the next case.
        make_session();
        add_medium("a", "224.2.0.3", test_port(), 1);
        ASSERT_EQ(session->play(speed), 1);
        EXPECT_FLOAT_EQ(session->get_speed(), speed);
        EXPECT_EQ(session->last_wait_ms(), wait) << speed;
        session->stop();
    }
}

TEST_F(SchedulerTest, UnitsOfEqualTimeGoOutBackToBackWithoutWaiting) {
    write_recording(prefix("a"), {{0, "0"}, {50, "50a"}, {50, "50b"}, {50, "50c"}, {100, "100"}, {150, "150"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.4"});
    add_medium("a", "224.2.0.4", port, 1);
    ASSERT_EQ(session->play(1.0f), 1);
    // The first wait, from 0 to the three units at 50, is 50 ms.
    EXPECT_EQ(session->last_wait_ms(), 50);
    advance(50);
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 4; }));
    // Pumping once more after four datagrams have arrived checks that the unit at 100 does not go
    // out before its time.
    pump_ready();
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "50a", "50b", "50c"}));
    // After the three units at 50 go out back to back, the wait to the unit at 100 is 100 - 50 =
    // 50.
    EXPECT_EQ(session->last_wait_ms(), 50);
}

TEST_F(SchedulerTest, LateWakeUpSendsEveryDueUnitInOnePass) {
    write_recording(prefix("a"), {{0, "0"}, {20, "20"}, {40, "40"}, {60, "60"}, {500, "500"}, {520, "520"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.5"});
    add_medium("a", "224.2.0.5", port, 1);
    ASSERT_EQ(session->play(1.0f), 1);
    // The clock moved 75 ms while the session slept 20: the units at 20, 40
    // and 60 are all due and go out together.
    advance(75);
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 4; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "20", "40", "60"}));
    // The unit at 500 is next and the clock is at 75, so the wait is 425.
    EXPECT_EQ(session->last_wait_ms(), 500 - 75);
    // The position follows the session clock, not a sum of waits.
    EXPECT_EQ(session->get_position(), 75u);
}

TEST_F(SchedulerTest, EndOfSessionWithoutLoopModeStopsAtTheEnd) {
    // With the end mark at 90, the length is 90 and not the 30 of the last data unit.
    write_recording(prefix("a"), {{0, "0"}, {30, "30"}}, true, 90);
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.6"});
    add_medium("a", "224.2.0.6", port, 1);
    ASSERT_EQ(session->get_length(), 90u);
    ASSERT_EQ(session->play(1.0f), 1);
    advance(30);
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 2; }));
    // The end mark carries the end of the recording: the session ends there.
    EXPECT_EQ(session->last_wait_ms(), 60);
    // The last data unit has gone out, but the end at 90 is still ahead, so the session stays in
    // playing.
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    advance(60);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_TRUE(shown("End of session reached."));
    // buttons() writes a release with an empty argument as "{}".
    EXPECT_NE(buttons().find("release_button {}"), std::string::npos);
    EXPECT_EQ(session->get_position(), 90u);
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "30"}));
}

TEST_F(SchedulerTest, LoopModeRestartsFromTheBeginningAtTheSameSpeed) {
    // Loop mode is read through PlainSettings::loop_mode().
    settings.loop = 1;
    write_recording(prefix("a"), {{0, "0"}, {50, "50"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.7"});
    add_medium("a", "224.2.0.7", port, 1);
    ASSERT_EQ(session->play(2.0f), 1);
    // The 50 ms gap at speed 2 gives a wait of 25.
    EXPECT_EQ(session->last_wait_ms(), 25);
    advance(25);
    // After 25 ms the unit at 50 goes out, the end is reached, and the loop restart sends the unit
    // at 0 again at once, giving three datagrams.
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 3; })) << testing::PrintToString(rx.tags());
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "50", "0"}));
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    EXPECT_FLOAT_EQ(session->get_speed(), 2.0f);
    // After the restart the same 50 ms gap at speed 2 gives the same wait of 25.
    EXPECT_EQ(session->last_wait_ms(), 25);
    EXPECT_FALSE(shown("End of session reached."));
    session->stop();
}

TEST_F(SchedulerTest, RecordsOutOfTimeOrderPlayWhatTheyCanAndEndNormally) {
    // Written as they come: a record earlier than its predecessor, one with a
    // time stamp far beyond the end of the recording.
    write_recording(prefix("a"), {{0, "0"}, {200, "200"}, {100, "100"}, {0x7fff0000u, "far"}, {300, "300"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.8"});
    add_medium("a", "224.2.0.8", port, 1);
    ASSERT_EQ(session->play(1.0f), 1);
    // In file order the record after 0 is 200, so the first wait is 200.
    EXPECT_EQ(session->last_wait_ms(), 200);
    advance(200);
    // 100 lies behind the clock: it goes out at once; the far one is held
    // at the end of the recording.
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 3; })) << testing::PrintToString(rx.tags());
    // The wait of 100 takes the clock from 200 to 300, where the held far record and then 300 go
    // out before the session stops.
    EXPECT_EQ(session->last_wait_ms(), 100);
    advance(100);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "200", "100", "far", "300"}));
    EXPECT_TRUE(shown("End of session reached."));
}

TEST_F(SchedulerTest, AutomaticBlankSkipNeverJumpsBackInAFileOutOfOrder) {
    write_recording(prefix("a"), {{0, "0"}, {20, "20"}, {600, "600"}, {10, "10"}, {620, "620"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.15"});
    add_medium("a", "224.2.0.15", port, 1);
    // Skipping is turned on with a 500 ms threshold; the gap from 20 to 600 is 580 and would
    // qualify.
    session->set_auto_blank(1, 500);
    ASSERT_EQ(session->play(1.0f), 1);
    advance(20);
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 2; }));
    // The next record (10) lies behind the unit after the gap: no jump.
    EXPECT_EQ(session->last_wait_ms(), 580);
    // At clock 600 the unit 600 goes out, then 10, which lies behind the clock; 620 follows 20 ms
    // later.
    advance(580);
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 4; }));
    advance(20);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "20", "600", "10", "620"}));
    EXPECT_TRUE(shown("End of session reached."));
}

TEST_F(SchedulerTest, FilesCutShortPlayWhatTheyHoldAndEndNormally) {
    write_recording(prefix("a"), {{0, "0"}, {20, "20"}, {40, "40"}, {60, "60"}});
    // Cut both files inside the last record.
    std::filesystem::resize_file(prefix("a") + ".rec", std::filesystem::file_size(prefix("a") + ".rec") - 3);
    std::filesystem::resize_file(prefix("a") + ".idx", std::filesystem::file_size(prefix("a") + ".idx") - 5);
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.9"});
    add_medium("a", "224.2.0.9", port, 1);
    ASSERT_EQ(session->play(1.0f), 1);
    // The loop moves the clock in 20 ms steps, at most four times, and pumps after each step until
    // the session stops or has nothing left to wait for.
    for (int i = 0; i < 4 && session->get_state() == MEDIA_PLAYING; ++i) {
        advance(20);
        pump_until([&] { return session->get_state() != MEDIA_PLAYING || session->last_wait_ms() == 0; }, 200);
    }
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    // Only the three complete records are sent, and the cut one raises no alert.
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "20", "40"}));
    EXPECT_TRUE(shown("End of session reached."));
    EXPECT_TRUE(alerts().empty());
}

TEST_F(SchedulerTest, AutomaticBlankSkipJumpsGapsFromTheThresholdOn) {
    // Gap of 4999 ms (played in real time) and of 5000 ms (skipped).
    for (uint32_t gap : {4999u, 5000u}) {
        // With gap 4999 the unit "after" falls at 5019; with 5000 it falls at 5020. In both cases
        // "last" comes 20 ms after "after".
        write_recording(prefix("a"), {{0, "0"}, {20, "20"}, {20 + gap, "after"}, {40 + gap, "last"}});
        make_session();
        const int port = test_port();
        Receiver rx(port, {"224.2.0.10"});
        add_medium("a", "224.2.0.10", port, 1);
        session->set_auto_blank(1, 5000);
        clear_log();
        ASSERT_EQ(session->play(1.0f), 1);
        advance(20);
        ASSERT_TRUE(pump_until([&] { return rx.drain().size() >= 2; }));
        if (gap < 5000) {
            // The clock stands at 20 and "after" is due at 20 + gap, so the wait equals the gap.
            EXPECT_EQ(session->last_wait_ms(), static_cast<int>(gap)) << gap;
            EXPECT_FALSE(shown("Blank skiped 4 secs."));
            EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
        } else {
            // The session jumps to the unit after the gap and goes on at once.
            ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 4; }));
            // The message gives the gap in whole seconds: 5000 ms shows as 5, and the 4999 case
            // checks that no 4-second message appears.
            EXPECT_TRUE(shown("Blank skiped 5 secs.")) << gap;
            EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "20", "after", "last"}));
        }
        session->stop();
        // The session is destroyed before its files are removed; rx goes at the end of each pass,
        // so the next pass binds the port afresh.
        session.reset();
        std::filesystem::remove(prefix("a") + ".rec");
        std::filesystem::remove(prefix("a") + ".idx");
    }
}

TEST_F(SchedulerTest, StopRealignsSoThatTheNextPlaySendsTheUnsentUnit) {
    write_recording(prefix("a"), {{0, "0"}, {100, "100"}, {200, "200"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.11"});
    add_medium("a", "224.2.0.11", port, 1);
    ASSERT_EQ(session->play(1.0f), 1);
    advance(50);
    // The clock stands at 50: the unit at 0 has gone out and the unit at 100 has not.
    ASSERT_EQ(session->stop(), 1);
    // The position is where the clock got to; the medium is back at its
    // unsent unit.
    EXPECT_EQ(session->get_position(), 50u);
    EXPECT_EQ(session->get_media_ts(1), 100u);
    // Once stopped, nothing is scheduled and no timer runs.
    EXPECT_EQ(session->schedule_size(), 0u);
    EXPECT_FALSE(session->timer_active());
    advance(5000);  // time passes while stopped
    ASSERT_EQ(session->play(0.0f), 1);
    // The 5000 ms that passed while stopped do not count: play resumes from position 50, and the
    // wait to 100 is 50.
    EXPECT_EQ(session->last_wait_ms(), 50);
    advance(50);
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() >= 2; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"0", "100"}));
    session->stop();
}

TEST_F(SchedulerTest, StopRealignsEveryMediumNotOnlyTheFurthest) {
    write_recording(prefix("a"), {{0, "a0"}, {1000, "a1"}, {2000, "a2"}, {5000, "a5"}});
    write_recording(prefix("b"), {{0, "b0"}, {1500, "b1"}, {2500, "b2"}, {3500, "b3"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.13", "224.2.0.14"});
    add_medium("a", "224.2.0.13", port, 1);
    add_medium("b", "224.2.0.14", port, 1);
    ASSERT_EQ(session->play(1.0f), 1);
    advance(300);
    // Stopped at 300, medium a is back at its unsent 1000 and medium b at its unsent 1500.
    ASSERT_EQ(session->stop(), 1);
    EXPECT_EQ(session->get_position(), 300u);
    EXPECT_EQ(session->get_media_ts(1), 1000u);
    EXPECT_EQ(session->get_media_ts(2), 1500u);
    ASSERT_EQ(session->play(1.0f), 1);
    // The earliest unsent unit is a1 at 1000, so the wait is 1000 - 300 = 700.
    EXPECT_EQ(session->last_wait_ms(), 700);
    advance(700);
    // At 1000, a1 joins a0 and b0; the next 500 ms bring the clock to 1500, where b1 goes out.
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 3; })) << testing::PrintToString(rx.tags());
    advance(500);
    ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 4; }));
    EXPECT_EQ(rx.tags(), (std::vector<std::string>{"a0", "b0", "a1", "b1"}));
    session->stop();
}

TEST_F(SchedulerTest, ReadFailureStopsAndShowsTheMediumsErrorText) {
    // A vat data packet of an unknown audio format cannot be played.
    make_session();
    {
        KivFile f(0);
        ASSERT_EQ(f.open(prefix("a"), 0), KIV_READ_WRITE);
        // The first and third records share one payload, and the record at time stamp 10 has a
        // different one, which the session cannot play.
        const char ok[] = {0, 0, 0, 1, 0, 0, 0, 0, 'x'};
        const char bad[] = {0, 9, 0, 1, 0, 0, 0, 0, 'y'};
        Kiv_Hdr h;
        h.channel = 1;
        h.len = sizeof ok;
        f.write(&h, ok);
        h.ts = 10;
        f.write(&h, bad);
        h.ts = 20;
        f.write(&h, ok);
        f.close();
    }
    // The medium is opened read-only on the files just written.
    add_medium("a", "224.2.0.12", test_port(), 1);
    ASSERT_EQ(session->play(1.0f), 1);
    // The clock reaches 10, where the unplayable record is read; the session stops, raises one
    // alert carrying the medium's text and releases the buttons.
    advance(10);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_NE(alert_text(0).find("unknown audio format (9)"), std::string::npos) << alert_text(0);
    EXPECT_NE(buttons().find("release_button {}"), std::string::npos);
}

}  // namespace
}  // namespace session_test
