#pragma once
// The session's reports shown by the scripts of the face: print_msg, the
// button procedures, AlertBox, recording_warning and recording_failed.

#include "session/SessionReports.h"

class ScriptSessionReports : public SessionReports {
public:
    void message(std::string_view text) override;
    void message_cleared(std::string_view text) override;
    void press_button(std::string_view button) override;
    void release_button(std::string_view button) override;
    void alert_error(std::string_view text) override;
    int alert_warning(std::string_view text) override;
    void recording_warning(std::string_view text) override;
    void recording_failed(std::string_view alert, std::string_view line) override;

    // The one instance, for MBoneSession::set_reports.
    static ScriptSessionReports* instance();
};
