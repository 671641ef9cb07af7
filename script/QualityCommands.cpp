/*
 * Registers the kiv_quality command, which gives scripts quality figures and timeline pictures of
 * recordings. A single QualityState is created at registration and held by a file-level pointer.
 * It carries the live-figure source and a cache of ledgers read from disk, keyed by recording
 * prefix and invalidated by file size and change time. Each subcommand checks its numeric words
 * with wide(), which sets a prefixed error on anything out of range. It then calls the report or
 * storage layer and answers with dicts, lists or raw bytes, never with text that would be
 * evaluated.
 */
#include "script/QualityCommands.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/LedgerFromRecording.h"
#include "media/LedgerSidecar.h"
#include "report/InfoReport.h"
#include "report/TimelinePicture.h"
#include "storage/TimelineBins.h"

namespace {

// Passed to every call as the command's client data.
struct QualityState {
    // Asked first for a medium's figures; when it is empty or answers false, ledger_cmd reads the
    // files instead.
    LiveLedgerSource live;
    // Ledgers read from sidecars or files, until the files change.
    struct Cached {
        // The joined file stamps taken when this entry was read; any difference forces a reread.
        std::string stamp;
        MediumFigures figures;
        std::string from, note;
    };
    // Keyed by recording prefix.
    std::map<std::string, Cached> cache;
};

Tcl_Obj* str(const std::string& s) { return Tcl_NewStringObj(s.data(), static_cast<int>(s.size())); }
Tcl_Obj* num(uint64_t v) { return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v)); }

// Errors are not collected (null interpreter); every dict passed here has just been created by the
// caller.
void put(Tcl_Obj* dict, const char* key, Tcl_Obj* value) { Tcl_DictObjPut(nullptr, dict, str(key), value); }

// Returns TCL_ERROR so callers can return its result directly.
int fail(Tcl_Interp* interp, const std::string& message) {
    Tcl_SetObjResult(interp, str("kiv_quality: " + message));
    return TCL_ERROR;
}

bool wide(Tcl_Interp* interp, Tcl_Obj* obj, const char* what, Tcl_WideInt lo, Tcl_WideInt hi, Tcl_WideInt* out) {
    Tcl_WideInt v = 0;
    // A null interpreter keeps Tcl's own parse message out, and one message naming the word and
    // its range replaces it. For example, medium "x" gives: kiv_quality: bad medium "x": a whole
    // number from 0 to 1000 expected.
    if (Tcl_GetWideIntFromObj(nullptr, obj, &v) != TCL_OK || v < lo || v > hi) {
        fail(interp, std::string("bad ") + what + " \"" + Tcl_GetString(obj) + "\": a whole number from " +
                         std::to_string(lo) + " to " + std::to_string(hi) + " expected");
        return false;
    }
    *out = v;
    return true;
}

