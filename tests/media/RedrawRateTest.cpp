// What the window pays for a busy recording: the feedback a recording
// medium gives its face (activity LED, loss and silence reports, each of
// which the window turns into a script evaluation and a redraw) and the
// events it gives the session are bounded per second, not per packet. A
// sender floods the medium's real socket with thousands of RTP packets while
// the real event loop runs; the face's side counts every call.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/media/MediaTestSupport.h"

using namespace media_test;
using testing_support::pump_ready;

namespace {

constexpr uint16_t kConf = 0x6161;

// The face's side of the medium's feedback, counted.
struct CountedFeedback : RecordedFeedback {
    long count = 0;
    void set_led(int medium, int state) override { ++count, RecordedFeedback::set_led(medium, state); }
    void clear_led(int medium) override { ++count, RecordedFeedback::clear_led(medium); }
    void losses(int medium, const MediaLosses& l) override { ++count, RecordedFeedback::losses(medium, l); }
    void silence(int medium, bool raised, uint64_t secs) override {
        ++count, RecordedFeedback::silence(medium, raised, secs);
    }
};

// The session's side of the medium's events, counted.
struct CountedEvents : MediaEvents {
    int count = 0;
    void media_event(int, media_rcs, unsigned) override { ++count; }
};

class RedrawRateTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
        MBoneMedia::set_feedback(&counted_);
    }
    void TearDown() override {
        MBoneMedia::set_feedback(&feedback());
        MediaTest::TearDown();
    }
    CountedFeedback counted_;
};

TEST_F(RedrawRateTest, AFloodOfPacketsCausesEvaluationsPerSecondNotPerPacket) {
    Endpoint e = endpoint(7);
    RTPMedia m(prefix("flood"), 0, e.group, e.port, kConf, 0, 1);
    ASSERT_EQ(m.get_media_state(), MEDIA_STOPPED) << m.get_error_msg();
    CountedEvents events;
    m.install_event_hdlr(&events, 1);
    start_clock(0);
    ASSERT_EQ(m.media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
    m.record_now();

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    unsigned char ttl = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_aton(e.group.c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(e.port));

    auto start = std::chrono::steady_clock::now();
    constexpr int kPackets = 6000;
    constexpr int kChunk = 200;  // sent between two rounds of the loop: well within the receive buffer
    for (int i = 0; i < kPackets; i += kChunk) {
        for (int j = i; j < i + kChunk; ++j) {
            std::string p = rtp(0, static_cast<uint16_t>(j), 160u * static_cast<uint32_t>(j), 0x0A0B0C0D);
            ASSERT_EQ(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(p.size()));
        }
        // The loop runs for 10 ms between chunks, so that the flood spans
        // several LED periods.
        auto chunk_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        testing_support::pump_until([&] { return std::chrono::steady_clock::now() >= chunk_end; }, 1000);
        advance(10);  // the display clock moves on as real time does
    }
    pump_ready();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long calls = counted_.count;
    ::close(fd);

    MediumFigures f = m.quality_figures();
    uint64_t received = 0;
    for (const auto& s : f.sources) received += s.packets;
    EXPECT_GT(received, uint64_t{kPackets} * 9 / 10);
    // The LED at most every 50 ms, the clock and reports a few times a
    // second: a generous bound per second of wall time, far below one per
    // packet.
    EXPECT_LE(calls, 20 + static_cast<long>(60 * seconds)) << seconds << " s";
    EXPECT_LT(calls * 50, static_cast<long>(received)) << calls << " feedback calls";
    EXPECT_LT(events.count * 50, static_cast<long>(received)) << events.count << " events";
    std::printf("%llu packets in %.3f s: %ld feedback calls, %d events\n", static_cast<unsigned long long>(received),
                seconds, calls, events.count);
    m.media_change_state(MEDIA_STOPPED, 0, 1);
    pump_ready();
}

}  // namespace
