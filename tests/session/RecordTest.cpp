// Recording through the session: waiting for the first data, stopping and
// appending, the record time-out, index marks set while recording, muting.

#include "tests/session/SessionTestSupport.h"

namespace session_test {
namespace {

// Sends RTP packets to a group, as a conferencing tool would.
class Sender {
public:
    // A multicast TTL of 0 keeps the packets on this host, where the session's receiver picks them
    // up.
    Sender(const std::string& group, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        unsigned char ttl = 0;
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        to_.sin_addr.s_addr = inet_addr(group.c_str());
    }
    ~Sender() { close(fd_); }
    void send(uint16_t seq, uint32_t rtp_ts, const std::string& tag) {
        // RTP stamps count 8 ticks per ms, so 8000 becomes a unit at 1000 ms.
        Unit u{rtp_ts / 8, tag};
        std::string p = rtp_packet(u, seq);
        sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }

private:
    // The socket is owned by the sender and closed by its destructor.
    int fd_ = -1;
    sockaddr_in to_{};
};

class RecordTest : public SessionTest {
protected:
    // Number of whole records in a medium's index file.
    std::size_t records(const std::string& name) {
        auto size = std::filesystem::file_size(prefix(name) + ".idx");
        // An index file has a 20-byte header followed by 12-byte records: 44 bytes give 2 records;
        // anything under 20 bytes counts as 0.
        return size < 20 ? 0 : (size - 20) / 12;
    }
    // Records of the files, read back with KivFile.
    std::vector<Kiv_Hdr> read_back(const std::string& name) {
        std::vector<Kiv_Hdr> out;
        KivFile f(0);
        // A return above KIV_OK means the files could not be opened, and the caller gets an empty
        // list.
        if (f.open(prefix(name), 1) > KIV_OK) return out;
        f.goto_start();
        // The bound of 1000 reads keeps the loop finite even if the end is never reported.
        for (int i = 0; i < 1000; ++i) {
            Kiv_Hdr h;
            std::unique_ptr<char[]> data;
            int rc = f.read(&h, &data);
            if (rc != KIV_OK && rc != KIV_END) break;
            out.push_back(h);
            // The record read with KIV_END is kept, and only then does the loop stop.
            if (rc == KIV_END) break;
        }
        return out;
    }
};

TEST_F(RecordTest, WaitsForTheFirstDataThenRecordsStopsAndAppends) {
    const int port = test_port();
    make_session();
    add_medium("a", "224.2.3.1", port);
    Sender tx("224.2.3.1", port);

    // rec(0) waits: the state is already recording, but it has not started until a packet arrives.
    ASSERT_EQ(session->rec(0), 1);
    EXPECT_EQ(session->get_state(), MEDIA_RECORDING);
    EXPECT_EQ(session->get_recording_started(), 0);
    EXPECT_TRUE(shown("Waiting for the first data to arrive..."));

    tx.send(1, 0, "first");
    ASSERT_TRUE(pump_until([&] { return session->get_recording_started() == 1; }));
    EXPECT_TRUE(shown("Received first data, recording started..."));
    EXPECT_EQ(session->media(1)->is_recording(), 1);
    advance(1000);
    // The packet sent 1000 ms later carries RTP 8000, which becomes 1000 ms. The stop at 1500 adds
    // a time-channel end mark at 1500.
    tx.send(2, 8000, "second");
    pump_until([] { return false; }, 50);
    advance(500);
    ASSERT_EQ(session->stop(), 1);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_EQ(session->get_old_state(), MEDIA_RECORDING);
    // The recording ends with an end mark at the display time.
    EXPECT_EQ(session->get_length(), 1500u);
    EXPECT_EQ(session->get_position(), 1500u);
    auto recs = read_back("a");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].ts, 0u);
    EXPECT_EQ(recs[1].ts, 1000u);
    EXPECT_EQ(recs[2].channel, KIV_CH_TIME);
    EXPECT_EQ(recs[2].ts, 1500u);

    // Recording again appends at the end.
    clear_log();
    // Unlike rec(0), this call shows no waiting message.
    ASSERT_EQ(session->rec(1), 1);
    EXPECT_FALSE(shown("Waiting for the first data to arrive..."));
    advance(200);
    tx.send(3, 16000, "third");
    ASSERT_TRUE(pump_until([&] { return session->media(1)->get_last_packet_time() != 0; }));
    advance(300);
    ASSERT_EQ(session->stop(), 1);
    EXPECT_EQ(session->get_length(), 2000u);
    recs = read_back("a");
    ASSERT_GE(recs.size(), 4u);
    // The new packet comes 200 ms after the old end, at 1500 + 200 = 1700; the stop 300 ms later
    // gives length 2000.
    EXPECT_EQ(recs[2].ts, 1700u);  // the data packet took the end mark's place
    EXPECT_EQ(recs.back().ts, 2000u);
}

