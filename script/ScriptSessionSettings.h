#pragma once
// The session's settings kept by the scripts: the session description in
// the global `session` array (with `protocols` and `auto_blank_skip_time`),
// the switches session(rec_enabled) and session(loop_mode), the disk limits
// in the array `disk`; a session ready to be driven gets the kiv_ctrl
// command.

#include "session/SessionSettings.h"

class ScriptSessionSettings : public SessionSettings {
public:
    int rec_enabled() const override;
    bool description_loaded() const override;
    SessionPlan description() const override;
    int loop_mode() const override;
    int disk_option(const char* name, int fallback) const override;
    // Registers kiv_ctrl for the session; removes only its own command.
    void attach(MBoneSession* session) override;
    void detach(MBoneSession* session) override;

    // The one instance, for MBoneSession::set_settings.
    static ScriptSessionSettings* instance();
};
