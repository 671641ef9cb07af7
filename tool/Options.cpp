/*
 * Parses the kivtool command line into Options and builds the help text. parse_options walks the
 * arguments once. It converts durations and positions with parse_duration_ms and clock times with
 * parse_until. Only after every argument is read does it check the command, the single file
 * argument and the rules that involve more than one option. usage_text splices in the conversion
 * commands' table entries, so the help lists them beside the built-in commands.
 */
#include "tool/Options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/ToolCommands.h"

namespace kivtool {

namespace {

// The conversions and the SAP listing, as their table names them.
std::string conversions_text() {
    std::string text;
    // Each table entry becomes two help lines: its name and usage, then its description indented
    // beneath.
    for (const tool_commands::Entry& e : tool_commands::table())
        text += std::string("  ") + e.name + " " + e.usage + "\n      " + e.what + "\n";
    return text;
}

}  // namespace

std::string usage_text() {
    // The conversions' lines fall between the run command and --help, so adding a table entry
    // changes the help without touching this text.
    return "Usage: kivtool COMMAND [OPTIONS] FILE\n"
           "Records and plays MBone Kiv sessions without a display.\n"
           "\n"
           "Commands:\n"
           "  record SESSION.kiv   join every medium and record (appends to existing recordings)\n"
           "      --for DURATION   stop after DURATION (90, 1:30, 90s, 20m, 2h)\n"
           "      --until TIME     stop at TIME (HH:MM[:SS], or \"YYYY-MM-DD HH:MM[:SS]\")\n"
           "  play SESSION.kiv     send the recordings to their groups as recorded\n"
           "      --from TIME      start at this position (seconds or h:m:s)\n"
           "      --to TIME        stop at this position\n"
           "      --speed 2|1|0.5  playback speed\n"
           "      --loop           start again at the end\n"
           "      --skip-blanks SECS  skip silences of at least SECS seconds\n"
           "  info SESSION.kiv|FILE.idx  media, length, packets, bytes, sources, index marks, blanks\n"
           "      --json           one JSON object for scripts (with each medium's quality ledger)\n"
           "      --png FILE       write the session's timeline as a PNG picture\n"
           "      --skip-blanks SECS  the shortest silence listed as a blank (default 5)\n"
           "  run COMMANDFILE      run a command file of the window program (load, rec, play,\n"
           "                       stop, goto, wait, at, quit, ...)\n"
           + conversions_text() +
           "\n"
           "  --help               show this text\n"
           "  --version            show the version\n"
           "\n"
           "A recording stops at --for, --until, the session's record time-out, or on\n"
           "SIGINT, SIGTERM or SIGHUP; the files are then closed and synced (status 0).\n"
           "Exit status: 0 done, 1 failure, 2 wrong command line.\n";
}

int64_t parse_duration_ms(const std::string& text) {
    // Empty text and anything over 32 characters are refused before any parsing.
    if (text.empty() || text.size() > 32) return -1;
    char unit = text.back();
    double factor = 1000.0;
    std::string number = text;
    // A trailing s, m or h sets the factor and is dropped; without one, the number means seconds.
    // "20m" gives 20 × 60000 = 1200000.
    if (unit == 's' || unit == 'm' || unit == 'h') {
        factor = unit == 's' ? 1000.0 : unit == 'm' ? 60000.0 : 3600000.0;
        number.pop_back();
    }
    if (number.find(':') != std::string::npos) {
        // The colon form takes no unit at all. The 's' test is needed because 's' leaves factor at
        // 1000, the same as no unit.
        if (factor != 1000.0 || unit == 's') return -1;
        int64_t total = 0;
        int fields = 0;
        size_t pos = 0;
        while (pos <= number.size()) {
            size_t colon = number.find(':', pos);
            std::string field = number.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            // Every field must be one to nine digits, so "1::30", "1:3a" and a trailing colon are
            // all refused.
            if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != std::string::npos)
                return -1;
            // Fields fold in base 60 from the left: "1:30" gives 90 and "1:30:00" gives 5400, both
            // then multiplied by 1000.
            total = total * 60 + std::atoll(field.c_str());
            ++fields;
            if (colon == std::string::npos) break;
            pos = colon + 1;
        }
        // More than three fields are refused only after the loop has read them all.
        if (fields > 3) return -1;
        return total * 1000;
    }
    // Only digits and dots pass this filter, so no sign, exponent or space gets through. "1.2.3"
    // does pass, but strtod stops at the second dot and the end check below refuses it.
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return -1;
    char* end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    // The 1e13 ms bound keeps the rounded result well inside int64_t; "1.5" gives 1500.
    if (end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0 || v * factor > 1e13) return -1;
    return static_cast<int64_t>(std::llround(v * factor));
}

