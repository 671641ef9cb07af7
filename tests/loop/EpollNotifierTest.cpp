// The event loop's notifier, through Tcl's own entry points: file handlers,
// waits, alerts from other threads, and the script commands built on them.
// The test program installs the notifier in its main (as every program of
// this system does); with KIV_NOTIFIER=tcl the same contract tests run on
// Tcl's own notifier, and those about the epoll notifier alone are skipped.
#include "loop/EpollNotifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopPump.h"
#include "tests/support/TempDir.h"

using testing_support::pump_ready;
using testing_support::pump_until;

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool epoll_installed() { return loop::EpollNotifier::installed() == loop::EpollNotifier::Kind::kEpoll; }

#define REQUIRE_EPOLL_NOTIFIER()                                                                   \
    do {                                                                                           \
        if (!epoll_installed()) GTEST_SKIP() << "runs on the epoll notifier only (KIV_NOTIFIER=tcl)"; \
    } while (0)

// A connected pair of local datagram sockets, closed at the end of the test.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~Pair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    int a() const { return fds[0]; }
    int b() const { return fds[1]; }
    void send_to_a() const { ASSERT_EQ(::write(b(), "x", 1), 1); }
};

// Calls recorded by a plain Tcl file procedure.
struct Calls {
    int count = 0;
    int last_mask = 0;
    int fd = -1;
    bool drain = true;
};

void record(ClientData data, int mask) {
    auto* c = static_cast<Calls*>(data);
    ++c->count;
    c->last_mask = mask;
    char buf[64];
    if (c->drain && (mask & TCL_READABLE)) {
        while (::read(c->fd, buf, sizeof buf) > 0) {
        }
    }
}

// Services only file events that are already queued, without waiting.
void service_queued_file_events() {
    while (Tcl_ServiceEvent(TCL_FILE_EVENTS)) {
    }
}

TEST(EpollNotifierTest, IsTheInstalledNotifierUnlessTclsIsAskedFor) {
    const char* choice = std::getenv("KIV_NOTIFIER");
    bool tcl_asked = choice != nullptr && std::string(choice) == "tcl";
    EXPECT_EQ(epoll_installed(), !tcl_asked);
    EXPECT_STREQ(loop::EpollNotifier::installed_name(), tcl_asked ? "tcl" : "epoll");
    // A second install changes nothing.
    EXPECT_EQ(loop::EpollNotifier::install(), loop::EpollNotifier::installed());
}

TEST(EpollNotifierTest, HandlersFireForReadableAndWritableDescriptorsWithTheirConditions) {
    Pair p;
    Calls readable{0, 0, p.a()};
    Calls writable{0, 0, p.b(), false};
    Tcl_CreateFileHandler(p.a(), TCL_READABLE, record, &readable);
    Tcl_CreateFileHandler(p.b(), TCL_WRITABLE, record, &writable);
    ASSERT_TRUE(pump_until([&] { return writable.count > 0; }));
    EXPECT_EQ(writable.last_mask, TCL_WRITABLE);
    pump_ready(50);
    EXPECT_EQ(readable.count, 0);  // nothing sent yet
    Tcl_DeleteFileHandler(p.b());

    p.send_to_a();
    ASSERT_TRUE(pump_until([&] { return readable.count == 1; }));
    EXPECT_EQ(readable.last_mask, TCL_READABLE);
    pump_ready(50);
    EXPECT_EQ(readable.count, 1);  // drained: no second call
    Tcl_DeleteFileHandler(p.a());
    p.send_to_a();
    pump_ready(50);
    EXPECT_EQ(readable.count, 1);
}

TEST(EpollNotifierTest, AHandlerDeletedInsideAnotherOnesCallbackIsNotCalled) {
    Pair one, two;
    struct Both {
        int calls = 0;
        int fds[2];
    } both{0, {one.a(), two.a()}};
    auto first_deletes_the_other = [](ClientData data, int) {
        auto* b = static_cast<Both*>(data);
        ++b->calls;
        Tcl_DeleteFileHandler(b->fds[0]);
        Tcl_DeleteFileHandler(b->fds[1]);
    };
    Tcl_CreateFileHandler(one.a(), TCL_READABLE, first_deletes_the_other, &both);
    Tcl_CreateFileHandler(two.a(), TCL_READABLE, first_deletes_the_other, &both);
    one.send_to_a();
    two.send_to_a();
    // One wait sees both ready and queues both events; the first one serviced
    // deletes both handlers, so the second event finds no handler.
    Tcl_DoOneEvent(TCL_TIMER_EVENTS | TCL_DONT_WAIT);
    service_queued_file_events();
    pump_ready(50);
    EXPECT_EQ(both.calls, 1);
}

