/*
 * Tests what MBoneMedia provides to every protocol. That covers opening the .rec and .idx files
 * and the data and session sockets, the state machine behind media_change_state, and the periodic
 * status text. It also covers arming and starting a recording, mute, the no-data time-out, index
 * marks and the mapping of file results. TestMedia fills in the protocol hooks so that they only
 * log what the base class asks for: status texts with their times, events, hook calls and received
 * datagrams. The fixture needs a private network namespace and takes the session clock, feedback
 * settings and recordings from MediaTest's helpers. ByteBuffer and MediaSocket get small tests of
 * their own at the end.
 */
#include "media/MBoneMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/media/MediaTestSupport.h"

using namespace media_test;

using testing_support::pump_ready;
using testing_support::pump_until;

namespace {

// A medium with the protocol left out: it records what the base class asks
// of it (status texts, events, hooks).
class TestMedia : public MBoneMedia {
public:
    // Passes the endpoint's group and port, confid 0x1234, the control-port offset and a media
    // buffer of 4096 bytes. An offset of 0 leaves the session socket unopened, as
    // OneSocketWithoutAControlPortOffset shows.
    TestMedia(const std::string& file, int open_mode, const Endpoint& e, int media_nb = 1, int offset = 1)
        : MBoneMedia(file, open_mode, e.group, e.port, 0x1234, 0, offset, 4096, 0, 0, media_nb) {
        name = "TestMedia";
    }
    // Status texts and the steady-clock time each one arrived, kept in step by index.
    std::vector<std::string> texts;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::pair<media_rcs, unsigned>> events;
    std::vector<std::string> calls;
    std::vector<std::string> datagrams;

    // Playback reading is not exercised here: every unit is reported at timestamp 0.
    media_rcs read_next_sync_unit(unsigned* ts, float, int) override {
        *ts = 0;
        return MRC_OK;
    }
    media_rcs send_pending_sync_unit() override { return MRC_NOTHING_PENDING; }
    // Only MSG_STATUS messages are logged; other codes are accepted and dropped.
    media_rcs send_msg(msg_codes code, const std::string& text) override {
        if (code == MSG_STATUS) {
            texts.push_back(text);
            times.push_back(std::chrono::steady_clock::now());
        }
        return MRC_OK;
    }
    media_rcs start_playing() override { return note("start_playing"); }
    media_rcs stop_playing() override { return note("stop_playing"); }
    media_rcs start_recording() override { return note("start_recording"); }
    media_rcs stop_recording() override { return note("stop_recording"); }
    // Records rc and value for the tests. During destruction the base-class version runs instead,
    // see DestructionReportsDeletionThroughTheCallback.
    void call_event_hdlr(media_rcs rc, unsigned value) override { events.emplace_back(rc, value); }
    void media_data_handle(sockaddr_in*, Datagram d) override {
        datagrams.emplace_back(d.data, static_cast<size_t>(d.len));
        // Store it as the RTP medium would, so that stopping finds data.
        Kiv_Hdr h;
        // now_ms() gives the session time, so the record's ts follows the clock the test advances,
        // as the 40 ms record in the stopping test shows.
        h.ts = now_ms();
        h.channel = KIV_CH_DATA;
        h.len = static_cast<uint16_t>(d.len);
        media_file.write(&h, d.data);
    }
    media_rcs note(const char* what) {
        calls.emplace_back(what);
        return MRC_OK;
    }
    std::string last_text() const { return texts.empty() ? "" : texts.back(); }
};

class MBoneMediaTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        // Requires a private network namespace before any medium opens its sockets.
        KIV_REQUIRE_PRIVATE_NETNS();
    }
};

