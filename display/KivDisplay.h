#pragma once
// The session clock and the time display of the main window.
//
// While the session plays or records, the position is extrapolated from the
// monotonic clock: position = base + elapsed x speed. Nothing has to drive the
// clock packet by packet; a refresh timer redraws the seven-segment display
// and the position slider at most once per displayed second.

#include <cstddef>
#include <cstdint>

#include <tcl.h>

class KivDisplay {
public:
    // The clocks the session time is taken from: milliseconds that only
    // ever move forward. The program reads the system's monotonic clock;
    // tests inject their own, in 64 bits, or in 32 bits (readings that wrap
    // at 2^32 are widened, so their wrap does not show either).
    // They are the event loop's clock (loop::Clock), injected through it.
    using Clock = uint32_t (*)();
    using Clock64 = uint64_t (*)();

    // Creates the singleton (a second call says so and creates a new one).
    static KivDisplay* init();
    // The singleton; ends the process when it does not exist.
    static KivDisplay* instance();
    static bool exists() { return instance_ != nullptr; }
    // Destroys the singleton (tests and the end of the process).
    static void destroy();

    // The clock in ms: the monotonic clock of the system (or the injected
    // one), never reset and never wrapped. Only differences of readings are
    // used; the session time built from them stays 32-bit ms from the
    // start of the recording, as the files store it.
    static uint64_t real_time();
    // Replaces the clock (tests drive the clock by hand); null restores it.
    static void set_clock(Clock clock);
    static void set_clock(Clock64 clock);
    static void set_clock(std::nullptr_t);

    void init_time();
    void start(uint32_t ms, float speed, int unbounded);
    void stop();
    uint32_t update(float speed);
    int set_time(uint32_t ms, float speed);
    int set(uint32_t ms, float speed);
    int set_tcl(uint32_t offset);
    void update_total_length(uint32_t ms);

    // Current session time in ms: base + elapsed x speed while running,
    // base + offset while stopped.
    double get_time() const;
    // Current session time rounded to whole ms.
    uint32_t get_ms() const;

    bool is_running() const { return running_ != 0; }
    float speed() const { return speed_; }
    uint32_t total_seconds() const { return total_; }
    uint32_t base() const { return base_; }

    // Slider tick interval for a session of `total` seconds.
    static uint32_t tick_interval(uint32_t total);
    // Forgets the last displayed second, so the next set_tcl redraws.
    static void reset_last_second();

private:
    KivDisplay() = default;
    ~KivDisplay();
    static void UpdateKivDisplay(ClientData data);

    // Milliseconds elapsed since the clock was last stamped (0 when never).
    uint64_t since_stamp() const;

    static KivDisplay* instance_;

    Tcl_TimerToken timer_ = nullptr;
    uint32_t elapsed_ = 0;
    uint32_t offset_ = 0;
    uint32_t base_ = 0;
    uint64_t start_stamp_ = 0;
    bool stamped_ = false;  // start_stamp_ holds a reading
    uint32_t total_ = 0;
    int unbounded_ = 0;
    int running_ = 0;
    int direction_ = 1;
    float speed_ = 1.0f;
};
