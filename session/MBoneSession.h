#pragma once
// The session controller: the one object that owns the media of the loaded
// session and carries out the transport operations the scripts ask for
// through the kiv_ctrl command (play, record, stop, fast forward, rewind,
// positioning, index marks and blank gaps).
//
// During playback the session paces all media as one timeline: each medium
// has read ahead its next sync unit, the schedule orders the media by the
// due time of that unit, and the session's deadline timer wakes the session
// at the moment the head of the schedule is due. That moment is taken on the
// monotonic clock in µs from the moment the session clock last started or
// was set (play start, jump): origin + (stamp - origin stamp) x 1000 / speed.
// It is never a sum of sleeps, so timer lateness does not accumulate, and it
// is not rounded to whole ms.
//
// Times are session time stamps: unsigned milliseconds from the start of the
// recording.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "loop/DeadlineTimer.h"
#include "loop/Timer.h"
#include "media/MBoneMedia.h"
#include "session/MediaSchedule.h"
#include "session/SessionClock.h"
#include "session/SessionReports.h"
#include "session/SessionSettings.h"
#include "storage/KivFile.h"

class MBoneSession;

// A timer that calls a member function of the session on every expiry.
class SessionTimer : public BoundTimer<MBoneSession> {
public:
    using BoundTimer::BoundTimer;
};

class MBoneSession : public MediaEvents {
public:
    // Where every session reports (the face sets it once at start); without
    // one the reports become log lines on standard error.
    static void set_reports(SessionReports* reports);
    // The session clock (the face sets it once at start).
    static void set_clock(SessionClock* clock);
    // What the session reads from its face (the face sets it once at
    // start); without any the defaults of SessionSettings apply.
    static void set_settings(SessionSettings* settings);

    // Results of the transport and navigation operations.
    enum session_rc {
        SRC_NO_MEDIA = 0,         // no media (or medium number 0 where one is required, or no such medium)
        SRC_DONE = 1,             // done, or already in the requested state
        SRC_REFUSED = 2,          // refused or failed
        SRC_NOTHING_TO_PLAY = 4,  // at the end with loop mode off
        SRC_NOT_POSSIBLE = 5,     // not possible in the current state
        SRC_NOT_WRITABLE = 8,     // the session's files are not writable
        SRC_NO_FURTHER = 9,       // no further index mark or blank gap in that direction
    };
    // Results of read_session_vars.
    enum read_rc { READ_OK = 1, READ_FAILED = 2, READ_ALREADY_OPEN = 6 };

    using MediaList = std::list<std::unique_ptr<MBoneMedia>>;

    // Reads whether recording is allowed, and opens the face's session
    // description when one is loaded; attaches the face's commands when
    // the state is stopped.
    MBoneSession();
    ~MBoneSession();
    MBoneSession(const MBoneSession&) = delete;
    MBoneSession& operator=(const MBoneSession&) = delete;

    // ---- media management -------------------------------------------------
    // Appends the medium, numbers it (1, 2, ...) and connects its events.
    int add_media(std::unique_ptr<MBoneMedia> m);
    // Takes the medium out of the session and hands it back.
    std::unique_ptr<MBoneMedia> del_media(MBoneMedia* m);
    // Stops and destroys every medium; the session stays, ready to read a
    // new description.
    int del_session();
    int set_mute_media(int n, int mute);
    // Builds the media from the face's session description.
    int read_session_vars();

    // ---- queries ----------------------------------------------------------
    int is_writable() const;
    unsigned get_session_length() const;
    unsigned get_media_length(int n) const;
    unsigned get_session_ts() const;
    unsigned get_media_ts(int n) const;

    // ---- settings ---------------------------------------------------------
    int set_rec_enabled(int on);
    int set_rec_timeout(int seconds);
    int set_auto_blank(int n, unsigned threshold);

