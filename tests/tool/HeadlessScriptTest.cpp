// The tool's scripts define every procedure the engine evaluates (the
// window's start-up procedure aside), so that no call of the engine fails
// without a window.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "script/ScriptApi.h"

namespace {

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(KivToolScripts, DefineEveryProcedureOfTheContract) {
    const std::string text = slurp(KIV_SOURCE_DIR "/tool/headless.tcl");
    ASSERT_FALSE(text.empty());
    for (const char* name : script_api::kProcedures) {
        if (std::string(name) == script_api::kParseCmdLine) continue;
        EXPECT_NE(text.find(std::string("\nproc ") + name + " "), std::string::npos) << name;
    }
}

}  // namespace
