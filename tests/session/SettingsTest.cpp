// The session reads what it needs from its face only through the installed
// SessionSettings: whether recording is allowed, the description it opens,
// and it attaches and detaches the face's commands around its life.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/MBoneSession.h"

namespace {

class FakeSettings : public SessionSettings {
public:
    int rec_enabled() const override { return rec; }
    bool description_loaded() const override { return loaded; }
    SessionPlan description() const override { return desc; }
    int loop_mode() const override { return 0; }
    int disk_option(const char*, int fallback) const override { return fallback; }
    void attach(MBoneSession* s) override { events.push_back({"attach", s}); }
    void detach(MBoneSession* s) override { events.push_back({"detach", s}); }

    int rec = 0;
    bool loaded = false;
    SessionPlan desc;
    std::vector<std::pair<std::string, MBoneSession*>> events;
};

// A clock that stands still: these sessions never play.
class StillClock : public SessionClock {
public:
    int set(uint32_t, float) override { return 1; }
    int set_time(uint32_t, float) override { return 1; }
    void start(uint32_t, float, int) override {}
    void stop() override {}
    void update_total_length(uint32_t) override {}
    double get_time() const override { return 0.0; }
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        MBoneSession::set_settings(&fake);
        MBoneSession::set_clock(&clock);
    }
    void TearDown() override {
        MBoneSession::set_settings(nullptr);
        MBoneSession::set_clock(nullptr);
    }
    FakeSettings fake;
    StillClock clock;
};

TEST_F(SettingsTest, ASessionAttachesOnceAndDetachesWhenItGoes) {
    MBoneSession* seen = nullptr;
    {
        fake.rec = 1;
        MBoneSession session;
        seen = &session;
        EXPECT_EQ(session.get_rec_enabled(), 1);
        EXPECT_EQ(session.nb_media(), 0);
        ASSERT_EQ(fake.events.size(), 1u);
        EXPECT_EQ(fake.events[0].first, "attach");
        EXPECT_EQ(fake.events[0].second, &session);
    }
    ASSERT_EQ(fake.events.size(), 2u);
    EXPECT_EQ(fake.events[1].first, "detach");
    EXPECT_EQ(fake.events[1].second, seen);
}

TEST_F(SettingsTest, TheLoadedDescriptionIsOpenedFromTheSettings) {
    // Media of a protocol the session does not support are left out, but
    // still counted for the scope warning; no socket is opened for them.
    fake.loaded = true;
    fake.desc.data_dir = "/nonexistent-folder";
    fake.desc.file_prefix = "x";
    fake.desc.max_ttl = 127;
    MediumPlan m;
    m.type = 3;
    m.protocol = "other";
    m.ttl = 63;
    fake.desc.media = {m, m};
    MBoneSession session;
    EXPECT_EQ(session.get_state(), MEDIA_STOPPED);
    EXPECT_EQ(session.nb_media(), 0);
    EXPECT_EQ(session.get_data_dir(), "/nonexistent-folder");
    EXPECT_EQ(session.get_max_ttl(), 127);
    EXPECT_EQ(session.get_high_ttl_media(), 2);
}

}  // namespace
