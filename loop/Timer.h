#pragma once
// One-shot timers on the notifier's timer service (Tcl's event loop, no
// interpreter and no toolkit needed).
//
// A Timer may hold any number of pending expiries; each is a TimerToken in a
// std::list, whose nodes never move, so the interpreter can keep a token's
// address as client data. The timer is neither copyable nor movable, and its
// destructor deletes every pending handler, so no expiry outlives its timer.

#include <list>

#include <tcl.h>

class Timer;

struct TimerToken {
    Tcl_TimerToken handler = nullptr;         // the interpreter's handler token
    Timer* timer = nullptr;                   // the timer this expiry belongs to
    std::list<TimerToken>::iterator position; // the token's own list node
};

class Timer {
public:
    Timer() = default;
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Schedules one expiry `ms` from now; returns the interpreter's token.
    Tcl_TimerToken add_to_token_list(int ms);
    Tcl_TimerToken msched(int ms) { return add_to_token_list(ms); }
    Tcl_TimerToken ssched(int s) { return add_to_token_list(s * 1000); }
    Tcl_TimerToken usched(int us) { return add_to_token_list(us / 1000); }
    // Deletes every pending expiry.
    void cancel();
    bool is_active() const { return !tokens_.empty(); }
    // Called once per expiry, after the expiring token left the list.
    virtual void ttimeout() {}

private:
    static void dispatch(ClientData data);
    std::list<TimerToken> tokens_;
};

// A timer that calls a member function of its owner on every expiry; a null
// owner or member makes the expiry do nothing.
template <class Owner>
class BoundTimer : public Timer {
public:
    using Member = void (Owner::*)();
    BoundTimer(Owner* owner, Member member) : owner_(owner), member_(member) {}
    void ttimeout() override {
        if (owner_ != nullptr && member_ != nullptr) (owner_->*member_)();
    }

private:
    Owner* owner_;
    Member member_;
};
