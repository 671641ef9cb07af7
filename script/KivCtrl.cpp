// The kiv_ctrl command: the one interpreter command through which the
// scripts drive the session. Each subcommand is a short handler that parses
// its words, calls one or two session operations and answers with a word
// (mostly the new state: "idle", "playing", "recording", "forwarding",
// "rewinding", or "error"). Unknown words take one shared path.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "script/KivCtrl.h"
#include "script/KivTcl.h"
#include "script/ScriptApi.h"
#include "session/MBoneSession.h"

namespace {

using Args = const char**;

// Restarts what ran before the last stop (after a goto or a deletion);
// returns the new state's word when set_result is 1 (else nothing).
std::string set_old_state(MBoneSession* session, int set_result);

KivTcl* tcl() { return KivTcl::instance(); }

void set_result(Tcl_Interp* interp, const std::string& text) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
}


// Numbers are read with the C scanner; text that does not scan leaves the
// default.
int scan_int(const char* word, int def) {
    int v = def;
    if (word == nullptr || std::sscanf(word, "%d", &v) != 1) return def;
    return v;
}

long scan_long(const char* word, long def) {
    long v = def;
    if (word == nullptr || std::sscanf(word, "%ld", &v) != 1) return def;
    return v;
}

float scan_float(const char* word, float def) {
    float v = def;
    if (word == nullptr || std::sscanf(word, "%f", &v) != 1) return def;
    return v;
}

// A time in ms from a scanned value; negative times read as huge (beyond
// any end) as the unsigned conversion makes them, values beyond 32 bits are
// held at the largest time rather than wrapped.
unsigned ms_from(long value, long factor) {
    long double ms = static_cast<long double>(value) * factor;
    if (ms < 0) return static_cast<unsigned>(static_cast<long long>(ms));
    if (ms > std::numeric_limits<unsigned>::max()) return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(ms);
}

// The unknown-command error: a double quote, the first `words` words
// separated by blanks, then "\": unknown command.".
int unknown(std::string& out, int argc, Args argv, int words) {
    out = "\"";
    for (int i = 0; i < words && i < argc; ++i) {
        if (i > 0) out += ' ';
        out += argv[i];
    }
    out += "\": unknown command.";
    return TCL_ERROR;
}

// Releases whichever transport button is active.
void release() { tcl()->release_button(""); }

// The answer word of a session state.
const char* word_of(media_states state) {
    switch (state) {
    case MEDIA_STOPPED: return "idle";
    case MEDIA_PLAYING: return "playing";
    case MEDIA_RECORDING: return "recording";
    case MEDIA_FORWARDING: return "forwarding";
    case MEDIA_REWINDING: return "rewinding";
    default: return "error";
    }
}

// Feedback after a transport operation: release, press `button`. An
// operation can succeed and be over before it returns (a recording played
// to its end within the call, loop mode off): the answer and the buttons
// then show the state the session is in, never the one asked for.
int transport_result(MBoneSession& s, std::string& out, int rc, const char* button, media_states wanted) {
    if (rc != MBoneSession::SRC_DONE) {
        out = "error";
        return TCL_OK;
    }
    release();
    if (s.get_state() == wanted) tcl()->press_button(button);
    out = word_of(s.get_state());
    return TCL_OK;
}

// ---- transport -------------------------------------------------------------

int cmd_play(MBoneSession& s, std::string& out, int, Args) {
    release();
    s.stop();
    return transport_result(s, out, s.play(0.0f), "play", MEDIA_PLAYING);
}

int cmd_stop(MBoneSession& s, std::string& out, int argc, Args) {
    if (argc < 3) release();
    out = s.stop() == MBoneSession::SRC_DONE ? "idle" : "error";
    return TCL_OK;
}

int cmd_rec(MBoneSession& s, std::string& out, int argc, Args argv) {
    int flag = argc >= 3 ? scan_int(argv[2], 0) : 0;
    release();
    return transport_result(s, out, s.rec(flag), "rec", MEDIA_RECORDING);
}

int cmd_set_ff_rew_factor(MBoneSession& s, std::string& out, int argc, Args argv) {
    int factor = argc == 3 ? scan_int(argv[2], 10) : 10;
    s.set_ff_rew_factor(factor);
    out = "1";
    return TCL_OK;
}

int cmd_ff(MBoneSession& s, std::string& out, int argc, Args argv) {
    int factor = argc == 3 ? scan_int(argv[2], 10) : 10;
    release();
    s.stop();
    return transport_result(s, out, s.ff(factor), "ff", MEDIA_FORWARDING);
}

