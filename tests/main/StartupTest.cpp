/*
 * Tests the start-up helpers. walk_command_line splits argv into the program's own options and a
 * quoted list of script arguments. usage_text gives the fixed help text, and builtin_bitmaps
 * returns a null-terminated table of icons.
 */
#include "main/Startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "main/Bitmaps.h"
#include "tests/support/EventLoop.h"

namespace {

struct WalkCase {
    std::vector<const char*> args;
    bool help;
    const char* display;  // null: none
    int argc;
    const char* argv;
};

TEST(StartupTest, CommandLineWalkSplitsProgramAndScriptArguments) {
    // -display or -dfoo takes the next word as the display, and both words leave the script list.
    // A trailing -d with no value is dropped. Any word starting with -h asks for help. -s and its
    // value pass through, and argc counts the program name.
    const WalkCase cases[] = {
        {{"kiv"}, false, nullptr, 1, "\"kiv\" "},
        {{"kiv", "-display", "host:0", "file"}, false, "host:0", 2, "\"kiv\" \"file\" "},
        {{"kiv", "-dfoo", "host:0"}, false, "host:0", 1, "\"kiv\" "},
        {{"kiv", "file", "-d"}, false, nullptr, 2, "\"kiv\" \"file\" "},
        {{"kiv", "-hello"}, true, nullptr, 0, ""},
        {{"kiv", "-s", "a b"}, false, nullptr, 3, "\"kiv\" \"-s\" \"a b\" "},
        {{"kiv", "-c", "x", "-h"}, true, nullptr, 0, ""},
    };
    for (const WalkCase& c : cases) {
        ProgramArgs a = walk_command_line(static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(a.help, c.help) << c.args.size();
        if (c.help) continue;
        EXPECT_EQ(a.has_display, c.display != nullptr);
        if (c.display) {
            EXPECT_EQ(a.display, c.display);
        }
        EXPECT_EQ(a.script_argc, c.argc);
        EXPECT_EQ(a.script_argv, c.argv);
    }
}

TEST(StartupTest, HostileArgumentsReachTheScriptsAsExactlyTheGivenElements) {
    // Quotes, brackets, a dollar sign, a backslash and an open brace must survive the quoting, so
    // Tcl parses the list back into the same six words.
    const char* args[] = {"kiv", "a\"b", "[exec boom]", "$HOME", "back\\slash", "{brace"};
    ProgramArgs a = walk_command_line(6, args);
    ASSERT_EQ(a.script_argc, 6);
    Tcl_Interp* interp = testing_support::interp();
    // The string is parsed as a list object, the way a script would read it, and is held by a
    // reference until the end.
    Tcl_Obj* list = Tcl_NewStringObj(a.script_argv.c_str(), -1);
    Tcl_IncrRefCount(list);
    int n = 0;
    Tcl_Obj** elems = nullptr;
    ASSERT_EQ(Tcl_ListObjGetElements(interp, list, &n, &elems), TCL_OK) << a.script_argv;
    ASSERT_EQ(n, 6);
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(Tcl_GetString(elems[i]), args[i]);
    Tcl_DecrRefCount(list);
}

TEST(StartupTest, UsageTextNamesTheProgramOptions) {
    EXPECT_EQ(usage_text(),
              "MBone Kiv v1.4z02 usage:\n\n"
              "\tkiv\t[-d[isplay] display] [-f init_file] [-h[elp]]\n"
              "\t\t[-l[oop]] [[-s] session_file[.kiv]]\n\n");
}

TEST(StartupTest, BuiltinBitmapsAreTwentySixDrawnIcons) {
    const char* names[] = {"bmp_led",          "bmp_play",         "bmp_rec",          "bmp_stop",
                           "bmp_goto_end",     "bmp_goto_start",   "bmp_ff",           "bmp_rew",
                           "bmp_next_speaker", "bmp_next_index_1", "bmp_next_index_2", "bmp_next_index_3",
                           "bmp_next_index_4", "bmp_next_index_5", "bmp_next_ts",      "bmp_next_time",
                           "bmp_next_blank",   "bmp_prev_speaker", "bmp_prev_index_1", "bmp_prev_index_2",
                           "bmp_prev_index_3", "bmp_prev_index_4", "bmp_prev_index_5", "bmp_prev_ts",
                           "bmp_prev_time",    "bmp_prev_blank"};
    const BuiltinBitmap* t = builtin_bitmaps();
    int n = 0;
    for (; t[n].name != nullptr; ++n) {
        ASSERT_LT(n, 26);
        EXPECT_STREQ(t[n].name, names[n]);
        // The LED entry is 8 by 8 and the rest are 32 by 32, so each of the rest holds 32*32/8 =
        // 128 bytes.
        int w = n == 0 ? 8 : 32;
        EXPECT_EQ(t[n].width, w);
        EXPECT_EQ(t[n].height, w);
        int bytes = w * w / 8, set = 0;
        for (int i = 0; i < bytes; ++i) set += __builtin_popcount(t[n].bits[i]);
        EXPECT_GT(set, 20) << t[n].name;  // a real icon, not an empty square
        // Comparing 128 bytes fits the 32 by 32 icons, and starting at 1 leaves out the smaller
        // LED.
        for (int m = 1; m < n; ++m)
            EXPECT_NE(std::memcmp(t[m].bits, t[n].bits, 128), 0) << t[m].name << " equals " << t[n].name;
    }
    EXPECT_EQ(n, 26);
    // The LED is a filled 6 x 6 square centred in its 8 x 8 cell.
    const unsigned char led[8] = {0, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0};
    EXPECT_EQ(std::memcmp(t[0].bits, led, 8), 0);
}

}  // namespace
