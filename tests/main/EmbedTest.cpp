/*
 * Checks that scripts built into the program as EmbeddedScript tables match their source files
 * byte for byte. Each table ends with an entry whose name is null. Each entry's data is followed
 * by a zero byte that is not counted in size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "script/EmbeddedScript.h"

extern const EmbeddedScript embed_fixture[];
extern const EmbeddedScript kiv_scripts[];

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(EmbedTest, ScriptsAreCarriedByteForByte) {
    const std::string original = read_file(KIV_FIXTURE_DIR "/odd_bytes.tcl");
    ASSERT_FALSE(original.empty());
    ASSERT_STREQ(embed_fixture[0].name, "odd_bytes");
    EXPECT_EQ(std::string(embed_fixture[0].data, embed_fixture[0].size), original);
    // The byte just past size must be zero, so the data can also be read as a C string.
    EXPECT_EQ(embed_fixture[0].data[embed_fixture[0].size], '\0');
    EXPECT_EQ(embed_fixture[1].name, nullptr);
}

TEST(EmbedTest, TheProgramCarriesItsScriptsInStartUpOrder) {
    const char* order[] = {"alert",       "edit_media",  "session_file", "edit_session", "fs_box",
                           "how2start",   "index_ctrl",  "num_display",  "sd_import",    "formats",
                           "sap_import",  "tkerror",     "sources_win",  "timeline_win", "kiv",
                           "cmdfile",     "kiv_init"};
    int n = 0;
    for (; kiv_scripts[n].name != nullptr; ++n) {
        // Stops the walk if the table lacks its null terminator, instead of reading past the end
        // of order.
        ASSERT_LT(n, 17);
        EXPECT_STREQ(kiv_scripts[n].name, order[n]);
        std::string file = read_file(std::string(KIV_SOURCE_DIR "/scripts/") + order[n] + ".tcl");
        EXPECT_EQ(std::string(kiv_scripts[n].data, kiv_scripts[n].size), file) << order[n];
    }
    EXPECT_EQ(n, 17);
}

}  // namespace