TEST_F(MBoneMediaTest, ConstructionOpensFilesAndSocketsAndAnnouncesAfterHalfASecond) {
    TestMedia m(prefix(), 0, endpoint());
    EXPECT_EQ(m.get_media_state(), MEDIA_STOPPED);
    EXPECT_EQ(m.get_error_msg(), "");
    // The default offset of 1 opens both a data and a session socket.
    EXPECT_EQ(m.get_nb_sockets(), 2);
    EXPECT_EQ(m.get_media_fmt(), MEDIA_FMT_RTP);
    EXPECT_EQ(m.get_media_period(), 10000);
    EXPECT_EQ(m.get_status_word(), "v1.4z02");
    EXPECT_EQ(m.is_writable(), 1);
    // Neither socket reads until recording is armed.
    EXPECT_FALSE(m.get_data_socket().read_hdlr_active());
    EXPECT_FALSE(m.get_session_socket().read_hdlr_active());
    EXPECT_EQ(m.get_media_confid(), 0x1234);
    EXPECT_EQ(m.get_media_nb(), 1);
    EXPECT_TRUE(std::ifstream(prefix() + ".rec").good());
    EXPECT_TRUE(std::ifstream(prefix() + ".idx").good());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return !m.texts.empty(); }, 3000));
    // The first status arrives only after about half a second; 400 ms leaves room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_EQ(m.texts[0], "MBone Kiv v1.4z02 (00:00:00)");
}

TEST_F(MBoneMediaTest, OneSocketWithoutAControlPortOffset) {
    TestMedia m(prefix(), 0, endpoint(), 1, 0);
    EXPECT_EQ(m.get_media_state(), MEDIA_STOPPED);
    EXPECT_EQ(m.get_nb_sockets(), 1);
    EXPECT_FALSE(m.get_session_socket().is_open());
}

TEST_F(MBoneMediaTest, ConstructionFailuresLeaveAnInvalidMediumWithItsText) {
    {
        TestMedia m("no-directory", 0, endpoint());
        EXPECT_EQ(m.get_media_state(), MEDIA_INVALID);
        // The prefix names a directory that does not exist, so the files fail to open; the number
        // after Error is reported as given.
        EXPECT_EQ(m.get_error_msg(), "Cannot open media_files (no-directory.idx/.rec) Error: 40");
    }
    {
        testing::internal::CaptureStderr();
        TestMedia m(prefix("bad"), 0, {"224.0.0.5", endpoint().port});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.get_media_state(), MEDIA_INVALID);
        EXPECT_EQ(m.get_error_msg(), "Cannot open data socket.");
        // A socket failure also closes the files that were already open.
        EXPECT_FALSE(m.get_media_file().is_open());
        pump_until([] { return false; }, 700);
        EXPECT_TRUE(m.texts.empty());  // an invalid medium has no status timer
    }
}

TEST_F(MBoneMediaTest, StatesOutsideOneToFiveAreRefused) {
    TestMedia m(prefix(), 0, endpoint());
    for (int s : {0, 6, -1, 100}) {
        // Values outside 1 to 5 are cast into media_states and must leave the state, the word and
        // the status untouched.
        EXPECT_EQ(m.media_change_state(static_cast<media_states>(s), 0, 0), MRC_BAD_STATE) << s;
        EXPECT_EQ(m.get_media_state(), MEDIA_STOPPED);
        EXPECT_EQ(m.get_status_word(), "v1.4z02");
    }
    EXPECT_TRUE(m.texts.empty());
}

TEST_F(MBoneMediaTest, EachStateSetsItsWordAndPeriodAndAnnouncesItAtOnce) {
    TestMedia m(prefix(), 0, endpoint());
    const struct {
        media_states state;
        const char* word;
        int period;
    } cases[] = {
        {MEDIA_PLAYING, "playing", 1000},     {MEDIA_FORWARDING, "forwarding", 250},
        {MEDIA_REWINDING, "rewinding", 250},  {MEDIA_STOPPED, "stopped", 5000},
    };
    // 65000 ms on the session clock shows as 00:01:05 in each announcement.
    start_clock(65000, 1.0f, 1);
    for (const auto& c : cases) {
        size_t before = m.texts.size();
        ASSERT_EQ(m.media_change_state(c.state, 0, 0), MRC_OK);
        EXPECT_EQ(m.get_media_state(), c.state);
        EXPECT_EQ(m.get_status_word(), c.word);
        EXPECT_EQ(m.get_media_period(), c.period);
        ASSERT_EQ(m.texts.size(), before + 1);
        EXPECT_EQ(m.last_text(), std::string("MBone Kiv ") + c.word + " (00:01:05)");
    }
}

