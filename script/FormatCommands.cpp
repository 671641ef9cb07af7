/*
 * Registers two Tcl commands. kiv_format runs file conversions and returns their outcome as a
 * dict. kiv_sap runs a SAP listener and a SAP announcer for the window. File-scope state holds at
 * most one watched listener, with a raw pointer to its SapListener, and at most one announcer with
 * its repeat timer. Each kiv_sap call with a known subcommand first expires stale directory
 * entries. The Tcl event loop drives the sockets through file handlers and the announcer through a
 * self-rescheduling timer, and an exit handler tears both down.
 */
#include "script/FormatCommands.h"

#include <memory>
#include <string>
#include <vector>

#include "formats/Conversions.h"
#include "formats/KivSessionReader.h"
#include "formats/SapAnnouncer.h"
#include "formats/SapPacket.h"
#include "formats/SapDirectory.h"
#include "formats/SapListener.h"

namespace {

// The explicit length keeps any embedded NUL bytes in the Tcl string.
Tcl_Obj* text(const std::string& s) { return Tcl_NewStringObj(s.data(), static_cast<int>(s.size())); }

void put(Tcl_Obj* dict, const char* key, Tcl_Obj* value) {
    // Only fresh, unshared dicts are filled here, so no interpreter is passed to receive an error.
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

// The conversion result becomes a dict: ok as 0 or 1, message, warnings as a list, and packets and
// media as wide integers.
Tcl_Obj* outcome_dict(const conversions::Outcome& o) {
    Tcl_Obj* d = Tcl_NewDictObj();
    put(d, "ok", Tcl_NewIntObj(o.ok ? 1 : 0));
    put(d, "message", text(o.message));
    Tcl_Obj* w = Tcl_NewListObj(0, nullptr);
    for (const std::string& s : o.warnings) Tcl_ListObjAppendElement(nullptr, w, text(s));
    put(d, "warnings", w);
    put(d, "packets", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(o.packets)));
    put(d, "media", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(o.media)));
    return d;
}

int wrong_args(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], int words, const char* usage) {
    // words is how many leading objv words Tcl repeats in the message: 1 for the command alone, 2
    // when the subcommand is included.
    Tcl_WrongNumArgs(interp, words, objv, usage);
    (void)objc;
    return TCL_ERROR;
}

std::string arg(Tcl_Obj* o) {
    int n = 0;
    const char* s = Tcl_GetStringFromObj(o, &n);
    return std::string(s, static_cast<size_t>(n));
}

// A non-integer leaves Tcl's own parse error in the result. An integer below min gets the message
// built here.
int medium_arg(Tcl_Interp* interp, Tcl_Obj* o, int min, int* out) {
    if (Tcl_GetIntFromObj(interp, o, out) != TCL_OK) return TCL_ERROR;
    if (*out < min) {
        Tcl_SetObjResult(interp, text("medium \"" + arg(o) + "\" must be " + std::to_string(min) + " or more"));
        return TCL_ERROR;
    }
    return TCL_OK;
}

int format_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    static const char* subs[] = {"import_sdp",     "export_sdp",     "export_pcap", "import_capture",
                                 "export_rtpdump", "import_rtpdump", nullptr};
    enum { kImportSdp, kExportSdp, kExportPcap, kImportCapture, kExportRtpdump, kImportRtpdump };
    if (objc < 2) return wrong_args(interp, objc, objv, 1, "subcommand ?arg ...?");
    int sub = 0;
    if (Tcl_GetIndexFromObj(interp, objv[1], subs, "subcommand", 0, &sub) != TCL_OK) return TCL_ERROR;
    // Each case either returns an argument error or fills o. A failed conversion still returns
    // TCL_OK, with ok set to 0 in the dict.
    conversions::Outcome o;
    switch (sub) {
        case kImportSdp:
            if (objc != 4) return wrong_args(interp, objc, objv, 2, "sdpfile kivfile");
            o = conversions::import_sdp(arg(objv[2]), arg(objv[3]));
            break;
        case kExportSdp:
            if (objc != 4) return wrong_args(interp, objc, objv, 2, "kivfile sdpfile");
            o = conversions::export_sdp(arg(objv[2]), arg(objv[3]));
            break;
        case kExportPcap: {
            if (objc != 4 && objc != 5) return wrong_args(interp, objc, objv, 2, "kivfile pcapfile ?medium?");
            int medium = 0;
            // For export_pcap the medium is optional, defaults to 0 and may be 0. export_rtpdump
            // below requires 1 or more.
            if (objc == 5 && medium_arg(interp, objv[4], 0, &medium) != TCL_OK) return TCL_ERROR;
            o = conversions::export_pcap(arg(objv[2]), arg(objv[3]), medium);
            break;
        }
        case kImportCapture:
            if (objc != 4) return wrong_args(interp, objc, objv, 2, "capture kivfile");
            o = conversions::import_capture(arg(objv[2]), arg(objv[3]));
            break;
        case kExportRtpdump: {
            if (objc != 5) return wrong_args(interp, objc, objv, 2, "kivfile medium rtpfile");
            int medium = 0;
            if (medium_arg(interp, objv[3], 1, &medium) != TCL_OK) return TCL_ERROR;
            o = conversions::export_rtpdump(arg(objv[2]), medium, arg(objv[4]));
            break;
        }
        case kImportRtpdump:
            if (objc != 4) return wrong_args(interp, objc, objv, 2, "rtpfile kivfile");
            o = conversions::import_rtpdump(arg(objv[2]), arg(objv[3]));
            break;
    }
    Tcl_SetObjResult(interp, outcome_dict(o));
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// The live SAP directory of the window: one listener, its sockets watched by
// the interpreter's event loop.