std::string addr_text(uint32_t addr) {
    // An address of zero gives empty text rather than 0.0.0.0.
    if (addr == 0) return "";
    in_addr a{};
    // htonl turns the stored host-order value into the network order that inet_ntop reads.
    a.s_addr = htonl(addr);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

const char* protocol_word(LedgerProtocol p) {
    switch (p) {
    case LedgerProtocol::kRtp: return "rtp";
    case LedgerProtocol::kRtpV1: return "rtpv1";
    // Every protocol other than the two RTP kinds reads as vat.
    default: return "vat";
    }
}

// Jitter goes out as text with four decimals, so 2.5 becomes 2.5000.
std::string fixed4(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

Tcl_Obj* medium_dict(const MediumFigures& m) {
    Tcl_Obj* d = Tcl_NewDictObj();
    put(d, "datagrams", num(m.datagrams));
    put(d, "bytes", num(m.bytes));
    put(d, "malformed", num(m.malformed));
    // A negative buffer_drops goes out as an empty string rather than a number.
    put(d, "buffer_drops", m.buffer_drops < 0 ? str("") : num(static_cast<uint64_t>(m.buffer_drops)));
    put(d, "ssrc_changes", num(m.ssrc_changes));
    put(d, "untracked", num(m.untracked));
    put(d, "first_ms", num(m.first_ms));
    put(d, "last_ms", num(m.last_ms));
    put(d, "longest_silence_ms", num(m.longest_silence_ms));
    put(d, "longest_silence_start_ms", num(m.longest_silence_start_ms));
    return d;
}

Tcl_Obj* source_dict(const SourceFigures& s) {
    Tcl_Obj* d = Tcl_NewDictObj();
    put(d, "protocol", str(protocol_word(s.source.protocol)));
    put(d, "ssrc", num(s.source.ssrc));
    put(d, "addr", str(addr_text(s.source.addr)));
    put(d, "confid", num(s.source.confid));
    put(d, "packets", num(s.packets));
    put(d, "bytes", num(s.bytes));
    put(d, "expected", num(s.expected));
    put(d, "lost", num(s.lost));
    put(d, "duplicates", num(s.duplicates));
    put(d, "out_of_order", num(s.out_of_order));
    put(d, "sequence_restarts", num(s.sequence_restarts));
    put(d, "jitter_ts", str(fixed4(s.jitter_ts)));
    put(d, "jitter_ms", str(fixed4(s.jitter_ms)));
    put(d, "clock_rate", num(s.clock_rate));
    put(d, "first_ms", num(s.first_ms));
    put(d, "last_ms", num(s.last_ms));
    put(d, "longest_silence_ms", num(s.longest_silence_ms));
    put(d, "longest_silence_start_ms", num(s.longest_silence_start_ms));
    return d;
}

// Size and change time of a file, "" when missing: what makes a cached
// ledger stale.
std::string file_stamp(const std::string& file) {
    struct stat st {};
    // A missing file gives "-", so a file appearing or vanishing still changes the joined stamp.
    if (::stat(file.c_str(), &st) != 0) return "-";
    // The stamp is the size, then the modification time in seconds and nanoseconds, as in
    // 4096:<seconds>.<nanoseconds>.
    return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

int ledger_cmd(QualityState* q, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 4) return fail(interp, "usage: kiv_quality ledger medium prefix");
    Tcl_WideInt medium = 0;
    // Medium 0 is accepted, but the live source is only asked for media above 0, so 0 always reads
    // the files.
    if (!wide(interp, objv[2], "medium", 0, 1000, &medium)) return TCL_ERROR;
    // The .idx, .rec and sidecar names below are all built from this prefix.
    const std::string prefix = info_report::recording_prefix(Tcl_GetString(objv[3]));
    MediumFigures fig;
    std::string from, note;
    if (medium > 0 && q->live && q->live(static_cast<int>(medium), &fig)) {
        from = "live";
    } else {
        // Three stamps joined by '/' (index, recording, sidecar); a change in any one makes the
        // cached ledger stale.
        const std::string stamp = file_stamp(prefix + ".idx") + "/" + file_stamp(prefix + ".rec") + "/" +
                                  file_stamp(LedgerSidecar::name_for(prefix));
        auto it = q->cache.find(prefix);
        if (it == q->cache.end() || it->second.stamp != stamp) {
            QualityState::Cached c;
            c.stamp = stamp;
            // On failure the entry is still cached with empty figures and from "none". A broken
            // recording is therefore not reread until one of its files changes.
            if (LedgerFromRecording::ledger_for(prefix, &c.figures, &c.from, &c.note) != KIV_OK) {
                c.figures = MediumFigures();
                c.from = "none";
                if (c.note.empty()) c.note = "no readable recording";
            }
            // Past 256 prefixes the whole cache is dropped rather than a single entry, and later
            // lookups reread from disk.
            if (q->cache.size() > 256) q->cache.clear();
            // insert_or_assign replaces a stale entry in place; the returned iterator points at
            // the fresh one.
            it = q->cache.insert_or_assign(prefix, c).first;
        }
        fig = it->second.figures;
        from = it->second.from;
        note = it->second.note;
    }
    // The answer is a dict of from, note, the medium dict and a list with one dict per source.
    Tcl_Obj* d = Tcl_NewDictObj();
    put(d, "from", str(from));
    put(d, "note", str(note));
    put(d, "medium", medium_dict(fig));
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    for (const SourceFigures& s : fig.sources) Tcl_ListObjAppendElement(nullptr, list, source_dict(s));
    put(d, "sources", list);
    Tcl_SetObjResult(interp, d);
    return TCL_OK;
}

std::vector<InfoMedium> media_of(int objc, Tcl_Obj* const objv[], int from) {
    std::vector<InfoMedium> media;
    // Media are numbered from 1 in word order, so prefixes a and b become media "1" and "2".
    for (int i = from; i < objc; ++i)
        media.push_back({std::to_string(i - from + 1), info_report::recording_prefix(Tcl_GetString(objv[i]))});
    return media;
}

int length_cmd(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // There is no argument check, so with no prefixes an empty list goes to session_length_ms.
    Tcl_SetObjResult(interp, num(info_report::session_length_ms(media_of(objc, objv, 2))));
    return TCL_OK;
}

int bins_cmd(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 7) return fail(interp, "usage: kiv_quality bins prefix start_ms end_ms bins gap_ms");
    Tcl_WideInt start = 0, end = 0, n = 0, gap = 0;
    // The end must be at least 1 and the bin count between 1 and the TimelineBins maximum; start
    // equal to end is rejected below.
    if (!wide(interp, objv[3], "start", 0, UINT32_MAX, &start) || !wide(interp, objv[4], "end", 1, UINT32_MAX, &end) ||
        !wide(interp, objv[5], "bin count", 1, TimelineBins::kMaxBins, &n) ||
        !wide(interp, objv[6], "gap", 0, UINT32_MAX, &gap))
        return TCL_ERROR;
    if (end <= start) return fail(interp, "the window ends before it starts");
    TimelineBins b;
    const std::string idx = info_report::recording_prefix(Tcl_GetString(objv[2])) + ".idx";
    // The ranges checked above keep these narrowing casts exact.
    const int rc = b.read(idx, static_cast<uint32_t>(start), static_cast<uint32_t>(end), static_cast<int>(n),
                          static_cast<uint32_t>(gap));
    if (rc != KIV_OK) return fail(interp, "cannot read " + idx + " (error " + std::to_string(rc) + ")");
    Tcl_Obj* packets = Tcl_NewListObj(0, nullptr);
    Tcl_Obj* bytes = Tcl_NewListObj(0, nullptr);
    Tcl_Obj* marks = Tcl_NewListObj(0, nullptr);
    // The three lists are parallel: element i of packets, bytes and marks all describe bin i.
    for (int i = 0; i < b.bin_count(); ++i) {
        Tcl_ListObjAppendElement(nullptr, packets, num(b.packets()[i]));
        Tcl_ListObjAppendElement(nullptr, bytes, num(b.bytes()[i]));
        Tcl_ListObjAppendElement(nullptr, marks, num(b.mark_kinds()[i]));
    }
    Tcl_Obj* gaps = Tcl_NewListObj(0, nullptr);
    for (const TimelineGap& g : b.gaps()) {
        // Each gap becomes a two-element list of start and end.
        Tcl_Obj* pair[2] = {num(g.start), num(g.end)};
        Tcl_ListObjAppendElement(nullptr, gaps, Tcl_NewListObj(2, pair));
    }
    Tcl_Obj* d = Tcl_NewDictObj();
    put(d, "packets", packets);
    put(d, "bytes", bytes);
    put(d, "marks", marks);
    put(d, "gaps", gaps);
    Tcl_SetObjResult(interp, d);
    return TCL_OK;
}

// Options and prefixes from objv[from]; false with the error set.
bool request_of(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], int from, TimelineRequest* r,
                std::vector<InfoMedium>* media) {
    int i = from;
    // Options are read in pairs while a word begins with '-' and has a word after it. The first
    // other word, or a lone last word, starts the prefixes. For example, -width 800 a b sets width
    // 800 and gives media a and b.
    for (; i + 1 < objc; i += 2) {
        const std::string opt = Tcl_GetString(objv[i]);
        if (opt.empty() || opt[0] != '-') break;
        Tcl_WideInt v = 0;
        if (opt == "-width") {
            if (!wide(interp, objv[i + 1], "width", TimelinePicture::kMinWidth, TimelinePicture::kMaxWidth, &v))
                return false;
            r->width = static_cast<int>(v);
        } else if (opt == "-start" || opt == "-end" || opt == "-gap") {
            if (!wide(interp, objv[i + 1], opt.c_str() + 1, 0, UINT32_MAX, &v)) return false;
            (opt == "-start" ? r->start_ms : opt == "-end" ? r->end_ms : r->gap_ms) = static_cast<uint32_t>(v);
        } else if (opt == "-bytes") {
            if (!wide(interp, objv[i + 1], "bytes", 0, 1, &v)) return false;
            r->show_bytes = v != 0;
        } else if (opt == "-position" || opt == "-played_from" || opt == "-played_to") {
            // These three also accept -1 besides any 32-bit time.
            if (!wide(interp, objv[i + 1], opt.c_str() + 1, -1, UINT32_MAX, &v)) return false;
            (opt == "-position" ? r->position_ms : opt == "-played_from" ? r->played_from_ms : r->played_to_ms) = v;
        } else {
            fail(interp, "unknown option \"" + opt + "\"");
            return false;
        }
    }
    *media = media_of(objc, objv, i);
    if (media->empty()) {
        fail(interp, "no recordings given");
        return false;
    }
    // An end of 0 leaves the end unset; only an end that is set is checked against the start.
    if (r->end_ms != 0 && r->end_ms <= r->start_ms) {
        fail(interp, "the window ends before it starts");
        return false;
    }
    return true;
}

