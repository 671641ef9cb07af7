/*
 * Passes each session report on to the face's scripts. Messages, buttons and alerts use KivTcl's
 * own helpers. The two recording reports evaluate recording_warning and recording_failed, with
 * each text as a separate word.
 */
#include "script/ScriptSessionReports.h"

#include "script/KivTcl.h"
#include "script/ScriptApi.h"

void ScriptSessionReports::message(std::string_view text) { KivTcl::instance()->print_msg(text); }
void ScriptSessionReports::message_cleared(std::string_view text) { KivTcl::instance()->print_msg_cleared(text); }
void ScriptSessionReports::press_button(std::string_view button) { KivTcl::instance()->press_button(button); }
void ScriptSessionReports::release_button(std::string_view button) { KivTcl::instance()->release_button(button); }
void ScriptSessionReports::alert_error(std::string_view text) { KivTcl::instance()->alert_error(text); }
// The answer comes back from the face; MBoneSession::play takes 1 as a refusal and does not play.
int ScriptSessionReports::alert_warning(std::string_view text) { return KivTcl::instance()->alert_warning(text); }

void ScriptSessionReports::recording_warning(std::string_view text) {
    KivTcl::instance()->eval_words({script_api::kRecordingWarning, text});
}

void ScriptSessionReports::recording_failed(std::string_view alert, std::string_view line) {
    // The alert text is for a dialog and the line is for a one-line message; both go as separate
    // words.
    KivTcl::instance()->eval_words({script_api::kRecordingFailed, alert, line});
}

ScriptSessionReports* ScriptSessionReports::instance() {
    // Built on the first call and shared by every later one.
    static ScriptSessionReports reports;
    return &reports;
}