void sap_readable(ClientData data, int);

// The listener with its sockets registered on the event loop; the
// registrations go before the sockets close.
class WatchedListener {
public:
    WatchedListener() = default;
    // Members are destroyed after this body runs, so each file handler is removed before listener_
    // is destroyed. The event loop therefore never calls back into a dead object.
    ~WatchedListener() {
        for (int fd : watched_) Tcl_DeleteFileHandler(fd);
    }
    WatchedListener(const WatchedListener&) = delete;
    WatchedListener& operator=(const WatchedListener&) = delete;

    // Handlers are created only once listener_.open has succeeded. Each one holds this object's
    // address as client data, which is why copying is deleted.
    std::string open(const std::vector<SapListener::Endpoint>& endpoints) {
        const std::string error = listener_.open(endpoints);
        if (!error.empty()) return error;
        for (int fd : listener_.fds()) {
            Tcl_CreateFileHandler(fd, TCL_READABLE, sap_readable, this);
            watched_.push_back(fd);
        }
        return "";
    }
    void readable() {
        // A readable event makes receive run on every watched socket, not just the one that fired,
        // because sap_readable ignores its mask argument.
        for (int fd : watched_) listener_.receive(fd, SapListener::now_ms());
    }
    SapListener& listener() { return listener_; }

private:
    SapListener listener_;
    std::vector<int> watched_;
};

// kStart sets watched and listener together, and sap_stop clears them together.
std::unique_ptr<WatchedListener> watched;
SapListener* listener = nullptr;  // watched's listener, or null

void sap_readable(ClientData data, int) { static_cast<WatchedListener*>(data)->readable(); }

void sap_stop() {
    // The raw pointer is cleared before the object it points into is destroyed.
    listener = nullptr;
    watched.reset();
}

// The announcement of the session being replayed: sent again on a timer
// until it is withdrawn.
constexpr int kAnnounceIntervalMs = 5000;
std::unique_ptr<SapAnnouncer> announcer;
Tcl_TimerToken announce_timer = nullptr;

// A Tcl timer fires once. The token is cleared first, and a new timer is set every 5000 ms for as
// long as an announcer exists.
void announce_again(ClientData) {
    announce_timer = nullptr;
    if (announcer == nullptr) return;
    announcer->announce();
    announce_timer = Tcl_CreateTimerHandler(kAnnounceIntervalMs, announce_again, nullptr);
}

void withdraw() {
    if (announce_timer != nullptr) Tcl_DeleteTimerHandler(announce_timer);
    announce_timer = nullptr;
    announcer.reset();  // sends the deletion
}

// Starts announcing session file kiv_file (to `where` when given as
// GROUP:PORT, else to its scope's group); empty text or why not.
std::string announce(const std::string& kiv_file, const std::string& group, uint16_t port) {
    // Any current announcement is withdrawn first, so a failure below leaves nothing announced.
    withdraw();
    KivSessionReader::Result r = KivSessionReader::read(kiv_file);
    if (!r.ok) return r.error;
    std::string error;
    const std::string sdp = conversions::sdp_text(kiv_file, &error);
    if (sdp.empty()) return error;
    auto a = std::make_unique<SapAnnouncer>();
    // An empty group means the group derived from the session. Port 0 means SapPacket::kPort, and
    // the TTL is the session's largest.
    error = a->start(sdp, group.empty() ? SapAnnouncer::group_for(r.session) : group,
                     port == 0 ? SapPacket::kPort : port, r.session.max_ttl());
    if (!error.empty()) return error;
    // The announcer is kept only after start succeeds, and the first repeat comes 5 s later.
    announcer = std::move(a);
    announce_timer = Tcl_CreateTimerHandler(kAnnounceIntervalMs, announce_again, nullptr);
    return "";
}

