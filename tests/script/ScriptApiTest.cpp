// The engine's contract with the scripts is the one list in ScriptApi.h:
// the engine's sources name no script procedure, window or global of the
// contract as a string of their own, and every procedure and window listed
// is used by some call.
#include "script/ScriptApi.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The C++ sources of the folders that call into the scripts.
std::vector<std::string> engine_sources() {
    std::vector<std::string> files;
    for (const char* folder : {"loop", "storage", "net", "media", "session", "script", "display", "main", "tool"}) {
        const std::string dir = std::string(KIV_SOURCE_DIR) + "/" + folder;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "ScriptApi.h") continue;
            if (std::regex_match(name, std::regex(".*\\.(cpp|h)"))) files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return files;
}

TEST(ScriptApiTest, NoSourceSpellsOutANameOfTheContract) {
    const std::vector<std::string> files = engine_sources();
    ASSERT_GT(files.size(), 20u);
    std::vector<std::string> names;
    for (const char* n : script_api::kProcedures) names.push_back(n);
    for (const char* n : script_api::kWindows) names.push_back(n);
    for (const char* n : script_api::kGlobals) names.push_back(n);
    for (const std::string& file : files) {
        const std::string text = slurp(file);
        for (const std::string& n : names) {
            // The window's start-up names its script files, num_display.tcl among them.
            if (n == script_api::kNumDisplay && file.size() >= 16 && file.compare(file.size() - 16, 16, "main/Startup.cpp") == 0)
                continue;
            // The name as a string literal of its own, or as the first word
            // of script text.
            EXPECT_EQ(text.find("\"" + n + "\""), std::string::npos) << file << " spells out " << n;
            EXPECT_EQ(text.find("\"" + n + " "), std::string::npos) << file << " spells out " << n;
        }
    }
}

TEST(ScriptApiTest, EveryProcedureAndWindowListedIsUsed) {
    const std::string header = slurp(KIV_SOURCE_DIR "/script/ScriptApi.h");
    std::string all;
    for (const std::string& file : engine_sources()) all += slurp(file);
    std::regex list_re("k(Procedures|Windows)\\[\\] = \\{([^}]*)\\}");
    int lists = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), list_re), end; it != end; ++it) {
        ++lists;
        const std::string body = (*it)[2];
        std::regex id_re("k\\w+");
        int ids = 0;
        for (std::sregex_iterator i(body.begin(), body.end(), id_re); i != end; ++i) {
            ++ids;
            EXPECT_NE(all.find("script_api::" + i->str()), std::string::npos) << i->str() << " is used by no call";
        }
        EXPECT_GT(ids, 3);
    }
    EXPECT_EQ(lists, 2);
}

}  // namespace
