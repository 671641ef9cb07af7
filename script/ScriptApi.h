#pragma once
// The scripts' side of the engine's contract, in one place: every script
// procedure and window command the engine evaluates, and every global it
// reads. A failing evaluation by the engine ends the process, so each of
// these must exist once start-up has evaluated the scripts (a script test
// loads the real scripts and checks every name listed here).

namespace script_api {

// Procedures the engine evaluates (the main window's feedback, the dialogs,
// the time display).
inline constexpr const char* kProcedures[] = {
    "press_button", "release_button", "print_msg", "set_led", "clear_led", "AlertBox", "SetNumDisplay",
    "recording_failed", "recording_warning", "media_losses",
};

// Window commands the engine configures directly.
inline constexpr const char* kWindows[] = {
    ".kiv.position.slider",
    ".kiv.position.total_length.value",
    ".kiv.middle.right.bottom.skip_back",
    ".kiv.middle.right.bottom.skip_forw",
};

// Globals the engine reads; the per-medium elements
// session(media_list,<i>,media_type|media_ip|media_port|media_ttl|media_cid)
// exist once a session is filled in; session(media_list,<i>,media_rtpmap)
// (clocks of dynamic payload types) only where the session file names them.
inline constexpr const char* kGlobals[] = {
    "VERSION",
    "LAST_ALERT_RETURN",
    "num_display",
    "auto_blank_skip_time",
    "protocols(0)",
    "protocols(1)",
    "protocols(2)",
    "session(loaded)",
    "session(rec_enabled)",
    "session(loop_mode)",
    "session(rec_timeout)",
    "session(data_dir)",
    "session(file_prefix)",
    "session(nb_of_media)",
    "session(max_ttl)",
    "session(read_only)",
    "session(index_media)",
    "disk(warn_minutes)",
    "disk(reserve_mib)",
};

}  // namespace script_api