// GROUP:PORT into its parts; false when it is not of that form.
bool group_port(const std::string& v, std::string* group, uint16_t* port) {
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon + 1 == v.size() || v.size() - colon - 1 > 5) return false;
    unsigned long p = 0;
    for (size_t i = colon + 1; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        p = p * 10 + static_cast<unsigned long>(v[i] - '0');
    }
    // The five-digit cap means p cannot overflow before this range check, so "70000" is rejected
    // here.
    if (p < 1 || p > 65535) return false;
    *group = v.substr(0, colon);
    *port = static_cast<uint16_t>(p);
    return true;
}

// The list subcommand hands this key out, and sdp and import use it to find the same entry again.
std::string entry_key(const SapDirectory::Entry& e) { return e.origin + "/" + std::to_string(e.hash); }

// A linear search over the current entries. It returns null whenever the listener is stopped.
const SapDirectory::Entry* find_entry(const std::string& key) {
    if (listener == nullptr) return nullptr;
    for (const SapDirectory::Entry* e : listener->directory().entries())
        if (entry_key(*e) == key) return e;
    return nullptr;
}

Tcl_Obj* entry_dict(const SapDirectory::Entry& e) {
    const SessionDescription& s = e.session;
    Tcl_Obj* d = Tcl_NewDictObj();
    put(d, "key", text(entry_key(e)));
    put(d, "origin", text(e.origin));
    put(d, "name", text(s.name));
    put(d, "desc", text(s.desc));
    put(d, "version", text(s.session_version));
    Tcl_Obj* media = Tcl_NewListObj(0, nullptr);
    for (const MediaDescription& m : s.media) {
        Tcl_Obj* md = Tcl_NewDictObj();
        put(md, "media", text(m.media));
        put(md, "group", text(m.group));
        put(md, "port", Tcl_NewIntObj(m.port));
        put(md, "ttl", Tcl_NewIntObj(m.ttl));
        put(md, "protocol", text(m.protocol));
        Tcl_Obj* formats = Tcl_NewListObj(0, nullptr);
        for (int pt : m.formats) Tcl_ListObjAppendElement(nullptr, formats, Tcl_NewIntObj(pt));
        put(md, "formats", formats);
        Tcl_ListObjAppendElement(nullptr, media, md);
    }
    put(d, "media", media);
    return d;
}

