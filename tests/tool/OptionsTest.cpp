// The command line of kivtool: durations, times, and the refusal of what is
// not one.
#include "tool/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivtool::Options;

// Takes the words by value so each string lives through the call and data() yields the writable
// char* a real argv holds, with the program name in front as argv[0].
bool parse(std::vector<std::string> words, Options* o, std::string* error) {
    std::vector<char*> argv{const_cast<char*>("kivtool")};
    for (auto& w : words) argv.push_back(w.data());
    return kivtool::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

// Each entry pairs text with its expected milliseconds, where -1 marks a rejection: a bare number
// is seconds ("1.5" gives 1500), "1:30" is minutes and seconds (90000), and a unit suffix cannot
// be mixed with colon form ("1:30m").
TEST(KivToolOptions, DurationsInTheirForms) {
    struct Case {
        const char* text;
        int64_t ms;
    } cases[] = {
        {"90", 90000},       {"1.5", 1500},      {"1:30", 90000},  {"1:00:00", 3600000}, {"90s", 90000},
        {"20m", 1200000},    {"2h", 7200000},    {"0", 0},         {"", -1},             {"abc", -1},
        {"1:2:3:4", -1},     {"-5", -1},         {"1:xx", -1},     {"5q", -1},           {"1:30m", -1},
        {"1e9", -1},
    };
    // Streaming the text names the failing entry in the test output.
    for (const auto& c : cases) EXPECT_EQ(kivtool::parse_duration_ms(c.text), c.ms) << c.text;
}

TEST(KivToolOptions, UntilIsTheNextSuchTimeOrAGivenDate) {
    std::tm tm{};
    tm.tm_year = 126;  // 2026-06-01 12:00:00 local
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    // A negative tm_isdst lets mktime work out daylight saving itself, so now is local noon on
    // that day.
    tm.tm_isdst = -1;
    const std::time_t now = std::mktime(&tm);
    EXPECT_EQ(kivtool::parse_until("13:30", now), now + 5400);
    EXPECT_EQ(kivtool::parse_until("12:00:10", now), now + 10);
    // A time of day already past means tomorrow.
    EXPECT_EQ(kivtool::parse_until("11:00", now), now + 23 * 3600);
    EXPECT_EQ(kivtool::parse_until("2026-06-02 12:00:00", now), now + 86400);
    // Zero is the result for anything that is not a valid time or date, including an hour of 25 or
    // a minute of 60.
    for (const char* bad : {"", "25:00", "12:60", "noon", "2026-13-01 10:00", "12:00x"})
        EXPECT_EQ(kivtool::parse_until(bad, now), 0) << bad;
}

TEST(KivToolOptions, CommandsAndOptions) {
    Options o;
    std::string error;
    // The --from and --to values use duration syntax ("1:00" gives 60000 ms), --skip-blanks counts
    // seconds (3 gives 3000), and --speed is kept as its text.
    ASSERT_TRUE(parse({"play", "s.kiv", "--from", "1:00", "--to", "2:00", "--speed", "0.5", "--loop",
                       "--skip-blanks", "3"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.command, "play");
    EXPECT_EQ(o.file, "s.kiv");
    EXPECT_EQ(o.from_ms, 60000u);
    EXPECT_EQ(o.to_ms, 120000u);
    EXPECT_EQ(o.speed, "0.5");
    EXPECT_TRUE(o.loop);
    EXPECT_EQ(o.skip_blanks_ms, 3000u);

    // Resetting stops fields set by the previous parse from satisfying later checks.
    o = Options{};
    ASSERT_TRUE(parse({"record", "--for", "20m", "s.kiv"}, &o, &error)) << error;
    EXPECT_EQ(o.for_ms, 1200000u);
    o = Options{};
    ASSERT_TRUE(parse({"info", "--json", "a.idx"}, &o, &error)) << error;
    EXPECT_TRUE(o.json);
    o = Options{};
    // --help and --version succeed on their own, with no command or file.
    ASSERT_TRUE(parse({"--help"}, &o, &error));
    EXPECT_TRUE(o.help);
    o = Options{};
    ASSERT_TRUE(parse({"--version"}, &o, &error));
    EXPECT_TRUE(o.version);
}

TEST(KivToolOptions, WrongCommandLinesNameTheirFault) {
    struct Case {
        std::vector<std::string> words;
        const char* says;
    } cases[] = {
        {{}, "no command"},
        {{"dance", "x"}, "unknown command"},
        {{"play"}, "exactly one file"},
        {{"play", "a.kiv", "b.kiv"}, "exactly one file"},
        {{"play", "a.kiv", "--speed", "3"}, "--speed"},
        {{"play", "a.kiv", "--speed"}, "needs a value"},
        {{"record", "a.kiv", "--for", "soon"}, "--for"},
        {{"record", "a.kiv", "--until", "noon"}, "--until"},
        {{"play", "a.kiv", "--from", "20", "--to", "10"}, "--to"},
        {{"play", "a.kiv", "--frobnicate"}, "unknown option"},
        {{"play", "a.kiv", "--skip-blanks", "0"}, "--skip-blanks"},
    };
    // Every line must be refused, and its error must contain the given phrase as a substring, so
    // the wording around it may change.
    for (auto& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(parse(c.words, &o, &error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
