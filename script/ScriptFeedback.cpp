#include "script/ScriptFeedback.h"

#include <string>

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

int ScriptFeedback::record_timeout() { return KivTcl::instance()->int_var(script_api::kSessionRecTimeout); }

bool ScriptFeedback::keep_recorded_time_stamps() {
    // An optional variable: unset means the default, without a message.
    Tcl_Interp* interp = KivTcl::instance()->interp();
    const char* v = Tcl_GetVar2(interp, script_api::kSessionKeepRtpTs, nullptr, TCL_GLOBAL_ONLY);
    int on = 0;
    return v != nullptr && Tcl_GetBoolean(nullptr, v, &on) == TCL_OK && on != 0;
}

ScriptFeedback* ScriptFeedback::instance() {
    static ScriptFeedback feedback;
    return &feedback;
}