int cmd_rew(MBoneSession& s, std::string& out, int argc, Args argv) {
    int factor = argc == 3 ? scan_int(argv[2], 10) : 10;
    release();
    s.stop();
    return transport_result(s, out, s.rew(factor), "rew", MEDIA_REWINDING);
}

int cmd_get_ts(MBoneSession& s, std::string& out, int argc, Args argv) {
    int n = argc >= 3 ? scan_int(argv[2], 0) : 0;
    out = std::to_string(static_cast<int>(s.get_media_ts(n)));
    return TCL_OK;
}

int cmd_get_length(MBoneSession& s, std::string& out, int argc, Args argv) {
    int n = argc >= 3 ? scan_int(argv[2], 0) : 0;
    out = std::to_string(static_cast<int>(s.get_media_length(n)));
    return TCL_OK;
}

// ---- goto ------------------------------------------------------------------

// goto start / goto end: stop, move, resume what ran before.
int goto_edge(MBoneSession& s, std::string& out, bool start) {
    if (s.get_state() == MEDIA_RECORDING) return TCL_OK;
    s.stop();
    if (start)
        s.goto_start();
    else
        s.goto_end();
    out += set_old_state(&s, 1);
    return TCL_OK;
}

// goto ts seconds [no_stop] / goto ms milliseconds [no_stop]
int goto_time(MBoneSession& s, std::string& out, int argc, Args argv, long factor) {
    if (argc < 4) return TCL_OK;
    long value = scan_long(argv[3], 0);
    if (s.get_state() == MEDIA_RECORDING) return TCL_OK;
    if (argc < 5) s.stop();
    if (s.goto_ts(ms_from(value, factor)) == MBoneSession::SRC_DONE) {
        out += set_old_state(&s, 1);
    } else {
        release();
        out = "error";
    }
    return TCL_OK;
}

// Result of an index or blank search, followed by the resume result.
int search_result(MBoneSession& s, std::string& out, int rc) {
    if (rc == MBoneSession::SRC_REFUSED) {
        release();
        out = "error";
        return TCL_OK;
    }
    out = rc == MBoneSession::SRC_NO_FURTHER ? "not_found" : "found";
    out += set_old_state(&s, 1);
    return TCL_OK;
}

// goto prev_index / next_index medium mask [dbl]
int goto_index(MBoneSession& s, std::string& out, int argc, Args argv, int direction) {
    if (argc < 5) {
        out = "0";
        return TCL_OK;
    }
    int n = scan_int(argv[3], 0);
    auto mask = static_cast<unsigned char>(scan_int(argv[4], 0));
    if (n == 0) {
        out = "1";
        return TCL_OK;
    }
    s.stop();
    int rc = s.goto_index(direction, n, mask);
    if (rc == MBoneSession::SRC_DONE && argc >= 6 && std::strcmp(argv[5], "dbl") == 0) rc = s.goto_index(direction, n, mask);
    // The skip button pressed for the search rises again (a face without
    // the window has none).
    const char* button = direction > 0 ? script_api::kSkipForw : script_api::kSkipBack;
    if (tcl()->has_command(button)) tcl()->eval_words({button, "configure", "-relief", "raised"});
    return search_result(s, out, rc);
}

// goto prev_blank / next_blank medium gap
int goto_blank(MBoneSession& s, std::string& out, int argc, Args argv, int direction) {
    if (argc < 4) return TCL_OK;
    int n = scan_int(argv[3], 0);
    if (n == 0) {
        out = "1";
        return TCL_OK;
    }
    // Without the gap there is nothing to search for.
    if (argc < 5) {
        out = "0";
        return TCL_OK;
    }
    long gap = scan_long(argv[4], 0);
    s.stop();
    int rc = s.goto_blank(direction, n, gap < 0 ? 0u : static_cast<unsigned>(gap));
    return search_result(s, out, rc);
}

int cmd_goto(MBoneSession& s, std::string& out, int argc, Args argv) {
    if (argc < 3) return TCL_OK;
    const std::string form = argv[2];
    if (form == "start") return goto_edge(s, out, true);
    if (form == "end") return goto_edge(s, out, false);
    if (form == "ts") return goto_time(s, out, argc, argv, 1000);
    if (form == "ms") return goto_time(s, out, argc, argv, 1);
    if (form == "prev_index") return goto_index(s, out, argc, argv, -1);
    if (form == "next_index") return goto_index(s, out, argc, argv, 1);
    if (form == "prev_blank") return goto_blank(s, out, argc, argv, -1);
    if (form == "next_blank") return goto_blank(s, out, argc, argv, 1);
    return unknown(out, argc, argv, 3);
}

// ---- index -----------------------------------------------------------------