TEST(EpollNotifierTest, AHandlerRecreatedWithAnotherMaskGetsOnlyWhatItNowWants) {
    Pair p;
    Calls reader{0, 0, p.a(), false};
    Calls writer{0, 0, p.a(), false};
    Tcl_CreateFileHandler(p.a(), TCL_READABLE, record, &reader);
    p.send_to_a();
    // The readable event is queued, not serviced (no file events asked for).
    Tcl_DoOneEvent(TCL_TIMER_EVENTS | TCL_DONT_WAIT);
    // The same descriptor's handler is replaced by one that wants writability.
    Tcl_CreateFileHandler(p.a(), TCL_WRITABLE, record, &writer);
    service_queued_file_events();
    EXPECT_EQ(reader.count, 0);
    EXPECT_EQ(writer.count, 0);  // the queued event was for reading
    ASSERT_TRUE(pump_until([&] { return writer.count > 0; }));
    EXPECT_EQ(writer.last_mask, TCL_WRITABLE);
    EXPECT_EQ(reader.count, 0);
    Tcl_DeleteFileHandler(p.a());
}

TEST(EpollNotifierTest, OneEventIsQueuedPerReadinessUntilItIsServiced) {
    Pair p;
    Calls reader{0, 0, p.a()};
    Tcl_CreateFileHandler(p.a(), TCL_READABLE, record, &reader);
    p.send_to_a();
    // Several waits while the descriptor stays readable queue one event.
    for (int i = 0; i < 5; ++i) Tcl_DoOneEvent(TCL_TIMER_EVENTS | TCL_DONT_WAIT);
    service_queued_file_events();
    EXPECT_EQ(reader.count, 1);
    Tcl_DeleteFileHandler(p.a());
}

TEST(EpollNotifierTest, WaitsLastTheirTimeoutToTheMicrosecondAndAZeroTimePolls) {
    // Never early: a wait of 1,500 µs lasts at least that long.
    for (long usec : {1500L, 2700L}) {
        Tcl_Time t{0, usec};
        auto start = Clock::now();
        Tcl_WaitForEvent(&t);
        EXPECT_GE(micros_since(start), usec - 50) << usec;  // clock granularity only
    }
    // A zero time polls: with nothing ready it returns at once (generous bound).
    Tcl_Time zero{0, 0};
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) Tcl_WaitForEvent(&zero);
    EXPECT_LT(micros_since(start), 2e6);
}

TEST(EpollNotifierTest, SubMillisecondWaitsAreNotRoundedToWholeMilliseconds) {
    REQUIRE_EPOLL_NOTIFIER();
    // Tcl's notifier and a millisecond epoll_wait round 300 µs up to 1 ms or
    // more; the best of many waits shows the resolution, not the load.
    double best = 1e9;
    for (int i = 0; i < 50; ++i) {
        Tcl_Time t{0, 300};
        auto start = Clock::now();
        Tcl_WaitForEvent(&t);
        best = std::min(best, micros_since(start));
    }
    EXPECT_GE(best, 250.0);
    EXPECT_LT(best, 950.0);
}

TEST(EpollNotifierTest, AnAlertFromAnotherThreadWakesABlockingWait) {
    Tcl_ThreadId me = Tcl_GetCurrentThread();
    std::atomic<bool> woken{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Tcl_ThreadAlert(me);
        // Should the alert be lost, a late second one ends the wait, and
        // the time taken shows the failure.
        for (int i = 0; i < 100 && !woken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!woken) Tcl_ThreadAlert(me);
    });
    auto start = Clock::now();
    Tcl_WaitForEvent(nullptr);  // no timeout: blocks until woken
    double waited = micros_since(start);
    woken = true;
    other.join();
    EXPECT_LT(waited, 4.5e6);
}

