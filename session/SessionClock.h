#pragma once
// The session clock as the session controller drives it: the position in ms
// from the start of the recording, standing or running at a speed, and the
// total length it shows. The session knows only this interface; the face
// keeps the clock (the window's time display, which the tool uses too).

#include <cstdint>

class SessionClock {
public:
    virtual ~SessionClock() = default;
    // Sets the position (and shows it); set_time only when it moved.
    virtual int set(uint32_t ms, float speed) = 0;
    virtual int set_time(uint32_t ms, float speed) = 0;
    // Runs from ms at speed (unbounded: beyond the total length).
    virtual void start(uint32_t ms, float speed, int unbounded) = 0;
    virtual void stop() = 0;
    virtual void update_total_length(uint32_t ms) = 0;
    // The position in ms (fractions while running).
    virtual double get_time() const = 0;
};
