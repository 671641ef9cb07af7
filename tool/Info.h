#pragma once
// The `info` subcommand: what the recordings of a session (or one index
// file) hold, read from the files alone.

#include <cstdint>
#include <string>
#include <vector>

namespace kivtool {

struct MediumInfo {
    int number = 0;            // medium number in the session (1 for a lone file)
    std::string name;          // the session's name for it, or the file's
    std::string prefix;        // recording prefix (without .idx / .rec)
    bool present = false;      // whether the recording could be opened
    std::string error;         // why not
    uint32_t length_ms = 0;    // time of the last record
    uint64_t records = 0;      // every index record (time marks included)
    uint64_t packets = 0;      // data and control records
    uint64_t data_packets = 0;  // data records alone
    uint64_t bytes = 0;        // payload bytes
    std::vector<uint32_t> sources;  // RTP synchronisation sources, in order of appearance
    struct Mark {
        uint32_t ts;
        uint8_t flags;
    };
    std::vector<Mark> marks;  // records with a user mark
    struct Blank {
        uint32_t start;
        uint32_t end;
    };
    std::vector<Blank> blanks;  // gaps of at least the blank threshold
};

struct SessionInfo {
    std::string file;
    std::string name;
    std::vector<MediumInfo> media;
};

// Reads a session file (.kiv) or an index file (.idx). False with *error
// when the file itself cannot be read; a missing recording of a medium is
// reported in its MediumInfo.
bool read_info(const std::string& file, uint32_t blank_ms, SessionInfo* out, std::string* error);

// The report as text lines, or as one JSON object.
std::string info_text(const SessionInfo& info);
std::string info_json(const SessionInfo& info);

}  // namespace kivtool
