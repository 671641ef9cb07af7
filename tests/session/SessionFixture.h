#pragma once
// What the session's own tests and its binding's tests share: a session
// controller in a fresh directory, media on recording files written
// directly with KivFile, and a session clock that extrapolates the position
// from the event loop's injected clock. Each face's fixture adds how the
// session reports and where its settings come from.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "loop/Clock.h"
#include "loop/SessionTime.h"
#include "media/RTPMedia.h"
#include "session/MBoneSession.h"
#include "tests/session/LoopClock.h"
#include "tests/session/RecordingTestSupport.h"

namespace session_test {

class SessionFixture : public ::testing::Test {
protected:
    // A fresh directory for the recordings, and the injected clocks.
    void start_files_and_clock() {
        char tmpl[] = "/tmp/kiv-session-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fake_now = 7000000;
        fake_step = 0;
        loop::Clock::set(fake_clock);
        clock_ = std::make_unique<LoopClock>();
        current_clock() = clock_.get();
        // The media read the session time (record time stamps, index marks)
        // through the event loop's hook.
        loop::SessionTime::set([] { return current_clock()->get_time(); });
        MBoneSession::set_clock(clock_.get());
    }

    // Undoes start_files_and_clock(), after the session is gone.
    void stop_clock() {
        MBoneSession::set_clock(nullptr);
        loop::SessionTime::set(nullptr);
        current_clock() = nullptr;
        clock_.reset();
        loop::Clock::set(nullptr);
    }
    void remove_files() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A session without media.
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
