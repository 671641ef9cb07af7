// `kivtool info` on the demo session: what the files hold, as text and JSON.
#include "tool/Info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KivToolInfo, TheDemoSessionAsText) {
    kivtool::SessionInfo info;
    std::string error;
    // The second argument is the gap threshold in milliseconds (500 in the blank test below is 0.5
    // s); here it is 5 s, so the blank list stays empty, as the JSON test's "blanks":[] also
    // expects.
    ASSERT_TRUE(kivtool::read_info(KIV_DEMO_DIR "/demo.kiv", 5000, &info, &error)) << error;
    EXPECT_EQ(info.name, "MBone Kiv demo");
    ASSERT_EQ(info.media.size(), 2u);
    const auto& audio = info.media[0];
    EXPECT_TRUE(audio.present);
    EXPECT_EQ(audio.name, "audio");
    // 9980 ms shows in the text as 00:00:09.980: hours, minutes, seconds and three-digit
    // milliseconds.
    EXPECT_EQ(audio.length_ms, 9980u);
    EXPECT_GT(audio.packets, 0u);
    EXPECT_GT(audio.bytes, 0u);
    EXPECT_EQ(audio.sources.size(), 1u);
    EXPECT_EQ(audio.marks.size(), 3u);
    const std::string text = kivtool::info_text(info);
    EXPECT_NE(text.find("medium 1 (audio): length 00:00:09.980"), std::string::npos) << text;
    EXPECT_NE(text.find("mark 00:00:02.000 user 1"), std::string::npos) << text;
    EXPECT_NE(text.find("mark 00:00:06.000 user 2"), std::string::npos) << text;
}

TEST(KivToolInfo, JsonNamesEveryField) {
    kivtool::SessionInfo info;
    std::string error;
    // An index file read on its own gives a session with just that one medium.
    ASSERT_TRUE(kivtool::read_info(KIV_DEMO_DIR "/demo_rtp_1.idx", 5000, &info, &error)) << error;
    ASSERT_EQ(info.media.size(), 1u);
    const std::string json = kivtool::info_json(info);
    // Each key is matched as a substring, so the first mark must be exactly ts 2000 with flags 8.
    for (const char* key : {"\"length_ms\":9980", "\"packets\":", "\"data_packets\":", "\"bytes\":", "\"sources\":[",
                            "\"marks\":[{\"ts_ms\":2000,\"flags\":8}", "\"blanks\":[]"})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
    EXPECT_EQ(json.back(), '\n');
}

TEST(KivToolInfo, ShortGapsCountAsBlanksWhenAskedFor) {
    kivtool::SessionInfo info;
    std::string error;
    // The demo's tone has a silent gap; at a threshold of 0.5 s it shows.
    ASSERT_TRUE(kivtool::read_info(KIV_DEMO_DIR "/demo.kiv", 500, &info, &error)) << error;
    EXPECT_FALSE(info.media[0].blanks.empty());
    // Every blank found spans at least the threshold: end minus start is at least 500 ms.
    for (const auto& b : info.media[0].blanks) EXPECT_GE(b.end - b.start, 500u);
}

TEST(KivToolInfo, UnreadableFilesAreRefusedWithAReason) {
    kivtool::SessionInfo info;
    std::string error;
    EXPECT_FALSE(kivtool::read_info("/nonexistent/x.kiv", 5000, &info, &error));
    EXPECT_NE(error.find("/nonexistent/x.kiv"), std::string::npos) << error;
    // Cleared so that the second check sees only the message of the .idx failure.
    error.clear();
    EXPECT_FALSE(kivtool::read_info("/nonexistent/x.idx", 5000, &info, &error));
    EXPECT_NE(error.find("x.idx"), std::string::npos) << error;
}

}  // namespace