TEST_F(RecordTest, ThePacketThatStartsARecordingIsStampedAtTheStartHoweverSlowTheReportsAre) {
    // A face whose report of the start takes 25 ms (a busy window): the
    // clock runs on meanwhile, but the first packet arrived at the start.
    struct SlowReports : RecordedReports {
        void message_cleared(std::string_view text) override {
            RecordedReports::message_cleared(text);
            // Each cleared message moves the test clock 25 ms, the way a slow window would delay
            // the report.
            advance(25);
        }
    } slow;
    // The slow reports are installed before the session is made and the fixture's own are put back
    // after the stop.
    MBoneSession::set_reports(&slow);
    const int port = test_port();
    make_session();
    add_medium("a", "224.2.3.1", port);
    Sender tx("224.2.3.1", port);
    ASSERT_EQ(session->rec(0), 1);
    tx.send(1, 0, "first");
    ASSERT_TRUE(pump_until([&] { return session->get_recording_started() == 1; }));
    // 25 ms passed inside the report and 975 here, 1000 in all, matching the second packet's RTP
    // 8000.
    advance(975);
    tx.send(2, 8000, "second");
    pump_until([] { return false; }, 50);
    advance(500);
    ASSERT_EQ(session->stop(), 1);
    MBoneSession::set_reports(&reports);
    auto recs = read_back("a");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].ts, 0u);
    EXPECT_EQ(recs[1].ts, 1000u);  // the sender's clock from the first
}

TEST_F(RecordTest, TheRecordingClockRunsAtRealTimeWhateverTheSpeed) {
    make_session();
    add_medium("a", "224.2.3.8", test_port());
    // Speed is set to 2 before recording; afterwards the clock shows 10000 + 1000 = 11000, real
    // time, and the speed is still 2 after the stop.
    session->set_speed(2.0f);
    ASSERT_EQ(session->rec(1), 1);
    advance(10000);
    session->event_hdlr(1, MRC_TIME, 10000);
    advance(1000);
    EXPECT_DOUBLE_EQ(clock().get_time(), 11000.0);
    session->stop();
    EXPECT_FLOAT_EQ(session->get_speed(), 2.0f);
}

// A monotonic clock of the test, read in 64 bits.
uint64_t wide_now = 0;
// The test moves wide_now by hand; it is installed as the loop's clock for each point.
uint64_t wide_clock() { return wide_now; }

TEST_F(RecordTest, ARecordingAcrossTheClocksOldWrapPointKeepsItsTimeStamps) {
    // The clock reads 300 ms before the point where seconds cut to 22 bits
    // used to wrap (about 48.5 days), and then 300 ms before 2^32 ms.
    const uint64_t points[] = {(uint64_t{1} << 22) * 1000, uint64_t{1} << 32};
    int n = 0;
    for (uint64_t point : points) {
        SCOPED_TRACE(point);
        const std::string name = "wrap" + std::to_string(n++);
        // The clock starts 300 ms short of the point, so the second packet at +700 lies beyond it.
        wide_now = point - 300;
        loop::Clock::set(wide_clock);
        const int port = test_port();
        make_session();
        add_medium(name, "224.2.3.9", port);
        Sender tx("224.2.3.9", port);
        ASSERT_EQ(session->rec(1), 1);
        wide_now += 200;
        // RTP 1600 is 200 ms and 5600 is 700 ms, matching the clock's moves; the stop at +1000
        // gives the end mark.
        tx.send(1, 1600, "before");
        ASSERT_TRUE(pump_until([&] { return session->media(1)->get_last_packet_time() != 0; }));
        wide_now += 500;  // across the point
        tx.send(2, 5600, "after");
        // The first packet left the time at 200, so waiting for 700 or more waits for the second.
        ASSERT_TRUE(pump_until([&] { return session->media(1)->get_last_packet_time() >= 700; }));
        wide_now += 300;
        ASSERT_EQ(session->stop(), 1);
        EXPECT_EQ(session->get_length(), 1000u);
        auto recs = read_back(name);
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[0].ts, 200u);
        EXPECT_EQ(recs[1].ts, 700u);
        EXPECT_EQ(recs[2].channel, KIV_CH_TIME);
        EXPECT_EQ(recs[2].ts, 1000u);
        // Each point gets a new session on its own files, wrap0 and wrap1.
        session.reset();
    }
}

TEST_F(RecordTest, StopBeforeTheFirstDataDisarmsTheMedia) {
    const int port = test_port();
    make_session();
    add_medium("a", "224.2.3.2", port);
    Sender tx("224.2.3.2", port);
    ASSERT_EQ(session->rec(0), 1);
    // Stopping before any data puts the medium back to stopped, so the late packet below is not
    // read and no record reaches the index file.
    ASSERT_EQ(session->stop(), 1);
    EXPECT_EQ(session->media(1)->get_media_state(), MEDIA_STOPPED);
    clear_log();
    tx.send(1, 0, "late");
    pump_until([] { return false; }, 100);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_FALSE(shown("Received first data, recording started..."));
    EXPECT_EQ(records("a"), 0u);
}

