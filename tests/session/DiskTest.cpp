// A recording that cannot write on: a write error on one medium stops the
// whole recording cleanly and tells the window once; the free-space guard
// refuses to start, warns once and stops before the reserve is used.
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "tests/session/SessionTestSupport.h"
#include "tests/support/FileSizeLimit.h"

namespace session_test {
namespace {

class RtpSender {
public:
    RtpSender(const std::string& group, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        unsigned char ttl = 0;
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        to_.sin_addr.s_addr = inet_addr(group.c_str());
    }
    ~RtpSender() { close(fd_); }
    // `n` packets with payloads of `size` bytes, continuing the sequence.
    void send(int n, size_t size = 1000) {
        for (int i = 0; i < n; ++i, ++seq_) {
            Unit u{seq_ * 20u, std::string(size, static_cast<char>('a' + seq_ % 26))};
            std::string p = rtp_packet(u, static_cast<uint16_t>(seq_));
            sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
        }
    }

private:
    int fd_ = -1;
    uint32_t seq_ = 1;
    sockaddr_in to_{};
};

using kiv_test::FileSizeLimit;

class DiskTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
        settings.disk["reserve_mib"] = 0;
        settings.disk["warn_minutes"] = 10;
    }
    // The recording_failed / recording_warning reports the face got.
    std::vector<std::vector<std::string>> window_calls(const char* which) const { return calls_of(which); }
    // The records of a medium's files as KivFile delivers them, and
    // whether the index holds whole records only.
    std::vector<Kiv_Hdr> read_back(const std::string& name) {
        std::vector<Kiv_Hdr> out;
        KivFile f(0);
        if (f.open(prefix(name), 1) > KIV_OK) return out;
        EXPECT_EQ((std::filesystem::file_size(prefix(name) + ".idx") - 20) % 12, 0u);
        f.goto_start();
        for (int i = 0; i < 100000; ++i) {
            Kiv_Hdr h;
            std::unique_ptr<char[]> data;
            int rc = f.read(&h, &data);
            if (rc != KIV_OK && rc != KIV_END) {
                ADD_FAILURE() << "record " << i << ": " << rc;
                break;
            }
            out.push_back(h);
            if (rc == KIV_END) break;
        }
        return out;
    }
};

TEST_F(DiskTest, AWriteErrorStopsEveryMediumCleanlyAndTellsTheWindowOnce) {
    const int port = test_port();
    make_session();
    add_medium("a", "224.2.5.1", port);
    add_medium("b", "224.2.5.2", port + 2);
    RtpSender to_a("224.2.5.1", port);
    RtpSender to_b("224.2.5.2", port + 2);
    ASSERT_EQ(session->rec(1), 1);
    to_b.send(3, 100);
    to_a.send(10);
    // The first ten are in the files before the limit comes.
    ASSERT_TRUE(pump_until([&] { return session->media(1)->get_media_file().record_count() == 10; }));
    advance(1000);
    clear_log();
    {
        // Room for a few more payloads: the timed flush meets the limit.
        FileSizeLimit limit(std::filesystem::file_size(prefix("a") + ".rec") + 25000);
        ASSERT_TRUE(limit.ok());
        to_a.send(60);
        ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }, 5000));
        to_a.send(5);
        pump_until([] { return false; }, 150);  // a late datagram must not restart anything
    }
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_EQ(session->media(1)->get_media_state(), MEDIA_STOPPED);
    EXPECT_EQ(session->media(2)->get_media_state(), MEDIA_STOPPED);
    EXPECT_TRUE(session->media(1)->has_write_failed());
    EXPECT_FALSE(session->media(2)->has_write_failed());
    const std::string why = "Cannot write the recording file " + prefix("a") + ".rec: " + std::strerror(EFBIG);
    auto failed = window_calls("recording_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0],
              (std::vector<std::string>{"Recording stopped.\n" + why + ".", "Recording stopped: " + why + "."}));
    EXPECT_NE(buttons().find("release_button"), std::string::npos);

    // Medium a ends with its last whole record, b with its end mark at the
    // common end of the session.
    auto a = read_back("a");
    auto b = read_back("b");
    ASSERT_GE(a.size(), 10u);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b.back().channel, KIV_CH_TIME);
    EXPECT_EQ(b.back().ts, session->get_length());

    // Room again: Record appends to both.
    clear_log();
    ASSERT_EQ(session->rec(1), 1);
    EXPECT_FALSE(session->media(1)->has_write_failed());
    to_a.send(3);
    ASSERT_TRUE(pump_until([&] { return session->media(1)->get_last_packet_time() > 1000; }));
    advance(500);
    ASSERT_EQ(session->stop(), 1);
    auto again = read_back("a");
    // The new packets take the place of a's end mark (when it fitted).
    const size_t kept = a.size() - (a.back().channel == KIV_CH_TIME ? 1 : 0);
    EXPECT_EQ(again.size(), kept + 4);  // three packets and the end mark
    EXPECT_EQ(again.back().channel, KIV_CH_TIME);
    EXPECT_TRUE(window_calls("recording_failed").empty());
}

