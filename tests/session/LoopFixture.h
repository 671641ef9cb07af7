#pragma once
// The loop-mode tests of the session and of its binding: one medium that
// sends to a receiver of the test, and a clock whose readings jump ahead.
// `Fixture` is the face's session fixture (the session's own, or the
// binding's).

#include <memory>
#include <string>
#include <vector>

#include "tests/session/RecordingTestSupport.h"

namespace session_test {

template <class Fixture>
class LoopFixture : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        if (this->HasFatalFailure()) return;
        rx_ = std::make_unique<Receiver>(test_port(), std::vector<std::string>{"224.2.9.2"});
        ASSERT_TRUE(rx_->ok());
    }
    // A medium on the files `name` that sends to the receiver.
    void one_medium(const std::string& name) {
        this->make_session();
        this->add_medium(name, "224.2.9.2", test_port(), 1);
    }
    std::unique_ptr<Receiver> rx_;
};

// Readings of the clock that jump ahead, for a bounded number of readings:
// every unit is overdue when it is read, so a whole pass of a short
// recording runs inside one call. The bound keeps a faulty engine's
// recursion finite.
inline int jumps_left = 0;
inline uint32_t jumping_clock() {
    if (jumps_left > 0) {
        --jumps_left;
        fake_now += 100;
    }
    return fake_now;
}

}  // namespace session_test
