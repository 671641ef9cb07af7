#pragma once
// Helpers that drive the real event loop (Tcl's notifier, no interpreter
// needed) from tests, deterministically: no sleeps, every wait bounded.

#include <chrono>

#include <tcl.h>

namespace testing_support {

// Runs whatever is ready now (timers due, readable files, idle callbacks).
inline int pump_ready(int max_steps = 10000) {
    int n = 0;
    while (n < max_steps && Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) ++n;
    return n;
}

// Runs the event loop, waiting for events, until `done()` holds or
// `timeout_ms` of wall time passed. Returns done().
template <class Pred>
bool pump_until(Pred done, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        // A guard timer makes sure the blocking call below returns.
        Tcl_TimerToken guard = Tcl_CreateTimerHandler(10, [](ClientData) {}, nullptr);
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
        Tcl_DeleteTimerHandler(guard);
    }
    return true;
}

}  // namespace testing_support