TEST_F(DiskTest, TheGuardRefusesToStartWithoutTheReserveFree) {
    make_session();
    add_medium("a", "224.2.5.3", test_port());
    settings.disk["reserve_mib"] = 1000000000;
    EXPECT_EQ(session->rec(1), MBoneSession::SRC_REFUSED);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    ASSERT_EQ(alerts().size(), 1u);
    const std::string text = alert_text(0);
    EXPECT_NE(text.find("Recording not started: only "), std::string::npos) << text;
    EXPECT_NE(text.find(" MiB free in " + dir_ + " (1000000000 MiB are kept free)."), std::string::npos) << text;
}

TEST_F(DiskTest, TheGuardWarnsOnceThenStopsCleanlyBeforeTheReserve) {
    const int port = test_port();
    make_session();
    add_medium("a", "224.2.5.4", port);
    RtpSender to_a("224.2.5.4", port);
    // Any rate leaves fewer minutes than this.
    settings.disk["warn_minutes"] = 1000000000;
    ASSERT_EQ(session->rec(1), 1);
    for (int round = 0; round < 3; ++round) {
        const uint64_t before = session->media(1)->get_media_file().stored_bytes();
        to_a.send(5);
        ASSERT_TRUE(pump_until([&] { return session->media(1)->get_media_file().stored_bytes() >= before + 5 * 1024; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        session->space_check();
        EXPECT_GT(session->data_rate(), 0.0);
        advance(100);
    }
    auto warned = window_calls("recording_warning");
    ASSERT_EQ(warned.size(), 1u);
    ASSERT_EQ(warned[0].size(), 1u);
    const std::string& warning = warned[0][0];
    EXPECT_EQ(warning.rfind("Disk space for about ", 0), 0u) << warning;
    const std::string tail = " more minutes of recording in " + dir_ + ".";
    ASSERT_GE(warning.size(), tail.size()) << warning;
    EXPECT_EQ(warning.substr(warning.size() - tail.size()), tail) << warning;
    EXPECT_EQ(session->get_state(), MEDIA_RECORDING);

    // The reserve is not free any more: stopped, with the end mark.
    settings.disk["reserve_mib"] = 1000000000;
    session->space_check();
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    auto failed = window_calls("recording_failed");
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(failed[0].size(), 2u);
    // The alert's text (the status line has the short form).
    EXPECT_NE(failed[0][0].find("Recording stopped: less than 1000000000 MiB of disk space left in\n" + dir_ + "."),
              std::string::npos)
        << failed[0][0];
    auto a = read_back("a");
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a.back().channel, KIV_CH_TIME);

    // The next recording is warned as it starts, from the last rate.
    clear_log();
    settings.disk["reserve_mib"] = 0;
    ASSERT_EQ(session->rec(1), 1);
    EXPECT_EQ(window_calls("recording_warning").size(), 1u);
    ASSERT_EQ(session->stop(), 1);
}

}  // namespace
}  // namespace session_test
