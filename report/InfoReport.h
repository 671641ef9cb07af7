#pragma once
// What `info` says about a session's recordings, without any interpreter:
// the quality ledger of every medium (its sidecar file, else computed from
// the files) with the loss account as JSON, and the timeline of the
// session as a picture or a PNG file. The command-line tool and the
// window's commands share these.
//
// JSON of write_info_json, format 1 (fields in this order; readers ignore
// fields they do not know):
//   {"format": 1, "kind": "kiv-info", "media": [ one object per medium:
//     {"name": <text>, "prefix": <recording path without .rec/.idx>,
//      "records": <index records>, "length_ms": <last record's time>,
//      "ledger_from": "sidecar" | "files" | "none",
//      "note": <why the sidecar was not used, or "">,
//      "losses": {"malformed": n, "buffer_drops": n | null},
//      "ledger": <the sidecar object of the medium, or null>} ]}
// A medium whose files cannot be read has "ledger_from": "none", a null
// ledger and the reason in "note"; the other media are reported all the same.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "media/QualityLedger.h"
#include "report/RgbImage.h"

struct InfoMedium {
    std::string name;    // as the session calls it ("audio", "1", ...)
    std::string prefix;  // recording path; a trailing .idx or .rec is dropped
};

// A picture of the session's timeline: the window [start_ms, end_ms]
// (end_ms 0: up to the longest medium's end), `width` pixels wide, gaps of
// at least gap_ms shaded, position and played range as in TimelineView
// (below 0: none).
struct TimelineRequest {
    int width = 800;
    uint32_t start_ms = 0;
    uint32_t end_ms = 0;
    uint32_t gap_ms = 2000;
    bool show_bytes = false;
    int64_t position_ms = -1;
    int64_t played_from_ms = -1;
    int64_t played_to_ms = -1;
};

namespace info_report {

// The prefix of a recording named by its prefix, .rec or .idx file.
std::string recording_prefix(const std::string& path);

// One line of a medium's figures, for the tool's progress line: the sums
// over its sources and the largest jitter, e.g.
// "1203 packets, 12 lost (1.0 %), 2 duplicates, 3 late, jitter 0.6 ms,
// 2 malformed, 5 dropped in the receive buffer, 3 sources" ("?" dropped
// when not known; the loss percentage only when packets were expected).
std::string ledger_summary(const MediumFigures& figures);

// Writes the JSON above. False (and a message) only when no medium was given.
bool write_info_json(const std::vector<InfoMedium>& media, std::ostream& out, std::string* error);

// The length of the session: the latest last record of the media (0 when
// none can be read).
uint32_t session_length_ms(const std::vector<InfoMedium>& media);

// Paints the timeline; *end_ms receives the window's end used. A medium
// whose index cannot be read is drawn as an empty strip. False and a
// message for no media or a window that is empty.
bool render_timeline(const std::vector<InfoMedium>& media, const TimelineRequest& request, RgbImage* image,
                     uint32_t* end_ms, std::string* error);

// render_timeline into a PNG file (written atomically).
bool write_timeline_png(const std::vector<InfoMedium>& media, const TimelineRequest& request,
                        const std::string& png_file, std::string* error);

}  // namespace info_report