    // ---- transport --------------------------------------------------------
    int play(float speed);
    int rec(int mode);
    int stop();
    int ff(int factor);
    int rew(int factor);
    int goto_start();
    int goto_end();
    int goto_ts(unsigned ts);
    // Undoes a start that failed at `medium`: the media before it go back
    // to `state`, and so does the session.
    int cancel_operation(MBoneMedia* medium, media_states state);
    // Silent report hook for per-medium failures inside session operations.
    void media_msg(media_rcs code, const std::string& where);

    // ---- scheduler and events ---------------------------------------------
    // The session timer's expiry: pacing loop, fast steps, display refresh.
    void ttimeout();
    // Events of the media (installed in each medium by add_media).
    void event_hdlr(int medium, media_rcs code, unsigned ts);
    // The media's events arrive here (and go on to event_hdlr).
    void media_event(int id, media_rcs code, unsigned ts) override { event_hdlr(id, code, ts); }

    // ---- disk space -------------------------------------------------------
    // The free-space guard's check, every kSpaceCheckMs while recording:
    // warns once when less than disk(warn_minutes) of recording remain at
    // the current data rate, and stops the recording before fewer than
    // disk(reserve_mib) MiB remain, so that index records and end marks
    // always fit.
    void space_check();
    // Free bytes for an unprivileged writer in the folder of the recording
    // files; kFreeUnknown when the file system does not say.
    static constexpr long long kFreeUnknown = -1;
    long long free_bytes() const;
    // Data rate of the running recording (bytes/s; 0 until measured).
    double data_rate() const { return rate_; }
    static constexpr int kSpaceCheckMs = 1000;
    static constexpr int kDefaultWarnMinutes = 10;
    static constexpr int kDefaultReserveMib = 16;

    // ---- index marks and blank gaps ---------------------------------------
    std::string set_index(int n, unsigned char kinds);
    int delete_index(int n, unsigned ts, unsigned char kinds);
    int delete_all_indices(int n, unsigned char kinds, int from_start);
    std::string get_first_index(int n, unsigned char kinds, int flag);
    std::string get_next_index(int n, unsigned char kinds);
    int goto_index(int direction, int n, unsigned char kinds);
    int goto_blank(int direction, int n, unsigned min_gap);

    // Text of one index record for the scripts: one quoted list element per
    // kind set in both the record and the mask.
    static std::string idx2str(const Kiv_Index& idx, unsigned char mask);

    // ---- accessors --------------------------------------------------------
    const std::string& get_error() const { return error_; }
    media_states get_state() const { return state_; }
    media_states get_old_state() const { return old_state_; }
    float get_speed() const { return speed_; }
    void set_speed(float speed) { speed_ = speed; }
    unsigned get_position() const { return position_; }
    unsigned get_length() const { return length_; }
    int get_rec_enabled() const { return rec_enabled_; }
    int get_active_media() const { return active_media_; }
    int get_recording_started() const { return recording_started_; }
    int nb_media() const { return static_cast<int>(media_.size()); }
    // Medium n (1-based; 0 is the first); null when there is no such medium.
    MBoneMedia* media(int n) const;
    int get_ff_rew_factor() const { return ff_rew_factor_; }
    void set_ff_rew_factor(int factor) { ff_rew_factor_ = factor; }
    int get_ttl_warning() const { return ttl_warning_; }
    void set_ttl_warning(int given) { ttl_warning_ = given; }
    int get_high_ttl_media() const { return high_ttl_media_; }
    int get_max_ttl() const { return max_ttl_; }
    const std::string& get_data_dir() const { return data_dir_; }
    MBoneMedia* get_blank_media() const { return blank_media_; }
    unsigned get_blank_threshold() const { return blank_threshold_; }
    unsigned char get_index_mask() const { return index_mask_; }
    void set_index_mask(unsigned char mask) { index_mask_ = mask; }
    bool timer_active() const { return pace_timer_.armed() || timer_.is_active(); }
    // The delay (ms) of the session timer as last armed.
    int last_wait_ms() const { return last_wait_ms_; }
    std::size_t schedule_size() const { return schedule_.size(); }
    // Due time (ms) of the earliest scheduled unit; -1 when none is.
    long long next_due() const { return schedule_.empty() ? -1 : schedule_.front().ts; }
    // The moment (monotonic clock, µs; loop::Clock::now_us()) at which a
    // unit stamped `ts` is due in the running playback.
    uint64_t due_moment(unsigned ts) const;
    // The moment the session timer was last armed for (µs).
    uint64_t armed_moment() const { return pace_timer_.due_us(); }

private:
    unsigned now_ms() const;
    int loop_mode() const;
    void pace();
    void end_of_session();
    // Loop mode: the next round starts from the event loop, never from
    // inside the round that ended.
    void loop_round_later();
    void start_loop_round();
    void realign();
    void stop_all_media(const char* where);
    // Automatic blank skip after a unit due at `t` was read for `m`, with
    // reference time `ref`; true when the session jumped.
    bool auto_blank_skip(MBoneMedia* m, unsigned t, unsigned ref);
    int fast_step(int factor, media_states dir);
    int navigate(int direction, int n, bool blank, unsigned char kinds, unsigned min_gap);
    // Wakes the session `delay_ms` from now (fast steps, loop rounds).
    void arm(int delay_ms);
    void cancel_timers();
    // Wakes the session at the moment `due_us` (µs, monotonic clock).
    void arm_at(uint64_t due_us);
    // Sets the session clock to `ms` and takes this moment as the origin of
    // the due moments.
    void set_position_clock(unsigned ms);
    void rebase(unsigned ms);
    // A recording ended by a write error or the guard: the engine is
    // stopped already; tells the window (alert, message line, log).
    void report_recording_end(const std::string& alert, const std::string& line);
    // The folder of the recording files.
    std::string recording_dir() const;
    // Warns once per recording when the free space above the reserve lasts
    // less than disk(warn_minutes) at the current rate.
    void warn_if_short(long long free, long long reserve);
    // Bytes all media have stored so far.
    uint64_t stored_bytes() const;

