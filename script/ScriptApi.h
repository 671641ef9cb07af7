#pragma once
// The scripts' side of the engine's contract, in one place: every script
// procedure and window command the engine evaluates, and every global it
// reads. The engine's calls use these names and no others (a test scans the
// engine's sources for names written out elsewhere). A failing evaluation by
// the engine ends the process, so each of these must exist once start-up
// has evaluated the scripts (a script test loads the real scripts and
// checks every name listed here; a face without a window, such as the
// command-line tool, defines every procedure too).

namespace script_api {

// Procedures the engine evaluates (the main window's feedback, the dialogs,
// the time display).
inline constexpr const char* kPressButton = "press_button";
inline constexpr const char* kReleaseButton = "release_button";
inline constexpr const char* kPrintMsg = "print_msg";
inline constexpr const char* kSetLed = "set_led";
inline constexpr const char* kClearLed = "clear_led";
inline constexpr const char* kAlertBox = "AlertBox";
inline constexpr const char* kSetNumDisplay = "SetNumDisplay";
inline constexpr const char* kRecordingFailed = "recording_failed";
inline constexpr const char* kRecordingWarning = "recording_warning";
inline constexpr const char* kMediaLosses = "media_losses";
// A recording medium heard nothing for a while, or hears data again.
inline constexpr const char* kMediaSilence = "media_silence";
// The window program's start-up evaluates this once the session exists.
inline constexpr const char* kParseCmdLine = "parse_cmd_line";

inline constexpr const char* kProcedures[] = {
    kPressButton, kReleaseButton,   kPrintMsg,         kSetLed,      kClearLed,     kAlertBox,
    kSetNumDisplay, kRecordingFailed, kRecordingWarning, kMediaLosses, kMediaSilence, kParseCmdLine,
};

// Window commands the engine configures directly (only when they exist).
inline constexpr const char* kPositionSlider = ".kiv.position.slider";
inline constexpr const char* kTotalLength = ".kiv.position.total_length.value";
inline constexpr const char* kSkipBack = ".kiv.middle.right.bottom.skip_back";
inline constexpr const char* kSkipForw = ".kiv.middle.right.bottom.skip_forw";

inline constexpr const char* kWindows[] = {kPositionSlider, kTotalLength, kSkipBack, kSkipForw};

// Globals the engine reads; the per-medium elements
// session(media_list,<i>,media_type|media_ip|media_port|media_ttl|media_cid)
// exist once a session is filled in; session(media_list,<i>,media_rtpmap)
// (clocks of dynamic payload types) only where the session file names them.
inline constexpr const char* kVersion = "VERSION";
inline constexpr const char* kLastAlertReturn = "LAST_ALERT_RETURN";
inline constexpr const char* kNumDisplay = "num_display";
inline constexpr const char* kAutoBlankSkipTime = "auto_blank_skip_time";
inline constexpr const char* kProtocols = "protocols";  // array: protocols(<media type>)
inline constexpr const char* kProtocol0 = "protocols(0)";
inline constexpr const char* kProtocol1 = "protocols(1)";
inline constexpr const char* kProtocol2 = "protocols(2)";
inline constexpr const char* kSessionLoaded = "session(loaded)";
inline constexpr const char* kSessionRecEnabled = "session(rec_enabled)";
inline constexpr const char* kSessionLoopMode = "session(loop_mode)";
inline constexpr const char* kSessionRecTimeout = "session(rec_timeout)";
inline constexpr const char* kSessionKeepRtpTs = "session(keep_rtp_ts)";
inline constexpr const char* kSessionDataDir = "session(data_dir)";
inline constexpr const char* kSessionFilePrefix = "session(file_prefix)";
inline constexpr const char* kSessionNbOfMedia = "session(nb_of_media)";
inline constexpr const char* kSessionMaxTtl = "session(max_ttl)";
inline constexpr const char* kSessionReadOnly = "session(read_only)";
inline constexpr const char* kSessionIndexMedia = "session(index_media)";
inline constexpr const char* kSessionStartRecording = "session(start_recording)";
inline constexpr const char* kDisk = "disk";  // array: disk(warn_minutes), disk(reserve_mib)
inline constexpr const char* kDiskWarnMinutes = "disk(warn_minutes)";
inline constexpr const char* kDiskReserveMib = "disk(reserve_mib)";
// Seconds without data that raise a recording medium's silence alarm (0: none).
inline constexpr const char* kQualitySilenceSecs = "quality(silence_secs)";

inline constexpr const char* kGlobals[] = {
    kVersion,           kLastAlertReturn,   kNumDisplay,       kAutoBlankSkipTime, kProtocol0,
    kProtocol1,         kProtocol2,         kSessionLoaded,    kSessionRecEnabled, kSessionLoopMode,
    kSessionRecTimeout, kSessionDataDir,    kSessionFilePrefix, kSessionNbOfMedia, kSessionMaxTtl,
    kSessionReadOnly,   kSessionIndexMedia, kSessionStartRecording, kDiskWarnMinutes, kDiskReserveMib,
    kQualitySilenceSecs,
};

}  // namespace script_api
