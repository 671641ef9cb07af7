/*
 * Recursive descent over the text held by reference, with one cursor pos_ shared by every reader:
 * value() looks at the next character and hands over to object(), array(), string(), number() or
 * literal(). Each of these advances pos_ past what it consumed and returns false on the first
 * problem. fail() keeps only the first message, so the deepest failure, set before its callers
 * unwind, is the one parse() reports, together with the byte where pos_ stopped. Numbers are
 * stored as integer parts and become a double only when JsonValue::number() is called.
 */
#include "media/JsonReader.h"

#include <cctype>
#include <cmath>
#include <cstring>

// One division of two exact integers when they fit in a double's mantissa
// (all that the sidecar writes), which gives the double nearest the text.
double JsonValue::number() const {
    // scale is 10^frac_digits; at most 19 factors of ten keep it below 2^64.
    uint64_t scale = 1;
    for (int i = 0; i < frac_digits && i < 19; ++i) scale *= 10;
    double v;
    // Exact path while the scaled integer stays below 2^53: "12.5" gives int_part 12, frac 5 and
    // scale 10, so 125 / 10 = 12.5. Otherwise the two parts are converted separately and added.
    if (frac_digits <= 15 && int_part < (uint64_t{1} << 53) / scale)
        v = static_cast<double>(int_part * scale + frac) / static_cast<double>(scale);
    else
        v = static_cast<double>(int_part) + static_cast<double>(frac) / std::pow(10.0, frac_digits);
    return negative ? -v : v;
}

bool JsonReader::parse(JsonValue* out, std::string* error) {
    // On failure pos_ is where reading stopped, so the byte named is the one that could not be
    // read.
    if (!value(out, 0)) {
        *error = error_ + " at byte " + std::to_string(pos_);
        return false;
    }
    // Trailing whitespace is allowed; anything else after the single top value is refused.
    skip_space();
    if (pos_ != s_.size()) {
        *error = "text after the end at byte " + std::to_string(pos_);
        return false;
    }
    return true;
}

bool JsonReader::fail(const char* what) {
    // Only the first message counts: callers unwinding after a failure return false without
    // overwriting it.
    if (error_.empty()) error_ = what;
    return false;
}

void JsonReader::skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
}

bool JsonReader::literal(const char* word) {
    const size_t n = std::strlen(word);
    // compare() clips at the end of the text, so a truncated word such as "tru" also fails here.
    if (s_.compare(pos_, n, word) != 0) return fail("unknown word");
    pos_ += n;
    return true;
}

bool JsonReader::value(JsonValue* out, int depth) {
    // The top value is depth 0, and each object or array level adds one.
    if (depth > max_depth_) return fail("nested too deep");
    skip_space();
    // Every value counts, nested ones included, so a wide flat array is bounded as well as a deep
    // one.
    if (++values_ > max_values_) return fail("too many values");
    if (pos_ >= s_.size()) return fail("unexpected end of text");
    const char c = s_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
        out->type = JsonValue::kString;
        return string(&out->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (c == 't' || c == 'f') {
        out->type = JsonValue::kBool;
        out->boolean = c == 't';
        return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        out->type = JsonValue::kNull;
        return literal("null");
    }
    return fail("unexpected character");
}

bool JsonReader::object(JsonValue* out, int depth) {
    out->type = JsonValue::kObject;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
    }
    for (;;) {
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a field name");
        std::string name;
        if (!string(&name)) return false;
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
        ++pos_;
        JsonValue v;
        if (!value(&v, depth + 1)) return false;
        // Duplicate names are all kept in order; JsonValue::field() finds the first of them.
        out->fields.emplace_back(std::move(name), std::move(v));
        skip_space();
        if (pos_ >= s_.size()) return fail("unexpected end of text");
        if (s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        if (s_[pos_] != ',') return fail("expected ',' or '}'");
        ++pos_;
    }
}

bool JsonReader::array(JsonValue* out, int depth) {
    out->type = JsonValue::kArray;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
    }
    for (;;) {
        JsonValue v;
        if (!value(&v, depth + 1)) return false;
        out->items.push_back(std::move(v));
        skip_space();
        if (pos_ >= s_.size()) return fail("unexpected end of text");
        if (s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        if (s_[pos_] != ',') return fail("expected ',' or ']'");
        ++pos_;
    }
}

bool JsonReader::string(std::string* out) {
    // Called with pos_ on the opening quote; returns with pos_ just past the closing quote.
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
        const char c = s_[pos_++];
        if (c == '"') return true;
        if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the last byte leaves the loop and ends in the unterminated-string
        // failure.
        if (pos_ >= s_.size()) break;
        const char e = s_[pos_++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out->push_back(e);
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 't':
            out->push_back('\t');
            break;
        case 'r':
            out->push_back('\r');
            break;
        case 'b':
            out->push_back('\b');
            break;
        case 'f':
            out->push_back('\f');
            break;
        case 'u': {
            // Kept as '?': no name or word of this format needs more.
            if (s_.size() - pos_ < 4) return fail("unexpected end of text");
            for (int i = 0; i < 4; ++i)
                if (!std::isxdigit(static_cast<unsigned char>(s_[pos_ + i]))) return fail("bad \\u escape");
            pos_ += 4;
            out->push_back('?');
            break;
        }
        default:
            return fail("bad escape in a string");
        }
    }
    return fail("unterminated string");
}

bool JsonReader::digits(uint64_t* out, int* count, int max_count) {
    *out = 0;
    *count = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        const uint64_t d = static_cast<uint64_t>(s_[pos_] - '0');
        // The length limit is checked for each digit before it is added, ahead of the overflow
        // test.
        if (*count >= max_count) return fail("number too long");
        // Refuses the digit before it would carry *out past UINT64_MAX.
        if (*out > (UINT64_MAX - d) / 10) return fail("number too large");
        *out = *out * 10 + d;
        ++*count;
        ++pos_;
    }
    if (*count == 0) return fail("expected a digit");
    return true;
}

bool JsonReader::number(JsonValue* out) {
    out->type = JsonValue::kNumber;
    if (s_[pos_] == '-') {
        out->negative = true;
        ++pos_;
    }
    int n = 0;
    // Twenty digits can hold UINT64_MAX; a minus sign with no digit after it fails in digits().
    if (!digits(&out->int_part, &n, 20)) return false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        // The count of fraction digits is kept, since "0.5" and "0.05" differ only by it.
        if (!digits(&out->frac, &out->frac_digits, 19)) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) return fail("exponents are not used");
    return true;
}
