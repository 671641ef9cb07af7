#pragma once
// What a medium reports, and to whom: its events to whoever runs it (the
// session), and its feedback (the activity lamp, losses) to the face that
// shows them. Media know only these interfaces, never the session, the
// interpreter or a window.

#include <cstdint>

#include "media/MediaCodes.h"

// Events of a medium: (medium id, code, time stamp in ms).
class MediaEvents {
public:
    virtual ~MediaEvents() = default;
    virtual void media_event(int id, media_rcs code, unsigned ts) = 0;
};

// Datagrams a medium lost while recording, by cause.
struct MediaLosses {
    uint64_t malformed = 0;  // dropped as malformed (bad lengths, headers, versions)
    uint64_t cut_short = 0;  // longer than the receive buffer: never stored in part
    uint64_t overflow = 0;   // dropped by the kernel, the receive buffer being full
    uint64_t total() const { return malformed + cut_short + overflow; }
};

// What the face sets for the media: the record time-out in seconds (0 or
// less: none), read when a recording starts.
class MediaSettings {
public:
    virtual ~MediaSettings() = default;
    virtual int record_timeout() = 0;
    // Seconds without data that raise a recording medium's silence alarm:
    // 0 for none, less than 0 for the default.
    virtual int silence_secs() { return -1; }
    // True to send RTP time stamps as recorded (for analysis) instead of
    // re-deriving them from the send time; read when playback starts.
    virtual bool keep_recorded_time_stamps() { return false; }
};

// Feedback of the media (medium numbers from 1; medium 0 shows nothing).
class MediaFeedback {
public:
    virtual ~MediaFeedback() = default;
    // The medium's lamp: 1 playing, 2 recording.
    virtual void set_led(int medium, int state) = 0;
    virtual void clear_led(int medium) = 0;
    // New losses while recording, counted from the start of the recording.
    virtual void losses(int medium, const MediaLosses& losses) = 0;
    // A recording medium heard nothing for `secs` seconds (raised), or
    // hears data again after `secs` seconds (cleared).
    virtual void silence(int medium, bool raised, uint64_t secs) {
        (void)medium, (void)raised, (void)secs;
    }
};