int picture_cmd(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    TimelineRequest r;
    std::vector<InfoMedium> media;
    if (!request_of(interp, objc, objv, 2, &r, &media)) return TCL_ERROR;
    RgbImage image;
    std::string error;
    if (!info_report::render_timeline(media, r, &image, nullptr, &error)) return fail(interp, error);
    // The answer is a binary PPM image. A 400x60 picture gets the header "P6\n400 60\n255\n",
    // followed by its RGB pixel bytes.
    const std::string head = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    std::vector<unsigned char> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), image.pixels.begin(), image.pixels.end());
    // A byte array keeps the pixels as raw bytes.
    Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(bytes.data(), static_cast<int>(bytes.size())));
    return TCL_OK;
}

int png_cmd(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // The file comes first, so options and prefixes are read from word 3.
    if (objc < 4) return fail(interp, "usage: kiv_quality png file ?options? prefix ...");
    TimelineRequest r;
    std::vector<InfoMedium> media;
    if (!request_of(interp, objc, objv, 3, &r, &media)) return TCL_ERROR;
    std::string error;
    if (!info_report::write_timeline_png(media, r, Tcl_GetString(objv[2]), &error)) return fail(interp, error);
    // Answers with the file name it was given.
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

int geometry_cmd(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // Six words means time_at or x_of followed by width, start, end and a value.
    if (objc == 6) {
        Tcl_WideInt width = 0, start = 0, end = 0, v = 0;
        if (!wide(interp, objv[2], "width", TimelinePicture::kMinWidth, TimelinePicture::kMaxWidth, &width) ||
            !wide(interp, objv[3], "start", 0, UINT32_MAX, &start) ||
            !wide(interp, objv[4], "end", 0, UINT32_MAX, &end) ||
            !wide(interp, objv[5], "value", -1000000, UINT32_MAX, &v))
            return TCL_ERROR;
        if (end <= start) return fail(interp, "the window ends before it starts");
        TimelinePicture p(static_cast<int>(width));
        const std::string sub = Tcl_GetString(objv[1]);
        if (sub == "time_at") {
            // The x is clamped to ±1000000 before it is narrowed to int.
            const int x = static_cast<int>(std::max<Tcl_WideInt>(-1000000, std::min<Tcl_WideInt>(v, 1000000)));
            Tcl_SetObjResult(interp, num(p.time_at(x, static_cast<uint32_t>(start), static_cast<uint32_t>(end))));
        } else {
            // For x_of, a negative time is taken as 0.
            if (v < 0) v = 0;
            Tcl_SetObjResult(interp, Tcl_NewIntObj(p.x_of(static_cast<uint32_t>(v), static_cast<uint32_t>(start),
                                                          static_cast<uint32_t>(end))));
        }
        return TCL_OK;
    }
    // With exactly two words the answer is the fixed layout constants.
    if (objc != 2) return fail(interp, "usage: kiv_quality time_at|x_of width start_ms end_ms value");
    Tcl_Obj* d = Tcl_NewDictObj();
    put(d, "margin", num(TimelinePicture::kMargin));
    put(d, "strip_height", num(TimelinePicture::kStripHeight));
    put(d, "strip_gap", num(TimelinePicture::kStripGap));
    Tcl_SetObjResult(interp, d);
    return TCL_OK;
}

int quality_cmd(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* q = static_cast<QualityState*>(data);
    if (objc < 2) return fail(interp, "usage: kiv_quality ledger|length|bins|picture|png|time_at|x_of|geometry ...");
    const std::string sub = Tcl_GetString(objv[1]);
    if (sub == "ledger") return ledger_cmd(q, interp, objc, objv);
    if (sub == "length") return length_cmd(interp, objc, objv);
    if (sub == "bins") return bins_cmd(interp, objc, objv);
    if (sub == "picture") return picture_cmd(interp, objc, objv);
    if (sub == "png") return png_cmd(interp, objc, objv);
    if (sub == "time_at" || sub == "x_of") {
        if (objc != 6) return fail(interp, "usage: kiv_quality " + sub + " width start_ms end_ms value");
        return geometry_cmd(interp, objc, objv);
    }
    // geometry only answers with no further words; with more words it falls to the
    // unknown-subcommand error.
    if (sub == "geometry" && objc == 2) return geometry_cmd(interp, objc, objv);
    return fail(interp, "unknown subcommand \"" + sub + "\"");
}

// The command's state, owned here and dropped with the command.
std::unique_ptr<QualityState> command_state;

void delete_state(ClientData data) {
    // Resets only when the deleted command's data is the state now held, so deleting an older
    // command leaves a newer registration's state in place.
    if (command_state.get() == data) command_state.reset();
}

}  // namespace

void register_quality_commands(Tcl_Interp* interp, LiveLedgerSource live) {
    auto q = std::make_unique<QualityState>();
    q->live = std::move(live);
    // The command receives the raw pointer. Ownership moves to command_state right after, and
    // delete_state frees it when the command is deleted.
    Tcl_CreateObjCommand(interp, "kiv_quality", quality_cmd, q.get(), delete_state);
    command_state = std::move(q);
}
