// The bounded JSON reader: the values it gives back, and the limits and
// faults it refuses with their place.
#include <gtest/gtest.h>

#include <string>

#include "media/JsonReader.h"

namespace {

// Drives JsonReader through a helper that builds a reader with a value limit and a nesting depth,
// then calls parse. parse either fills a JsonValue tree or returns false with an error that names
// the byte where reading stopped. The first test walks objects, arrays, words and string escapes.
// The second checks that numbers keep their integer part, their sign and their nearest double. The
// third ties each refusal to its message and byte offset. The helper's defaults of 1000 values and
// depth 8 apply unless a case passes its own.
bool parse(const std::string& text, JsonValue* out, std::string* error, size_t max_values = 1000, int depth = 8) {
    JsonReader reader(text, max_values, depth);
    return reader.parse(out, error);
}

TEST(JsonReader, ReadsObjectsArraysStringsAndWords) {
    JsonValue v;
    std::string error;
    // Whitespace before and after the top-level value, including the final line feed, is accepted.
    ASSERT_TRUE(
        parse(" {\"a\": [true, false, null], \"b\": \"x\\\"y\\\\z\\/\\n\\t\\u00e9\", \"c\": {}} \n", &v, &error))
        << error;
    ASSERT_EQ(v.type, JsonValue::kObject);
    const JsonValue* a = v.field("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 3u);
    EXPECT_TRUE(a->items[0].boolean);
    EXPECT_EQ(a->items[1].type, JsonValue::kBool);
    EXPECT_FALSE(a->items[1].boolean);
    EXPECT_EQ(a->items[2].type, JsonValue::kNull);
    EXPECT_EQ(v.field("b")->text, "x\"y\\z/\n\t?");
    EXPECT_EQ(v.field("c")->type, JsonValue::kObject);
    // A field that is absent gives nullptr, not a value of type null.
    EXPECT_EQ(v.field("d"), nullptr);
}

TEST(JsonReader, KeepsNumbersExact) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parse("[18446744073709551615, -12, 4.5410, 0.0001, 1234567.891]", &v, &error)) << error;
    // The largest 64-bit unsigned value still fits the integer part; one more is refused below as
    // too large.
    EXPECT_EQ(v.items[0].int_part, UINT64_MAX);
    EXPECT_TRUE(v.items[1].negative);
    EXPECT_DOUBLE_EQ(v.items[1].number(), -12.0);
    EXPECT_EQ(v.items[2].number(), 4.541);  // the double nearest the text, exactly
    EXPECT_EQ(v.items[3].number(), 0.0001);
    EXPECT_EQ(v.items[4].number(), 1234567.891);
}

TEST(JsonReader, RefusesWhatIsNotJsonAndSaysWhere) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Offsets count from 0 and point at the byte that broke the rule: in "{\"a\" 1}" the '1' sits
    // at byte 5, in "[18446744073709551616]" the twentieth digit at byte 20 is the one that
    // overflows, and with depth 8 the tenth '[' at byte 9 is refused. An unterminated string is
    // reported at the end of the text.
    const Case cases[] = {
        {"", "unexpected end of text at byte 0"},
        {"{\"a\" 1}", "expected ':' at byte 5"},
        {"{\"a\": 1,}", "expected a field name at byte 8"},
        {"[1 2]", "expected ',' or ']' at byte 3"},
        {"[1, tru]", "unknown word at byte 4"},
        {"\"abc", "unterminated string at byte 4"},
        {"[-]", "expected a digit at byte 2"},
        {"[1.]", "expected a digit at byte 3"},
        {"[1e5]", "exponents are not used at byte 2"},
        {"[18446744073709551616]", "number too large at byte 20"},
        {"[0.12345678901234567890]", "number too long at byte 22"},
        {"[1] [2]", "text after the end at byte 4"},
        {"[[[[[[[[[[1]]]]]]]]]]", "nested too deep at byte 9"},
    };
    for (const Case& c : cases) {
        JsonValue v;
        std::string error;
        EXPECT_FALSE(parse(c.text, &v, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    JsonValue v;
    std::string error;
    EXPECT_FALSE(parse("[1, 2, 3, 4]", &v, &error, 4));  // the array and four numbers are five values
    EXPECT_EQ(error, "too many values at byte 10");      // at the fifth value
    EXPECT_TRUE(parse("[1, 2, 3, 4]", &v, &error, 5)) << error;
}

}  // namespace