int sap_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    static const char* subs[] = {"start",  "stop",   "running",  "generation", "list",     "sdp",      "import",
                                 "problems", "counts", "announce", "withdraw",   "announcing", nullptr};
    enum {
        kStart, kStop, kRunning, kGeneration, kList, kSdp, kImport,
        kProblems, kCounts, kAnnounce, kWithdraw, kAnnouncing
    };
    if (objc < 2) return wrong_args(interp, objc, objv, 1, "subcommand ?arg ...?");
    int sub = 0;
    if (Tcl_GetIndexFromObj(interp, objv[1], subs, "subcommand", 0, &sub) != TCL_OK) return TCL_ERROR;
    const uint32_t now = SapListener::now_ms();
    // Expiring first means list, counts, sdp and import never see timed-out entries.
    if (listener != nullptr) listener->expire(now);
    switch (sub) {
        case kStart: {
            std::vector<SapListener::Endpoint> endpoints;
            for (int i = 2; i < objc; ++i) {
                const std::string v = arg(objv[i]);
                SapListener::Endpoint e;
                if (!group_port(v, &e.group, &e.port)) {
                    Tcl_SetObjResult(interp, text("\"" + v + "\" is not GROUP:PORT"));
                    return TCL_ERROR;
                }
                endpoints.push_back(e);
            }
            // With no GROUP:PORT arguments, the standard endpoints are used.
            if (endpoints.empty()) endpoints = SapListener::standard_endpoints();
            // The old listener is stopped before the new one opens, so a failed open leaves no
            // listener at all.
            sap_stop();
            auto w = std::make_unique<WatchedListener>();
            const std::string error = w->open(endpoints);
            if (!error.empty()) {
                Tcl_SetObjResult(interp, text(error));
                return TCL_ERROR;
            }
            watched = std::move(w);
            listener = &watched->listener();
            return TCL_OK;
        }
        case kStop:
            sap_stop();
            return TCL_OK;
        case kRunning:
            Tcl_SetObjResult(interp, Tcl_NewIntObj(listener != nullptr ? 1 : 0));
            return TCL_OK;
        case kGeneration:
            Tcl_SetObjResult(interp,
                             Tcl_NewWideIntObj(listener != nullptr ? static_cast<Tcl_WideInt>(listener->generation()) : 0));
            return TCL_OK;
        case kList: {
            Tcl_Obj* out = Tcl_NewListObj(0, nullptr);
            if (listener != nullptr)
                for (const SapDirectory::Entry* e : listener->directory().entries())
                    Tcl_ListObjAppendElement(nullptr, out, entry_dict(*e));
            Tcl_SetObjResult(interp, out);
            return TCL_OK;
        }
        case kSdp:
        case kImport: {
            if (sub == kSdp && objc != 3) return wrong_args(interp, objc, objv, 2, "key");
            if (sub == kImport && objc != 4) return wrong_args(interp, objc, objv, 2, "key kivfile");
            const SapDirectory::Entry* e = find_entry(arg(objv[2]));
            if (e == nullptr) {
                // The entry may have expired, or the listener stopped, since the key was listed.
                Tcl_SetObjResult(interp, text("the session is no longer announced"));
                return TCL_ERROR;
            }
            if (sub == kSdp) {
                Tcl_SetObjResult(interp, text(e->sdp));
            } else {
                const std::string origin = "the announcement from " + e->origin;
                // A failed import is reported as a dict with ok 0 and TCL_OK, as with kiv_format.
                Tcl_SetObjResult(interp, outcome_dict(conversions::import_sdp_text(e->sdp, origin, arg(objv[3]))));
            }
            return TCL_OK;
        }
        case kProblems: {
            Tcl_Obj* out = Tcl_NewListObj(0, nullptr);
            if (listener != nullptr)
                for (const std::string& p : listener->problems()) Tcl_ListObjAppendElement(nullptr, out, text(p));
            Tcl_SetObjResult(interp, out);
            return TCL_OK;
        }
        case kCounts: {
            Tcl_Obj* d = Tcl_NewDictObj();
            // When no listener runs, all three counts are 0.
            put(d, "received", Tcl_NewWideIntObj(listener ? static_cast<Tcl_WideInt>(listener->received()) : 0));
            put(d, "rejected", Tcl_NewWideIntObj(listener ? static_cast<Tcl_WideInt>(listener->rejected()) : 0));
            put(d, "sessions", Tcl_NewWideIntObj(listener ? static_cast<Tcl_WideInt>(listener->directory().size()) : 0));
            Tcl_SetObjResult(interp, d);
            return TCL_OK;
        }
        case kAnnounce: {
            if (objc != 3 && objc != 4) return wrong_args(interp, objc, objv, 2, "kivfile ?group:port?");
            std::string group;
            uint16_t port = 0;
            if (objc == 4 && !group_port(arg(objv[3]), &group, &port)) {
                Tcl_SetObjResult(interp, text("\"" + arg(objv[3]) + "\" is not GROUP:PORT"));
                return TCL_ERROR;
            }
            const std::string error = announce(arg(objv[2]), group, port);
            if (!error.empty()) {
                Tcl_SetObjResult(interp, text(error));
                return TCL_ERROR;
            }
            return TCL_OK;
        }
        case kWithdraw:
            withdraw();
            return TCL_OK;
        case kAnnouncing:
            Tcl_SetObjResult(interp, Tcl_NewIntObj(announcer != nullptr ? 1 : 0));
            return TCL_OK;
    }
    return TCL_OK;
}

// Before the interpreter goes: the handlers and the timer are removed while
// the event loop still exists, and a running announcement is withdrawn.
void on_exit(ClientData) {
    // Called by Tcl at exit. Both teardowns are no-ops when nothing is running.
    withdraw();
    sap_stop();
}

}  // namespace

int register_format_commands(Tcl_Interp* interp) {
    // The static flag registers the exit handler once per process. Each interpreter passed here
    // still gets both commands, and all of them share the same file-scope listener and announcer.
    static bool exit_handler = false;
    if (!exit_handler) Tcl_CreateExitHandler(on_exit, nullptr);
    exit_handler = true;
    Tcl_CreateObjCommand(interp, "kiv_format", format_cmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "kiv_sap", sap_cmd, nullptr, nullptr);
    return TCL_OK;
}