TEST_F(MBoneMediaTest, StatusTextShowsHoursMinutesSecondsAndMuting) {
    TestMedia m(prefix(), 0, endpoint());
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "(00:00:00)"}, {65000, "(00:01:05)"}, {3725999, "(01:02:05)"}, {360000000, "(100:00:00)"}};
    for (auto [ms, clock] : cases) {
        session_clock().set(ms, 1.0f);
        // media_timeout sends the status at once, without waiting for the timer.
        m.media_timeout();
        EXPECT_EQ(m.last_text(), std::string("MBone Kiv v1.4z02 ") + clock);
    }
    m.media_change_state(MEDIA_PLAYING, 0, 0);
    // Muting announces at once and wraps the text in angle brackets.
    m.set_mute(1);
    EXPECT_EQ(m.last_text(), "<MBone Kiv playing (100:00:00)>");
    m.set_mute(0);
    EXPECT_EQ(m.last_text(), "MBone Kiv playing (100:00:00)");
}

TEST_F(MBoneMediaTest, StatusRepeatsEveryMediaPeriod) {
    TestMedia m(prefix(), 0, endpoint());
    m.media_change_state(MEDIA_FORWARDING, 0, 0);
    ASSERT_TRUE(pump_until([&] { return m.texts.size() >= 4; }, 5000));
    // texts[0] is the announcement from the state change, so the gap to the first timed text is
    // not checked.
    for (size_t i = 2; i < 4; ++i) {
        auto gap = m.times[i] - m.times[i - 1];
        // Forwarding repeats every 250 ms; the bounds allow for scheduling delays.
        EXPECT_GE(gap, std::chrono::milliseconds(200)) << i;
        EXPECT_LT(gap, std::chrono::milliseconds(1500)) << i;
    }
    m.media_change_state(MEDIA_PLAYING, 0, 0);
    size_t n = m.texts.size();
    ASSERT_TRUE(pump_until([&] { return m.texts.size() >= n + 1; }, 4000));
    // texts[n - 1] is the announcement made at the change to playing, and the next text waits for
    // the 1000 ms period.
    EXPECT_GE(m.times[n] - m.times[n - 1], std::chrono::milliseconds(900));
    EXPECT_EQ(m.last_text(), "MBone Kiv playing (00:00:00)");
}

TEST_F(MBoneMediaTest, RecordingOnReadOnlyFilesIsRefused) {
    { TestMedia create(prefix(), 0, endpoint()); }
    TestMedia m(prefix(), 1, endpoint());
    ASSERT_EQ(m.get_media_state(), MEDIA_STOPPED);
    EXPECT_EQ(m.is_writable(), 0);
    EXPECT_EQ(m.media_change_state(MEDIA_RECORDING, 0, 0), MRC_NOT_WRITABLE);
    EXPECT_FALSE(m.get_data_socket().read_hdlr_active());
    EXPECT_FALSE(m.get_session_socket().read_hdlr_active());
    EXPECT_EQ(m.set_rec_enabled(1), MRC_NOT_WRITABLE);
    EXPECT_EQ(m.rec_enabled(), 0);
    // Disabling recording is allowed even when the files cannot be written.
    EXPECT_EQ(m.set_rec_enabled(0), MRC_OK);
}

