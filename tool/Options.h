#pragma once
// The command line of kivtool.

#include <cstdint>
#include <ctime>
#include <string>

namespace kivtool {

// Gap that `info` counts as a blank unless --skip-blanks says otherwise.
constexpr uint32_t kDefaultBlankMs = 5000;

struct Options {
    std::string command;  // record, play, info, run
    std::string file;     // session file, index file or command file
    uint64_t for_ms = 0;  // record: how long (0: no limit)
    std::time_t until = 0;  // record: until when (0: no limit)
    uint32_t from_ms = 0;   // play: start position
    uint32_t to_ms = 0;     // play: end position (0: the end)
    std::string speed = "1";
    bool loop = false;
    uint32_t skip_blanks_ms = 0;
    bool json = false;
    std::string png;  // info: the timeline picture to write
    bool help = false;
    bool version = false;
};

// Reads argv; false with *error for a wrong command line.
bool parse_options(int argc, char** argv, Options* out, std::string* error);
std::string usage_text();

// A duration or position: seconds ("90", "1.5"), [[h:]m:]s ("1:30:00"), or
// a number with the unit s, m or h ("90s", "20m", "2h"). -1 when not one.
int64_t parse_duration_ms(const std::string& text);
// A time of day "HH:MM[:SS]" (the next such local time after `now`), or a
// local date and time "YYYY-MM-DD HH:MM[:SS]"; 0 when not one.
std::time_t parse_until(const std::string& text, std::time_t now);

}  // namespace kivtool