TEST(EpollNotifierTest, AnEventQueuedByAnotherThreadIsServicedByABlockingDoOneEvent) {
    struct Ping {
        Tcl_Event header;
        std::atomic<int>* served;
    };
    std::atomic<int> served{0};
    Tcl_ThreadId me = Tcl_GetCurrentThread();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto* ev = reinterpret_cast<Ping*>(Tcl_Alloc(sizeof(Ping)));
        ev->header.proc = [](Tcl_Event* e, int) {
            ++*reinterpret_cast<Ping*>(e)->served;
            return 1;
        };
        ev->served = &served;
        Tcl_ThreadQueueEvent(me, &ev->header, TCL_QUEUE_TAIL);
        Tcl_ThreadAlert(me);
    });
    // A guard timer bounds the wait should the alert be lost.
    Tcl_TimerToken guard = Tcl_CreateTimerHandler(10000, [](ClientData) {}, nullptr);
    auto start = Clock::now();
    while (served == 0 && micros_since(start) < 9e6) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    double waited = micros_since(start);
    Tcl_DeleteTimerHandler(guard);
    other.join();
    EXPECT_EQ(served, 1);
    EXPECT_LT(waited, 8e6);
}

TEST(EpollNotifierTest, ManyDescriptorsAllFireOnceEachThoughMoreAreReadyThanOneWaitTakes) {
    constexpr int kPairs = 300;  // more ready at once than one wait collects
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<Calls> calls(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        calls[i].fd = pairs[i]->a();
        Tcl_CreateFileHandler(pairs[i]->a(), TCL_READABLE, record, &calls[i]);
    }
    size_t watched_before = loop::EpollNotifier::watched_descriptors();
    for (auto& p : pairs) p->send_to_a();
    int fired = 0;
    ASSERT_TRUE(pump_until([&] {
        fired = 0;
        for (const Calls& c : calls) fired += c.count > 0;
        return fired == kPairs;
    }));
    pump_ready(100);
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(calls[i].count, 1) << i;
    for (auto& p : pairs) Tcl_DeleteFileHandler(p->a());
    if (epoll_installed()) {
        EXPECT_EQ(watched_before - loop::EpollNotifier::watched_descriptors(), size_t{kPairs});
    }
}

TEST(EpollNotifierTest, DescriptorsAboveTheSelectLimitAreWatched) {
    REQUIRE_EPOLL_NOTIFIER();
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 2100) GTEST_SKIP() << "the descriptor limit is below 2,100";
    rlimit raised = lim;
    if (raised.rlim_cur < 2100) raised.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Pair p;
    int high = ::fcntl(p.a(), F_DUPFD_CLOEXEC, 2000);  // beyond select()'s 1,024
    ASSERT_GE(high, 2000);
    Calls c{0, 0, high};
    Tcl_CreateFileHandler(high, TCL_READABLE, record, &c);
    p.send_to_a();
    EXPECT_TRUE(pump_until([&] { return c.count == 1; }));
    Tcl_DeleteFileHandler(high);
    ::close(high);
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(EpollNotifierTest, RegularFilesAreAlwaysReadyAsSelectReportsThem) {
    kiv_test::TempDir dir;
    std::string path = dir.path() + "/plain";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Calls c{0, 0, fd, false};
    Tcl_CreateFileHandler(fd, TCL_READABLE | TCL_WRITABLE, record, &c);
    EXPECT_TRUE(pump_until([&] { return c.count > 0; }));
    EXPECT_EQ(c.last_mask, TCL_READABLE | TCL_WRITABLE);
    Tcl_DeleteFileHandler(fd);
    int before = c.count;
    pump_ready(50);
    EXPECT_EQ(c.count, before);
    ::close(fd);
}

// The script commands that sit on the notifier: fileevent on an exec pipe,
// after, vwait and update, in an interpreter of their own.
TEST(EpollNotifierTest, ScriptsPipesTimersVwaitAndUpdateRunOnIt) {
    Tcl_Interp* interp = Tcl_CreateInterp();
    ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
    const char* script = R"tcl(
        set lines {}
        set f [open {|printf "one\ntwo\n"} r]
        fconfigure $f -blocking 0
        fileevent $f readable [list apply {{f} {
            if {[gets $f line] >= 0} { lappend ::lines $line } elseif {[eof $f]} {
                close $f; set ::piped done
            }
        }} $f]
        after 3000 {set ::piped timeout}
        vwait ::piped
        set t0 [clock microseconds]
        after 20 {set ::slept 1}
        vwait ::slept
        set slept [expr {[clock microseconds] - $t0}]
        after idle {set ::idled 1}
        update
        list $::piped $lines [expr {$slept >= 19000}] [info exists ::idled] [exec echo hi]
    )tcl";
    ASSERT_EQ(Tcl_Eval(interp, script), TCL_OK) << Tcl_GetStringResult(interp);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "done {one two} 1 1 hi");
    Tcl_Eval(interp, "foreach id [after info] {after cancel $id}");
    Tcl_DeleteInterp(interp);
    pump_ready();
}

}  // namespace