int cmd_index(MBoneSession& s, std::string& out, int argc, Args argv) {
    if (argc < 3) return TCL_OK;
    const std::string form = argv[2];
    if (form == "get_first") {
        if (argc < 6) return TCL_OK;
        int n = scan_int(argv[3], 0);
        auto mask = static_cast<unsigned char>(scan_int(argv[4], 0));
        int from_start = scan_int(argv[5], 0);
        s.set_index_mask(mask);
        if (n == 0) return TCL_OK;
        out = s.get_first_index(n, mask, from_start);
        return TCL_OK;
    }
    if (form == "get_next") {
        if (argc < 4) return TCL_OK;
        int n = scan_int(argv[3], 0);
        if (n == 0) return TCL_OK;
        // The mask of the listing is the one given to get_first.
        out = s.get_next_index(n, s.get_index_mask());
        return TCL_OK;
    }
    if (form == "set") {
        if (argc < 5) return TCL_OK;
        int n = scan_int(argv[3], 0);
        auto mask = static_cast<unsigned char>(scan_int(argv[4], 0));
        if (n == 0) return TCL_OK;
        out = s.set_index(n, mask);
        return TCL_OK;
    }
    if (form == "delete") {
        if (argc < 6) return TCL_OK;
        int n = scan_int(argv[3], 0);
        long time = scan_long(argv[4], 0);
        auto mask = static_cast<unsigned char>(scan_int(argv[5], 0));
        if (n == 0) {
            out = "1";
            return TCL_OK;
        }
        s.stop();
        int rc = s.delete_index(n, ms_from(time, 1), mask);
        set_old_state(&s, 0);
        out = rc == MBoneSession::SRC_DONE ? "1" : "0";
        return TCL_OK;
    }
    if (form == "delete_all") {
        if (argc < 5) return TCL_OK;
        int n = scan_int(argv[3], 0);
        auto mask = static_cast<unsigned char>(scan_int(argv[4], 0));
        int from_start = argc == 6 ? scan_int(argv[5], 0) : 0;
        s.stop();
        if (n != 0) s.delete_all_indices(n, mask, from_start);
        set_old_state(&s, 0);
        out = "1";
        return TCL_OK;
    }
    return unknown(out, argc, argv, 3);
}

// ---- settings and session --------------------------------------------------

int cmd_is_writable(MBoneSession& s, std::string& out, int, Args) {
    out = s.is_writable() ? "1" : "0";
    return TCL_OK;
}

int cmd_get_rec_enabled(MBoneSession& s, std::string& out, int, Args) {
    out = s.get_rec_enabled() == 1 ? "1" : "0";
    return TCL_OK;
}

int cmd_set_rec_enabled(MBoneSession& s, std::string& out, int, Args) {
    s.set_rec_enabled(1);
    out = s.get_rec_enabled() == 1 ? "1" : "0";
    return TCL_OK;
}

int cmd_set_rec_disabled(MBoneSession& s, std::string& out, int, Args) {
    s.set_rec_enabled(0);
    out = s.get_rec_enabled() == 1 ? "1" : "0";
    return TCL_OK;
}

int cmd_set_auto_blank_skip(MBoneSession& s, std::string& out, int argc, Args argv) {
    if (argc < 3) return TCL_OK;
    int n = scan_int(argv[2], 0);
    // Without a gap the threshold already set stays.
    long gap = argc == 4 ? scan_long(argv[3], 0) : static_cast<long>(s.get_blank_threshold());
    s.set_auto_blank(n, gap < 0 ? 0u : static_cast<unsigned>(gap));
    out = "1";
    return TCL_OK;
}

int cmd_set_rec_timeout(MBoneSession& s, std::string& out, int argc, Args argv) {
    if (argc < 3) return TCL_OK;
    s.set_rec_timeout(scan_int(argv[2], 0));
    out = "1";
    return TCL_OK;
}

int cmd_no_auto_blank_skip(MBoneSession& s, std::string& out, int, Args) {
    s.set_auto_blank(0, 0);
    out = "1";
    return TCL_OK;
}

int cmd_set_ttl_warning(MBoneSession& s, std::string& out, int argc, Args argv) {
    if (argc < 3) return TCL_OK;
    s.set_ttl_warning(scan_int(argv[2], 0));
    out = "1";
    return TCL_OK;
}

int cmd_speed(MBoneSession& s, std::string&, int argc, Args argv) {
    if (argc != 3) return TCL_OK;
    float factor = scan_float(argv[2], 0.0f);
    float check;
    if (!std::isfinite(factor) || factor < 0.0f) {
        // Not a speed: nothing is stored or shown.
        check = -1.0f;
    } else if (factor == 0.0f) {
        check = s.get_speed();
    } else if (s.get_state() == MEDIA_PLAYING && factor != s.get_speed()) {
        s.stop();
        check = s.play(factor) == MBoneSession::SRC_DONE ? s.get_speed() : -1.0f;
    } else {
        s.set_speed(factor);
        check = factor;
    }
    if (check >= 0.0f) {
        char text[64];
        std::snprintf(text, sizeof text, "Set session speed to %1.1f.", static_cast<double>(factor));
        tcl()->print_msg_cleared(text);
    } else {
        release();
    }
    return TCL_OK;
}

