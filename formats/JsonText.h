#pragma once
// A text as a JSON string: quotes, backslashes and control characters
// escaped; bytes of 0x80 and above pass through (names are taken as UTF-8).
// The tool's reports, the info report and the SAP listing all write it so.

#include <cstdio>
#include <string>

inline std::string json_quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}
