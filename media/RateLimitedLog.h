#pragma once
// A diagnostic line that is written at most once per interval.
//
// A flood of bad datagrams must not become a flood of lines on standard
// error (nor cost a formatted line per packet): the first event is written at
// once, later ones only when the interval has passed since the last line
// written, which then also says how many were left unwritten meanwhile.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class RateLimitedLog {
public:
    explicit RateLimitedLog(int interval_ms = 1000) : interval_(std::chrono::milliseconds(interval_ms)) {}

    // Counts one event; writes make_line() to `out` unless the interval since
    // the last written line has not yet passed. Returns whether it wrote.
    template <class MakeLine>
    bool report(FILE* out, MakeLine make_line) {
        ++events_;
        auto now = std::chrono::steady_clock::now();
        if (written_ > 0 && now - last_ < interval_) {
            ++unwritten_;
            return false;
        }
        std::string line = make_line();
        if (unwritten_ > 0) line += " (" + std::to_string(unwritten_) + " more since the last report)";
        std::fprintf(out, "%s\n", line.c_str());
        last_ = now;
        unwritten_ = 0;
        ++written_;
        return true;
    }

    uint64_t events() const { return events_; }
    uint64_t lines_written() const { return written_; }

private:
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point last_{};
    uint64_t events_ = 0;
    uint64_t written_ = 0;
    uint64_t unwritten_ = 0;
};