TEST_F(MBoneMediaTest, ArmingRecordingReadsTheTimeOutAndActivatesTheSockets) {
    TestMedia m(prefix(), 0, endpoint());
    // The time-out is read from feedback when recording is armed, not at construction.
    feedback().rec_timeout = 7;
    ASSERT_EQ(m.media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
    EXPECT_EQ(m.get_media_state(), MEDIA_STOPPED);  // armed only
    EXPECT_EQ(m.get_status_word(), "recording");
    EXPECT_EQ(m.get_media_period(), 1000);
    EXPECT_EQ(m.get_rec_timeout(), 7);
    EXPECT_EQ(m.is_recording(), 1);
    EXPECT_TRUE(m.get_data_socket().read_hdlr_active());
    EXPECT_TRUE(m.get_session_socket().read_hdlr_active());
    EXPECT_EQ(m.calls, std::vector<std::string>{"start_recording"});
    // record_now moves the armed medium into MEDIA_RECORDING.
    m.record_now();
    EXPECT_EQ(m.get_media_state(), MEDIA_RECORDING);

    feedback().rec_timeout = -1;  // what a face without the setting gives
    // A second endpoint keeps this medium's sockets apart from m's; whatever it prints to stderr
    // is captured.
    TestMedia other(prefix("other"), 0, endpoint(1));
    testing::internal::CaptureStderr();
    other.media_change_state(MEDIA_RECORDING, 0, 0);
    testing::internal::GetCapturedStderr();
    // An unset time-out is kept as -1, which ARecordTimeOutOfZeroOrUnsetNeverArmsTheTimer shows
    // never arms the timer.
    EXPECT_EQ(other.get_rec_timeout(), -1);
}

TEST_F(MBoneMediaTest, MutedArmingLeavesTheSocketsClosedAndUnmutingOpensThem) {
    TestMedia m(prefix(), 0, endpoint());
    m.set_mute(1);
    m.media_change_state(MEDIA_RECORDING, 0, 0);
    m.record_now();
    // While muted, starting the recording leaves the sockets inactive.
    EXPECT_FALSE(m.get_data_socket().read_hdlr_active());
    m.set_mute(0);
    EXPECT_TRUE(m.get_data_socket().read_hdlr_active());
    EXPECT_TRUE(m.get_session_socket().read_hdlr_active());
    m.set_mute(1);
    EXPECT_FALSE(m.get_data_socket().read_hdlr_active());
    EXPECT_FALSE(m.get_session_socket().read_hdlr_active());
    EXPECT_EQ(m.toggle_mute(), MRC_OK);
    EXPECT_EQ(m.get_mute(), 0);
    EXPECT_FALSE(m.get_data_socket().read_hdlr_active());  // toggling has no side effects
    m.toggle_mute();
    EXPECT_EQ(m.get_mute(), 1);
}

TEST_F(MBoneMediaTest, DatagramsBeforeRecordNowAreReadAndDiscarded) {
    Endpoint e = endpoint();
    TestMedia m(prefix(), 0, e);
    MCSocket sender;
    ASSERT_EQ(sender.open(e.group, e.port, 0, 1, 1), 1);
    m.media_change_state(MEDIA_RECORDING, 0, 0);
    sender.mcs_send("early", 5);
    // Waits 200 ms with nothing expected, letting the early datagram arrive and be dropped.
    pump_until([] { return false; }, 200);
    EXPECT_TRUE(m.datagrams.empty());
    EXPECT_TRUE(m.events.empty());

    m.record_now();
    sender.mcs_send("first", 5);
    sender.mcs_send("second", 6);
    ASSERT_TRUE(pump_until([&] { return m.datagrams.size() == 2; }));
    EXPECT_EQ(m.datagrams[0], "first");
    // Every data packet reports first data until the session acknowledges it.
    ASSERT_EQ(m.events.size(), 2u);
    EXPECT_EQ(m.events[0], std::make_pair(MRC_FIRST_DATA, 0u));
    // Acknowledging the first data through set_recording_started stops the events, so the third
    // datagram adds none.
    m.set_recording_started(1);
    sender.mcs_send("third", 5);
    ASSERT_TRUE(pump_until([&] { return m.datagrams.size() == 3; }));
    EXPECT_EQ(m.events.size(), 2u);
}

TEST_F(MBoneMediaTest, StoppingARecordingWritesTheEndMarkAtTheSessionTime) {
    Endpoint e = endpoint();
    {
        TestMedia m(prefix(), 0, e);
        MCSocket sender;
        ASSERT_EQ(sender.open(e.group, e.port, 0, 1, 1), 1);
        start_clock(0);
        m.media_change_state(MEDIA_RECORDING, 0, 1);
        m.record_now();
        advance(40);
        sender.mcs_send("data", 4);
        ASSERT_TRUE(pump_until([&] { return m.datagrams.size() == 1; }));
        advance(2000);
        ASSERT_EQ(m.media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
        EXPECT_EQ(m.calls.back(), "stop_recording");
        EXPECT_EQ(m.is_recording(), 0);
        EXPECT_FALSE(m.get_data_socket().read_hdlr_active());
        EXPECT_FALSE(m.get_session_socket().read_hdlr_active());
        // Stopping moves the position to the session time, 40 + 2000 = 2040 ms.
        EXPECT_EQ(m.get_ts(), 2040u);
    }
    auto r = read_recording(prefix());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].hdr.ts, 40u);
    EXPECT_EQ(r[0].data, "data");
    // The end mark is a time-channel record with no payload and no flags, stamped with the session
    // time of the stop.
    EXPECT_EQ(r[1].hdr.ts, 2040u);
    EXPECT_EQ(r[1].hdr.channel, KIV_CH_TIME);
    EXPECT_EQ(r[1].hdr.len, 0);
    EXPECT_EQ(r[1].hdr.flags, 0);
}

