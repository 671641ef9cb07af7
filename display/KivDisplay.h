#pragma once
// The session clock and the time display of the main window.
//
// While the session plays or records, the position is extrapolated from the
// wall clock: position = base + elapsed x speed. Nothing has to drive the
// clock packet by packet; a refresh timer redraws the seven-segment display
// and the position slider at most once per displayed second.

#include <cstdint>

#include <tcl.h>

class KivDisplay {
public:
    using Clock = uint32_t (*)();

    // Creates the singleton (a second call says so and creates a new one).
    static KivDisplay* init();
    // The singleton; ends the process when it does not exist.
    static KivDisplay* instance();
    static bool exists() { return instance_ != nullptr; }
    // Destroys the singleton (tests and the end of the process).
    static void destroy();

    // Wall clock in ms: (seconds mod 2^22) x 1000 + microseconds / 1000.
    static uint32_t real_time();
    // Replaces the wall clock (tests drive the clock by hand); null restores it.
    static void set_clock(Clock clock);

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

    static KivDisplay* instance_;
    static Clock clock_;

    Tcl_TimerToken timer_ = nullptr;
    uint32_t elapsed_ = 0;
    uint32_t offset_ = 0;
    uint32_t base_ = 0;
    uint32_t start_stamp_ = 0;
    uint32_t total_ = 0;
    int unbounded_ = 0;
    int running_ = 0;
    int direction_ = 1;
    float speed_ = 1.0f;
};