TEST_F(RecordTest, TimeOutOfEveryMediumClosesAndRearmsTheRecording) {
    const int port = test_port();
    make_session();
    // Both media use the same port on different groups; only the group of "a" gets packets.
    add_medium("a", "224.2.3.3", port);
    add_medium("b", "224.2.3.4", port);
    ASSERT_EQ(session->rec(1), 1);
    Sender tx("224.2.3.3", port);
    advance(10);
    tx.send(1, 0, "x");
    ASSERT_TRUE(pump_until([&] { return session->media(1)->get_last_packet_time() != 0; }));
    advance(2990);
    clear_log();

    // One medium timed out: the other may still receive, nothing happens.
    session->media(1)->no_data_timeout();
    EXPECT_EQ(session->get_state(), MEDIA_RECORDING);
    EXPECT_TRUE(messages().empty());

    // Both: the recording is closed and armed again at its new end.
    session->media(2)->no_data_timeout();
    EXPECT_EQ(session->get_state(), MEDIA_RECORDING);
    EXPECT_EQ(session->get_recording_started(), 0);
    EXPECT_EQ(session->get_length(), 3000u);
    EXPECT_EQ(session->get_position(), 3000u);
    EXPECT_EQ(messages().back(), "Recording timed out, waiting for next data...");

    // The next data resumes it; the silence is not part of the recording.
    advance(60000);
    // The 60000 ms of silence before this packet do not count: 1000 ms later the length is 3000 +
    // 1000 = 4000.
    tx.send(2, 100, "y");
    ASSERT_TRUE(pump_until([&] { return session->get_recording_started() == 1; }));
    EXPECT_TRUE(shown("Received first data, recording started..."));
    advance(1000);
    session->stop();
    EXPECT_EQ(session->get_length(), 4000u);
    // Both media end their recordings at the same time.
    EXPECT_EQ(session->get_media_length(1), 4000u);
    EXPECT_EQ(session->get_media_length(2), 4000u);
}

TEST_F(RecordTest, IndexMarksSetWhileRecordingLandOnTheNextRecord) {
    const int port = test_port();
    make_session();
    add_medium("a", "224.2.3.5", port);
    Sender tx("224.2.3.5", port);
    ASSERT_EQ(session->rec(1), 1);
    // 3723000 ms gives the 01:02:03 in the returned text; the packet sent after it carries the
    // mark, and listing finds exactly one USER2 mark.
    advance(3723000);
    const std::string text = session->set_index(1, USER2);
    EXPECT_EQ(text, "\"3723000 16 01:02:03 USER-INDEX (2)\" ");
    tx.send(1, 0, "marked");
    ASSERT_TRUE(pump_until([&] { return session->media(1)->get_last_packet_time() != 0; }));
    advance(10);
    session->stop();
    EXPECT_EQ(session->get_first_index(1, USER2, 1), text);
    EXPECT_EQ(session->get_next_index(1, USER2), "");
}

TEST_F(RecordTest, MutingARecordingMediumStopsItsReading) {
    const int port = test_port();
    make_session();
    add_medium("a", "224.2.3.6", port);
    Sender tx("224.2.3.6", port);
    ASSERT_EQ(session->rec(1), 1);
    // While muted, the packet is not read, so last_packet_time stays 0; after unmuting, the next
    // packet is received.
    EXPECT_EQ(session->set_mute_media(1, 1), 1);
    EXPECT_EQ(session->media(1)->get_mute(), 1);
    tx.send(1, 0, "muted");
    pump_until([] { return false; }, 50);
    EXPECT_EQ(session->media(1)->get_last_packet_time(), 0u);
    EXPECT_EQ(session->set_mute_media(1, 0), 1);
    advance(20);
    tx.send(2, 160, "heard");
    ASSERT_TRUE(pump_until([&] { return session->media(1)->get_last_packet_time() != 0; }));
    session->stop();
}

TEST_F(RecordTest, FastOperationsAndNavigationAreRefusedWhileRecording) {
    make_session();
    add_medium("a", "224.2.3.7", test_port());
    ASSERT_EQ(session->rec(1), 1);
    // While recording, a second rec still returns 1 and play returns 5. Fast moves, jumps and
    // deletes return 2, and the delete also raises the alert checked below.
    EXPECT_EQ(session->rec(1), 1);
    EXPECT_EQ(session->play(1.0f), 5);
    EXPECT_EQ(session->ff(10), 2);
    EXPECT_EQ(session->rew(10), 2);
    EXPECT_EQ(session->goto_end(), 2);
    EXPECT_EQ(session->goto_ts(0), 2);
    EXPECT_EQ(session->goto_index(1, 1, 255), 2);
    EXPECT_EQ(session->goto_blank(1, 1, 1000), 2);
    clear_log();
    EXPECT_EQ(session->delete_index(1, 0, 255), 2);
    EXPECT_EQ(alert_text(0), " Sorry, you cannot delete indices \nwhile playing/recording.");
    session->stop();
}

}  // namespace
}  // namespace session_test
