#pragma once
// The media's feedback shown by the scripts: the procedures set_led,
// clear_led and media_losses of the face (the window's lamps and message
// line, or the tool's log); and the media's settings read from the
// scripts' session variables.

#include "media/MediaReports.h"

class ScriptFeedback : public MediaFeedback, public MediaSettings {
public:
    void set_led(int medium, int state) override;
    void clear_led(int medium) override;
    void losses(int medium, const MediaLosses& losses) override;
    // media_silence, when the face defines it (an engine test without the
    // scripts does not).
    void silence(int medium, bool raised, uint64_t secs) override;
    // session(rec_timeout); -1 and a logged line when missing.
    int record_timeout() override;
    // quality(silence_secs); -1 (the default) when missing or not a number.
    int silence_secs() override;
    // session(keep_rtp_ts) when it is set and true; false otherwise.
    bool keep_recorded_time_stamps() override;

    // The one instance, for MBoneMedia::set_feedback and set_settings.
    static ScriptFeedback* instance();
};