TEST_F(MBoneMediaTest, StoppingBeforeAnyDataWasAcknowledgedWritesNoEndMark) {
    {
        TestMedia m(prefix(), 0, endpoint());
        start_clock(0);
        m.media_change_state(MEDIA_RECORDING, 0, 0);
        m.record_now();
        advance(3000);
        ASSERT_EQ(m.media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
        EXPECT_FALSE(m.get_data_socket().read_hdlr_active());
    }
    // No datagram arrived, so the recording holds not even the end mark.
    EXPECT_TRUE(read_recording(prefix()).empty());
}

TEST_F(MBoneMediaTest, StoppingPlaybackStopsTheProtocolAndSlowsTheStatus) {
    TestMedia m(prefix(), 0, endpoint());
    m.media_change_state(MEDIA_PLAYING, 0, 0);
    EXPECT_EQ(m.calls, std::vector<std::string>{"start_playing"});
    feedback().leds.clear();
    m.media_change_state(MEDIA_STOPPED, 0, 0);
    EXPECT_EQ(m.calls.back(), "stop_playing");
    EXPECT_EQ(m.get_media_period(), 5000);
    // Stopping playback leaves two identical clear entries in the LED log.
    EXPECT_EQ(leds(), "{clear 1} {clear 1}");
}

TEST_F(MBoneMediaTest, FileResultsMapToMediumResults) {
    // Only the last, OK, end, start and not-found results get a medium result of their own; every
    // other value, including 0, becomes MRC_FAILED.
    const std::pair<int, media_rcs> cases[] = {
        {KIV_READ_ONLY, MRC_FAILED},   {KIV_READ_WRITE, MRC_FAILED}, {KIV_OK_LAST, MRC_OK_LAST},
        {KIV_OK, MRC_OK},              {KIV_END, MRC_END_OF_FILE},   {KIV_START, MRC_START_OF_FILE},
        {KIV_NOT_FOUND, MRC_NOT_FOUND}, {KIV_NOT_OPEN, MRC_FAILED},  {KIV_ERROR, MRC_FAILED},
        {0, MRC_FAILED},
    };
    for (auto [file_rc, rc] : cases) EXPECT_EQ(MBoneMedia::media_return(file_rc), rc) << file_rc;
}

TEST_F(MBoneMediaTest, IndexMarksBeyondTheEndAreRefusedAndOthersLandOnTheFile) {
    // Three records at 0, 100 and 200 ms make a recording 200 ms long.
    write_recording(prefix(), {rec(0, 1, "a"), rec(100, 1, "b"), rec(200, 1, "c")});
    TestMedia m(prefix(), 0, endpoint());
    session_clock().set(500, 1.0f);
    Kiv_Index idx;
    // The session clock at 500 ms lies past the last record at 200, so no mark is placed.
    EXPECT_EQ(m.set_index(USER1, &idx), MRC_BEYOND_END);
    session_clock().set(100, 1.0f);
    ASSERT_EQ(m.goto_ts(100), MRC_OK);
    EXPECT_EQ(m.get_ts(), 100u);
    // The mark takes the current position and adds USER2 to the flags of the entry.
    ASSERT_EQ(m.set_index(USER2, &idx), MRC_OK);
    EXPECT_EQ(idx.ts, 100u);
    EXPECT_EQ(idx.flags & USER2, USER2);
    m.goto_start();
    ASSERT_EQ(m.goto_next_index(USER2), MRC_OK);
    EXPECT_EQ(m.get_ts(), 100u);
    // Only one USER2 mark exists, so a second search from 100 finds nothing.
    EXPECT_EQ(m.goto_next_index(USER2), MRC_NOT_FOUND);
    EXPECT_EQ(m.get_length(), 200u);
}

TEST_F(MBoneMediaTest, NoDataTimeOutReportsOnceTheSourceIsQuiet) {
    Endpoint e = endpoint();
    TestMedia m(prefix(), 0, e);
    MCSocket sender;
    ASSERT_EQ(sender.open(e.group, e.port, 0, 1, 1), 1);
    // With a time-out of 1 and the 4 s wait below, the flag must rise while the source stays quiet
    // after its one datagram.
    feedback().rec_timeout = 1;
    // With the last argument 1, the received datagram raises no first-data event, so the only
    // event seen is the time-out.
    m.media_change_state(MEDIA_RECORDING, 0, 1);
    m.record_now();
    sender.mcs_send("x", 1);
    ASSERT_TRUE(pump_until([&] { return !m.datagrams.empty(); }));
    EXPECT_EQ(m.is_timed_out(), 0);
    ASSERT_TRUE(pump_until([&] { return m.is_timed_out() == 1; }, 4000));
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.events[0], std::make_pair(MRC_REC_TIMEOUT, 0u));
    sender.mcs_send("y", 1);
    ASSERT_TRUE(pump_until([&] { return m.datagrams.size() == 2; }));
    // Any new datagram clears the time-out flag.
    EXPECT_EQ(m.is_timed_out(), 0);
}

