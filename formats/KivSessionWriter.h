#pragma once
// Writes a session file (.kiv) for a SessionDescription, in the format the
// session editor reads: the magic line, a comment naming the program, the
// session keys, then the keys of each medium as N=key=value. The recording
// of medium N lies beside it as <dir>/<name>_rtp_N.rec/.idx.

#include <string>

#include "formats/SessionDescription.h"

class KivSessionWriter {
public:
    static constexpr const char* kMagic = "<MBONE_KIV 1.0>";
    static constexpr const char* kVersion = "MBone Kiv v1.4z02";

    // The text of the file; `date` is written as session_date.
    static std::string text(const SessionDescription& session, const std::string& date);
    // Writes the file (the current time as its date). Empty text on
    // success, else what failed.
    static std::string write(const std::string& kiv_file, const SessionDescription& session);
    // Base name (without .rec/.idx) of the recording of medium n (1-based)
    // of session file kiv_file.
    static std::string data_prefix(const std::string& kiv_file, int n);
};