int cmd_get_error(MBoneSession& s, std::string& out, int, Args) {
    out = s.get_error();
    return TCL_OK;
}

int cmd_read(MBoneSession& s, std::string& out, int, Args) {
    out = s.read_session_vars() == MBoneSession::READ_OK ? "1" : "0";
    return TCL_OK;
}

int cmd_delete(MBoneSession& s, std::string& out, int, Args) {
    out = s.del_session() == MBoneSession::SRC_DONE ? "0" : "1";
    return TCL_OK;
}

int cmd_mute(MBoneSession& s, std::string& out, int argc, Args argv, int mute) {
    if (argc < 3) return TCL_OK;
    out = s.set_mute_media(scan_int(argv[2], 0), mute) == MBoneSession::SRC_DONE ? "0" : "1";
    return TCL_OK;
}

int cmd_mute_media(MBoneSession& s, std::string& out, int argc, Args argv) {
    return cmd_mute(s, out, argc, argv, 1);
}

int cmd_unmute_media(MBoneSession& s, std::string& out, int argc, Args argv) {
    return cmd_mute(s, out, argc, argv, 0);
}

using Handler = int (*)(MBoneSession&, std::string&, int, Args);

struct Subcommand {
    const char* name;
    Handler handler;
};

// Compared exactly, in this order; the first match wins.
const Subcommand kSubcommands[] = {
    {"play", cmd_play},
    {"stop", cmd_stop},
    {"rec", cmd_rec},
    {"set_ff_rew_factor", cmd_set_ff_rew_factor},
    {"ff", cmd_ff},
    {"rew", cmd_rew},
    {"get_ts", cmd_get_ts},
    {"get_length", cmd_get_length},
    {"goto", cmd_goto},
    {"index", cmd_index},
    {"is_writable", cmd_is_writable},
    {"get_rec_enabled", cmd_get_rec_enabled},
    {"set_rec_enabled", cmd_set_rec_enabled},
    {"set_rec_disabled", cmd_set_rec_disabled},
    {"set_auto_blank_skip", cmd_set_auto_blank_skip},
    {"set_rec_timeout", cmd_set_rec_timeout},
    {"no_auto_blank_skip", cmd_no_auto_blank_skip},
    {"set_ttl_warning", cmd_set_ttl_warning},
    {"speed", cmd_speed},
    {"get_error", cmd_get_error},
    {"read", cmd_read},
    {"delete", cmd_delete},
    {"mute_media", cmd_mute_media},
    {"unmute_media", cmd_unmute_media},
};

}  // namespace

int kiv_ctrl_command(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]) {
    auto* session = static_cast<MBoneSession*>(data);
    std::string out;
    int rc = TCL_ERROR;
    if (argc < 2) {
        rc = unknown(out, argc, argv, 1);
        set_result(interp, out);
        return rc;
    }
    for (const Subcommand& c : kSubcommands)
        if (std::strcmp(argv[1], c.name) == 0) {
            rc = c.handler(*session, out, argc, argv);
            // Set last: the scripts evaluated meanwhile leave their own results.
            set_result(interp, out);
            return rc;
        }
    rc = unknown(out, argc, argv, 2);
    set_result(interp, out);
    return rc;
}

namespace {

std::string set_old_state(MBoneSession* s, int set_result) {
    const char* word = nullptr;
    switch (s->get_old_state()) {
    case MEDIA_PLAYING:
        if (s->play(0.0f) == MBoneSession::SRC_DONE) {
            // Playing, or already over (the rest was due at once).
            word = word_of(s->get_state());
            if (s->get_state() != MEDIA_PLAYING) release();
        } else {
            s->stop();
            release();
            word = "error";
        }
        break;
    case MEDIA_FORWARDING:
        word = "forwarding";
        if (s->ff(10) != MBoneSession::SRC_DONE) {
            s->stop();
            release();
            word = "error";
        }
        break;
    case MEDIA_REWINDING:
        word = "rewinding";
        if (s->rew(10) != MBoneSession::SRC_DONE) {
            s->stop();
            release();
            word = "error";
        }
        break;
    case MEDIA_STOPPED:
        break;
    default:
        release();
        word = "idle";
        break;
    }
    return set_result && word != nullptr ? word : "";
}

}  // namespace
