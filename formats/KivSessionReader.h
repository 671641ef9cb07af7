#pragma once
// Reads a session file (.kiv) into a SessionDescription, by the rules of
// the session editor's reader: the first line that is neither empty nor a
// comment is the magic line; then session keys (key=value) and media keys
// (N=key=value, media in order 1, 2, ...). Lines are trimmed; empty lines
// and lines starting with "#" are skipped. Anything else is an error
// naming the line, and then nothing is returned.

#include <map>
#include <string>

#include "formats/SessionDescription.h"

class KivSessionReader {
public:
    struct Result {
        bool ok = false;
        std::string error;  // "line N: ..." when not ok
        SessionDescription session;
    };

    static constexpr size_t kMaxText = 1 << 20;

    static Result parse(const std::string& text);
    static Result read(const std::string& kiv_file);
    // The value of a medium's media_rtpmap key, "96/90000/VP8
    // 97/48000/opus/2": blank-separated <type 96..127>/<clock in Hz>
    // [/<encoding>[/<channels>]]. False (and *out untouched) when a word is
    // not of that form.
    static bool parse_rtpmap(const std::string& text, std::map<int, RtpMap>* out);
};
