#pragma once
// The session clock kept by the time display: every call goes to the
// display that exists at the time of the call (tests create and destroy
// the display between sessions).

#include "display/KivDisplay.h"
#include "session/SessionClock.h"

class DisplayClock : public SessionClock {
public:
    int set(uint32_t ms, float speed) override { return KivDisplay::instance()->set(ms, speed); }
    int set_time(uint32_t ms, float speed) override { return KivDisplay::instance()->set_time(ms, speed); }
    void start(uint32_t ms, float speed, int unbounded) override { KivDisplay::instance()->start(ms, speed, unbounded); }
    void stop() override { KivDisplay::instance()->stop(); }
    void update_total_length(uint32_t ms) override { KivDisplay::instance()->update_total_length(ms); }
    double get_time() const override { return KivDisplay::instance()->get_time(); }

    static DisplayClock* instance() {
        static DisplayClock clock;
        return &clock;
    }
};
