/*
 * Carries the media's reports to the face and reads the media's settings from the scripts'
 * globals. Reports become procedure calls through KivTcl's eval_words, with each number passed as
 * a decimal word. Settings that may be absent are read with Tcl_GetVar2 and parsed without an
 * interpreter, so a bad value leaves no error text behind. A function-local static supplies the
 * single instance.
 */
#include "script/ScriptFeedback.h"

#include <string>

#include <tcl.h>

#include "script/KivTcl.h"
#include "script/ScriptApi.h"

void ScriptFeedback::set_led(int medium, int state) {
    KivTcl::instance()->eval_words({script_api::kSetLed, std::to_string(medium), std::to_string(state)});
}

void ScriptFeedback::clear_led(int medium) {
    KivTcl::instance()->eval_words({script_api::kClearLed, std::to_string(medium)});
}

void ScriptFeedback::losses(int medium, const MediaLosses& l) {
    KivTcl::instance()->eval_words({script_api::kMediaLosses, std::to_string(medium), std::to_string(l.malformed),
                                    std::to_string(l.cut_short), std::to_string(l.overflow)});
}

void ScriptFeedback::silence(int medium, bool raised, uint64_t secs) {
    Tcl_CmdInfo info;
    // Tcl_GetCommandInfo gives 0 when no media_silence command exists; nothing is evaluated then,
    // because a failed evaluation by the engine ends the process.
    if (Tcl_GetCommandInfo(KivTcl::instance()->interp(), script_api::kMediaSilence, &info) == 0) return;
    KivTcl::instance()->eval_words(
        {script_api::kMediaSilence, std::to_string(medium), raised ? "1" : "0", std::to_string(secs)});
}

int ScriptFeedback::silence_secs() {
    const char* text = Tcl_GetVar2(KivTcl::instance()->interp(), script_api::kQualitySilenceSecs, nullptr, TCL_GLOBAL_ONLY);
    int secs = 0;
    // An unset, non-integer or negative value (for example "-5" or "abc") gives -1, while "0"
    // gives 0.
    if (text == nullptr || Tcl_GetInt(nullptr, text, &secs) != TCL_OK || secs < 0) return -1;
    return secs;
}

int ScriptFeedback::record_timeout() { return KivTcl::instance()->int_var(script_api::kSessionRecTimeout); }

bool ScriptFeedback::keep_recorded_time_stamps() {
    // An optional variable: unset means the default, without a message.
    Tcl_Interp* interp = KivTcl::instance()->interp();
    const char* v = Tcl_GetVar2(interp, script_api::kSessionKeepRtpTs, nullptr, TCL_GLOBAL_ONLY);
    int on = 0;
    // Tcl_GetBoolean accepts words such as 1, yes, true and on; "no" or an unparsable value gives
    // false.
    return v != nullptr && Tcl_GetBoolean(nullptr, v, &on) == TCL_OK && on != 0;
}

ScriptFeedback* ScriptFeedback::instance() {
    static ScriptFeedback feedback;
    return &feedback;
}