    std::string error_;
    MediaList media_;
    MediaScheduleQueue schedule_{100};
    // Waits of fixed length (fast steps, loop rounds).
    SessionTimer timer_{this, &MBoneSession::ttimeout};
    // The moment the next unit is due.
    loop::DeadlineTimer pace_timer_{[this] { ttimeout(); }};
    std::string data_dir_;
    media_states state_ = MEDIA_STOPPED;
    media_states old_state_ = MEDIA_STOPPED;
    float speed_ = 1.0f;
    unsigned position_ = 0;
    unsigned length_ = 0;
    unsigned last_sent_ = 0;
    int max_ttl_ = 0;
    int rec_enabled_ = 0;
    int active_media_ = 0;
    int ended_media_ = 0;
    int recording_started_ = 0;
    MBoneMedia* blank_media_ = nullptr;
    unsigned blank_threshold_ = 0;
    int ff_rew_factor_ = 10;
    int ttl_warning_ = 0;
    int high_ttl_media_ = 0;
    // Kinds remembered by "index get_first" for the following "index get_next".
    unsigned char index_mask_ = 0;
    // True while the face's commands are attached to this session.
    bool attached_ = false;
    // Counts starts and stops of playback, so that a pacing pass notices a
    // stop (or a new start) made by a script it let run.
    uint64_t generation_ = 0;
    // Session position at which the current playback started.
    unsigned play_start_ = 0;
    // The origin of the due moments: the session time stamp (ms) and the
    // monotonic moment (µs) at which the session clock last started or was
    // set, and the speed it runs at from there.
    unsigned origin_ts_ = 0;
    uint64_t origin_us_ = 0;
    float origin_speed_ = 1.0f;
    int last_wait_ms_ = -1;
    // A loop round waits for its start from the event loop.
    bool loop_round_due_ = false;

    SessionTimer guard_timer_{this, &MBoneSession::space_check};
    double rate_ = 0.0;          // bytes/s, smoothed
    uint64_t guard_bytes_ = 0;   // stored bytes at the last check
    uint64_t guard_time_ = 0;    // steady clock (ms) of the last check
    bool space_warned_ = false;  // the warning was given for this recording
    bool end_reported_ = false;  // the end of this recording was reported
};