std::time_t parse_until(const std::string& text, std::time_t now) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    std::tm tm{};
    // Today's local date supplies the day for the time-of-day forms.
    if (localtime_r(&now, &tm) == nullptr) return 0;
    bool dated = false;
    // The trailing %c matches only when extra text follows, which raises the count and fails the
    // form, so "10:30:00x" is refused. s is reset to 0 before each shorter form because a failed
    // longer attempt may already have stored into it.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6 ||
        (s = 0, std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) == 5)) {
        dated = true;
    } else if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &mi, &s, &tail) == 3 ||
               (s = 0, std::sscanf(text.c_str(), "%2d:%2d%c", &h, &mi, &tail) == 2)) {
        y = tm.tm_year + 1900;
        mo = tm.tm_mon + 1;
        d = tm.tm_mday;
    } else {
        return 0;
    }
    // Fields are range-checked here because mktime would otherwise quietly normalize, for example,
    // minute 75 into the next hour.
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || mo < 1 || mo > 12 || d < 1 || d > 31) return 0;
    std::tm want{};
    want.tm_year = y - 1900;
    want.tm_mon = mo - 1;
    want.tm_mday = d;
    want.tm_hour = h;
    want.tm_min = mi;
    want.tm_sec = s;
    // tm_isdst -1 lets mktime decide whether summer time applies on that day.
    want.tm_isdst = -1;
    std::time_t t = std::mktime(&want);
    // A time mktime cannot represent yields 0, the same result as malformed text.
    if (t == static_cast<std::time_t>(-1)) return 0;
    if (!dated && t <= now) {
        // A time of day already past today means tomorrow.
        want = std::tm{};
        want.tm_year = y - 1900;
        want.tm_mon = mo - 1;
        // mktime normalizes day + 1 past the month's end, so a time already past on a month's last
        // day lands on the first of the next month. A dated time in the past is returned as it is.
        want.tm_mday = d + 1;
        want.tm_hour = h;
        want.tm_min = mi;
        want.tm_sec = s;
        want.tm_isdst = -1;
        t = std::mktime(&want);
    }
    return t;
}

bool parse_options(int argc, char** argv, Options* o, std::string* error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> positional;
    // value() consumes the next argument by advancing the caller's index, so an option's value is
    // never taken as a positional.
    auto value = [&](size_t& i, const std::string& name, std::string* out) {
        if (i + 1 >= args.size()) {
            *error = name + " needs a value";
            return false;
        }
        *out = args[++i];
        return true;
    };
    // A repeated option keeps its last value, since each occurrence simply overwrites the field.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        if (a == "--help" || a == "-h") {
            // --help and --version return at once, so nothing after them is checked, not even an
            // unknown option.
            o->help = true;
            return true;
        } else if (a == "--version") {
            o->version = true;
            return true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--png") {
            if (!value(i, a, &o->png)) return false;
        } else if (a == "--loop") {
            o->loop = true;
        } else if (a == "--for") {
            if (!value(i, a, &v)) return false;
            int64_t ms = parse_duration_ms(v);
            // --for must be positive, because 0 in Options means no limit.
            if (ms <= 0) {
                *error = "--for: \"" + v + "\" is not a duration";
                return false;
            }
            o->for_ms = static_cast<uint64_t>(ms);
        } else if (a == "--until") {
            if (!value(i, a, &v)) return false;
            // parse_until returns 0 on failure, which is also the "no limit" value, so zero is
            // treated as an error here.
            o->until = parse_until(v, std::time(nullptr));
            if (o->until == 0) {
                *error = "--until: \"" + v + "\" is not a time (HH:MM[:SS] or \"YYYY-MM-DD HH:MM[:SS]\")";
                return false;
            }
        } else if (a == "--from" || a == "--to") {
            if (!value(i, a, &v)) return false;
            int64_t ms = parse_duration_ms(v);
            // Positions must fit the 32-bit fields; --from 0 is allowed.
            if (ms < 0 || ms > 0xFFFFFFFFll) {
                *error = a + ": \"" + v + "\" is not a position";
                return false;
            }
            (a == "--from" ? o->from_ms : o->to_ms) = static_cast<uint32_t>(ms);
        } else if (a == "--speed") {
            if (!value(i, a, &v)) return false;
            // Speed is compared as text, so "2.0" or "0.50" are refused.
            if (v != "2" && v != "1" && v != "0.5") {
                *error = "--speed: \"" + v + "\" is not 2, 1 or 0.5";
                return false;
            }
            o->speed = v;
        } else if (a == "--skip-blanks") {
            if (!value(i, a, &v)) return false;
            // The value is parsed as a duration, so "5" means 5000 ms and "1m" means 60000 ms;
            // zero is refused.
            int64_t ms = parse_duration_ms(v);
            if (ms <= 0 || ms > 0xFFFFFFFFll) {
                *error = "--skip-blanks: \"" + v + "\" is not a number of seconds";
                return false;
            }
            o->skip_blanks_ms = static_cast<uint32_t>(ms);
        } else if (a.size() > 1 && a[0] == '-') {
            *error = "unknown option " + a;
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) {
        *error = "no command given (record, play, info or run)";
        return false;
    }
    o->command = positional[0];
    if (o->command != "record" && o->command != "play" && o->command != "info" && o->command != "run") {
        *error = "unknown command \"" + o->command + "\"";
        return false;
    }
    // The command takes exactly one file; extra words are an error rather than being ignored.
    if (positional.size() != 2) {
        *error = o->command + " needs exactly one file";
        return false;
    }
    o->file = positional[1];
    // Checks that involve more than one option run after the loop, so the order of options on the
    // line does not matter.
    if (!o->png.empty() && o->command != "info") {
        *error = "--png belongs to info";
        return false;
    }
    // --to 0 means the end, so the order check applies only when a non-zero --to is given.
    if (o->to_ms > 0 && o->to_ms <= o->from_ms) {
        *error = "--to must lie after --from";
        return false;
    }
    return true;
}

}  // namespace kivtool
