/*
 * Builds what `info` reports from a session's recordings. Each medium's path is cut to its prefix
 * with recording_prefix, its index span comes from TimelineBins::span and its ledger from
 * LedgerFromRecording::ledger_for; write_info_json streams these as JSON, one object per medium.
 * render_timeline reads each medium's index into TimelineBins over one common window and hands the
 * strips to TimelinePicture, and write_timeline_png passes its picture on to PngWriter. Nothing is
 * kept between calls.
 */
#include "report/InfoReport.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "formats/JsonText.h"
#include "formats/LedgerFromRecording.h"
#include "media/LedgerSidecar.h"
#include "report/PngWriter.h"
#include "report/TimelinePicture.h"
#include "storage/TimelineBins.h"

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first so that the unsigned subtraction cannot wrap for a tail longer
    // than s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// The sidecar text indented to sit inside the report.
std::string indented(const std::string& text, const std::string& indent) {
    // E.g. "{\n  \"a\": 1\n}\n" with indent "   " becomes "{\n     \"a\": 1\n   }": the indent
    // follows every newline but the last, and trailing newlines are dropped.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\n' && i + 1 < text.size()) out += indent;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

namespace info_report {

std::string recording_prefix(const std::string& path) {
    // Both suffixes are four characters long: "a/b.rec" gives "a/b", while "a/b.rec.old" is left
    // as it is.
    if (ends_with(path, ".idx") || ends_with(path, ".rec")) return path.substr(0, path.size() - 4);
    return path;
}

std::string ledger_summary(const MediumFigures& m) {
    // Counts are summed over all sources in 64 bits; jitter is the largest of the sources, not an
    // average.
    uint64_t packets = 0, expected = 0, lost = 0, duplicates = 0, late = 0;
    double jitter = 0.0;
    for (const SourceFigures& s : m.sources) {
        packets += s.packets;
        expected += s.expected;
        lost += s.lost;
        duplicates += s.duplicates;
        late += s.out_of_order;
        jitter = std::max(jitter, s.jitter_ms);
    }
    char buf[320];
    std::string loss;
    // The percentage is lost over expected, e.g. 12 lost of 1200 expected gives " (1.0 %)"; with
    // nothing expected it is left out and division by zero cannot occur.
    if (expected > 0) {
        std::snprintf(buf, sizeof buf, " (%.1f %%)", 100.0 * static_cast<double>(lost) / static_cast<double>(expected));
        loss = buf;
    }
    // A negative buffer_drops means the count is not known.
    const std::string drops = m.buffer_drops < 0 ? "?" : std::to_string(m.buffer_drops);
    std::snprintf(buf, sizeof buf,
                  "%llu packets, %llu lost%s, %llu duplicates, %llu late, jitter %.1f ms, %llu malformed, "
                  "%s dropped in the receive buffer, %zu sources",
                  static_cast<unsigned long long>(packets), static_cast<unsigned long long>(lost), loss.c_str(),
                  static_cast<unsigned long long>(duplicates), static_cast<unsigned long long>(late), jitter,
                  static_cast<unsigned long long>(m.malformed), drops.c_str(), m.sources.size());
    return buf;
}

bool write_info_json(const std::vector<InfoMedium>& media, std::ostream& out, std::string* error) {
    // The only failure: no JSON is written and *error is set only here.
    if (media.empty()) {
        *error = "info_report::write_info_json(): no media";
        return false;
    }
    // The fixed head of the document; each medium after the first is preceded by a comma.
    out << "{\n  \"format\": 1,\n  \"kind\": \"kiv-info\",\n  \"media\": [";
    bool first = true;
    for (const InfoMedium& m : media) {
        const std::string prefix = recording_prefix(m.prefix);
        uint32_t records = 0, first_ms = 0, last_ms = 0;
        // records and length_ms come from the index span, apart from whether the ledger below can
        // be built.
        TimelineBins::span(prefix + ".idx", &records, &first_ms, &last_ms);
        MediumFigures fig;
        std::string from, note;
        const int rc = LedgerFromRecording::ledger_for(prefix, &fig, &from, &note);
        // On failure the ledger source becomes "none"; a note from ledger_for is kept, else one
        // naming the error code is made.
        if (rc != KIV_OK) {
            from = "none";
            if (note.empty()) note = "cannot read the recording files (error " + std::to_string(rc) + ")";
        }
        out << (first ? "\n" : ",\n");
        first = false;
        out << "    {\"name\": " << json_quoted(m.name) << ", \"prefix\": " << json_quoted(prefix) << ",\n";
        out << "     \"records\": " << records << ", \"length_ms\": " << last_ms << ",\n";
        out << "     \"ledger_from\": " << json_quoted(from) << ", \"note\": " << json_quoted(note) << ",\n";
        // losses and ledger are written only with a ledger; otherwise both are null, in the same
        // field order.
        if (rc == KIV_OK) {
            out << "     \"losses\": {\"malformed\": " << fig.malformed << ", \"buffer_drops\": ";
            if (fig.buffer_drops < 0)
                out << "null";
            else
                out << fig.buffer_drops;
            out << "},\n";
            // The sidecar text is indented to sit under the medium's fields, and the closing brace
            // ends the medium's object.
            out << "     \"ledger\": " << indented(LedgerSidecar::to_text(fig), "     ") << "}";
        } else {
            out << "     \"losses\": null,\n     \"ledger\": null}";
        }
    }
    out << "\n  ]\n}\n";
    return true;
}

uint32_t session_length_ms(const std::vector<InfoMedium>& media) {
    uint32_t length = 0;
    // Media whose index span cannot be read add nothing, so with none readable the length is 0.
    for (const InfoMedium& m : media) {
        uint32_t records = 0, first_ms = 0, last_ms = 0;
        if (TimelineBins::span(recording_prefix(m.prefix) + ".idx", &records, &first_ms, &last_ms) == KIV_OK)
            length = std::max(length, last_ms);
    }
    return length;
}

bool render_timeline(const std::vector<InfoMedium>& media, const TimelineRequest& request, RgbImage* image,
                     uint32_t* end_ms, std::string* error) {
    if (media.empty()) {
        *error = "info_report::render_timeline(): no media";
        return false;
    }
    TimelinePicture picture(request.width);
    TimelineView view;
    view.start_ms = request.start_ms;
    // An end of 0 means the session's length.
    view.end_ms = request.end_ms != 0 ? request.end_ms : session_length_ms(media);
    // E.g. start 5000 with end 0 and a session length of 3000 gives the window 5000 to 6000.
    if (view.end_ms <= view.start_ms) view.end_ms = view.start_ms + 1000;  // an empty session: one blank second
    view.show_bytes = request.show_bytes;
    view.position_ms = request.position_ms;
    view.played_from_ms = request.played_from_ms;
    view.played_to_ms = request.played_to_ms;
    // bins owns every strip, so the raw pointers in strips stay valid until render returns.
    std::vector<std::unique_ptr<TimelineBins>> bins;
    std::vector<const TimelineBins*> strips;
    for (const InfoMedium& m : media) {
        auto b = std::make_unique<TimelineBins>();
        // Every medium is binned over the same window, one bin column per plot pixel.
        if (b->read(recording_prefix(m.prefix) + ".idx", view.start_ms, view.end_ms, picture.plot_width(),
                    request.gap_ms) != KIV_OK) {
            // A fresh, empty object replaces one whose read failed, so nothing half-read is drawn.
            b = std::make_unique<TimelineBins>();  // unreadable: an empty strip
        }
        strips.push_back(b.get());
        bins.push_back(std::move(b));
    }
    *image = picture.render(strips, view);
    // end_ms is optional; write_timeline_png passes null.
    if (end_ms != nullptr) *end_ms = view.end_ms;
    return true;
}

bool write_timeline_png(const std::vector<InfoMedium>& media, const TimelineRequest& request,
                        const std::string& png_file, std::string* error) {
    RgbImage image;
    // A failed render returns before any file is written.
    if (!render_timeline(media, request, &image, nullptr, error)) return false;
    return PngWriter::write(png_file, image, error);
}

}  // namespace info_report
