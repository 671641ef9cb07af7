#pragma once
// Helpers that drive the real Tcl event loop from tests, deterministically:
// no sleeps, every wait bounded.

#include <chrono>
#include <string>

#include <tcl.h>

#include "script/KivTcl.h"

namespace testing_support {

inline Tcl_Interp* interp() { return KivTcl::instance()->interp(); }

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

// Evaluates a script in the test interpreter; returns its result, or
// "ERROR: ..." when it failed.
inline std::string eval(const std::string& script) {
    int rc = Tcl_EvalEx(interp(), script.c_str(), -1, TCL_EVAL_GLOBAL);
    std::string r = Tcl_GetStringResult(interp());
    return rc == TCL_OK ? r : "ERROR: " + r;
}

// True when this process runs in a network namespace that has only the
// loopback interface (and the runner's veth pair v0/v1, whose two ends are
// both inside it), the only place where tests may open sockets.
bool in_private_netns();

// True when the namespace has the veth pair v0/v1 that IPv6 multicast
// tests send over (tools/netns-run creates it unless told not to).
bool has_test_veth();

}  // namespace testing_support

// Refuses a socket test outside the private test namespace.
#define KIV_REQUIRE_PRIVATE_NETNS()                                                                  \
    do {                                                                                             \
        if (!::testing_support::in_private_netns())                                                  \
            GTEST_FAIL() << "refusing to open sockets outside the private test network namespace; " \
                            "run the tests through tools/netns-run (make test)";                      \
    } while (0)
