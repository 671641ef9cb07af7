#pragma once
// A bounded reader of JSON text, for the small files this program writes
// itself (the quality ledger's sidecar). It reads the whole grammar except
// exponents, which those files never use, and \u escapes are kept as '?'
// (no name or word of those files needs more). Every limit is explicit:
// nesting depth, number of values, 64 bits per number part (19 digits
// after the point); a text beyond them or not JSON is refused with what is
// wrong and at which byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One value as read. Numbers keep their decimal parts as integers, so that
// whole numbers up to 2^64 - 1 come back exactly.
struct JsonValue {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    bool boolean = false;
    bool negative = false;
    uint64_t int_part = 0;  // number: digits before the point
    uint64_t frac = 0;      // digits after the point, as an integer
    int frac_digits = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> fields;

    const JsonValue* field(const char* name) const {
        for (const auto& f : fields)
            if (f.first == name) return &f.second;
        return nullptr;
    }
    // The value nearest to the decimal text.
    double number() const;
};

class JsonReader {
public:
    JsonReader(const std::string& text, size_t max_values, int max_depth)
        : s_(text), max_values_(max_values), max_depth_(max_depth) {}

    // The whole text as one value; false and "<what> at byte <n>" in
    // *error when it is not.
    bool parse(JsonValue* out, std::string* error);

private:
    bool fail(const char* what);
    void skip_space();
    bool literal(const char* word);
    bool value(JsonValue* out, int depth);
    bool object(JsonValue* out, int depth);
    bool array(JsonValue* out, int depth);
    bool string(std::string* out);
    // Up to max_count decimal digits into *out (refusing what exceeds 64 bits).
    bool digits(uint64_t* out, int* count, int max_count);
    bool number(JsonValue* out);

    const std::string& s_;
    size_t max_values_;
    int max_depth_;
    size_t pos_ = 0;
    size_t values_ = 0;
    std::string error_;
};