TEST_F(MBoneMediaTest, ARecordTimeOutOfZeroOrUnsetNeverArmsTheTimer) {
    Endpoint e = endpoint();
    TestMedia m(prefix(), 0, e);
    MCSocket sender;
    ASSERT_EQ(sender.open(e.group, e.port, 0, 1, 1), 1);
    for (const char* value : {"0", "-1"}) {
        // 0 and -1 are tried in turn; the medium is stopped at the end of each round so that it
        // can be armed again.
        feedback().rec_timeout = std::atoi(value);
        m.media_change_state(MEDIA_RECORDING, 0, 1);
        m.record_now();
        sender.mcs_send("x", 1);
        size_t n = m.datagrams.size();
        ASSERT_TRUE(pump_until([&] { return m.datagrams.size() == n + 1; }));
        // A short extra wait lets any pending timer event arrive before the checks.
        pump_until([] { return false; }, 100);
        EXPECT_EQ(m.is_timed_out(), 0) << value;
        EXPECT_TRUE(m.events.empty()) << value;
        m.media_change_state(MEDIA_STOPPED, 0, 0);
    }
}

TEST_F(MBoneMediaTest, DestructionReportsDeletionThroughTheCallback) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    { TestMedia m(prefix(), 0, endpoint()); }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // While the base destructor runs, the object is an MBoneMedia again, so the base
    // call_event_hdlr runs instead of TestMedia's. With no handler set, it reports that on stderr.
    EXPECT_EQ(err, "MBoneMedia::call_event_hdlr: event_hdlr == NULL !\n");
}

TEST_F(MBoneMediaTest, TheMediumOwnsBuffersOfTheSizesItWasMadeWith) {
    TestMedia m(prefix(), 0, endpoint());
    // These sizes are the 4096, 0 and 0 that TestMedia passes after the control-port offset.
    EXPECT_EQ(m.media_buffer_size(), 4096);
    EXPECT_EQ(m.session_buffer_size(), 0);
    EXPECT_EQ(m.id_buffer_size(), 0);
}

TEST(ByteBufferTest, ReplacingTheBytesFreesTheOldAndSizeZeroHoldsNone) {
    ByteBuffer b;
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0);
    EXPECT_TRUE(b.empty());
    // reset allocates fresh zeroed bytes of the given size.
    b.reset(64);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.size(), 64);
    EXPECT_EQ(std::string(b.data(), 64), std::string(64, '\0'));
    b.data()[0] = 'z';
    // A replacement holds fresh bytes of its own size, the old ones gone.
    b.reset(32);
    EXPECT_EQ(b.size(), 32);
    EXPECT_EQ(std::string(b.data(), 32), std::string(32, '\0'));
    b.assign("abc", 3);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(std::string(b.data(), 3), "abc");
    // datagram(2) points at the buffer's bytes with length 2 and room for the whole size of 3.
    const Datagram d = b.datagram(2);
    EXPECT_EQ(d.data, b.data());
    EXPECT_EQ(d.len, 2);
    EXPECT_EQ(d.room, 3);
    b.reset(0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0);
    // A negative size is treated like 0 and holds no bytes.
    b.reset(-5);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0);
    // Assigning zero bytes also leaves no storage.
    b.assign("x", 0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_TRUE(b.empty());
}

TEST(MediaSocketTest, AnUnboundSocketSaysSoAndDoesNothing) {
    // Built with two null pointers, the socket has nothing to pass reads to.
    MediaSocket s(nullptr, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    s.handle(READ);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // handle reports the null pointers on stderr and writes nothing to stdout.
    EXPECT_EQ(err, "MediaSocket::handle() ==> Invalid pointer(s).\n");
}

}  // namespace
