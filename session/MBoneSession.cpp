#include "session/MBoneSession.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <map>

#include "loop/Clock.h"
#include "loop/DeadlineTimer.h"
#include "loop/Events.h"
#include "media/RTPMedia.h"
#include "net/McastAddress.h"

namespace {

// The session's diagnostics: one line "MBoneSession<text>" each, on
// standard error (standard output belongs to the results of a tool).
void log(const std::string& text) { std::fprintf(stderr, "MBoneSession%s\n", text.c_str()); }

// Where the session's reports go: the face's, or log lines on standard
// error where no face installed one (benchmarks).
class LogReports : public SessionReports {
public:
    void message(std::string_view text) override { report("message", text); }
    void message_cleared(std::string_view text) override { report("message", text); }
    void press_button(std::string_view button) override { report("pressed", button); }
    void release_button(std::string_view button) override { report("released", button); }
    void alert_error(std::string_view text) override { report("error", text); }
    int alert_warning(std::string_view text) override {
        report("warning", text);
        return 0;
    }
    void recording_warning(std::string_view text) override { report("warning", text); }
    void recording_failed(std::string_view alert, std::string_view) override { report("error", alert); }

private:
    static void report(const char* kind, std::string_view text) {
        if (!text.empty()) log(" " + std::string(kind) + ": " + std::string(text));
    }
};

SessionReports* installed_reports = nullptr;

SessionReports* reports() {
    static LogReports log_reports;
    return installed_reports != nullptr ? installed_reports : &log_reports;
}

// The session clock the face installed; without it nothing can be timed.
SessionClock* installed_clock = nullptr;

SessionClock* session_clock() {
    if (installed_clock == nullptr) {
        log(": no session clock installed");
        std::exit(1);
    }
    return installed_clock;
}

bool succeeded(media_rcs rc) { return rc == MRC_OK || rc == MRC_OK_LAST; }

// A unit can never be due after the end of the session: a record whose time
// stamp lies beyond the recorded length (a damaged file) is played at the
// end instead of stalling the session.
unsigned due_time(unsigned ts, unsigned length) { return ts > length ? length : ts; }

uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The settings where no face installed any: an empty session that
// records nothing, loop mode off, the default disk limits.
class DefaultSettings : public SessionSettings {
public:
    int rec_enabled() const override { return 0; }
    bool description_loaded() const override { return false; }
    SessionPlan description() const override { return {}; }
    int loop_mode() const override { return 0; }
    int disk_option(const char*, int fallback) const override { return fallback; }
    void attach(MBoneSession*) override {}
    void detach(MBoneSession*) override {}
};

SessionSettings* installed_settings = nullptr;

SessionSettings* settings() {
    static DefaultSettings default_settings;
    return installed_settings != nullptr ? installed_settings : &default_settings;
}

// A whole-number disk limit; `fallback` when it is missing or not a number.
int option_value(const char* element, int fallback) { return settings()->disk_option(element, fallback); }

// The names of the eight kinds, in the order idx2str lists them.
struct KindName {
    unsigned char bit;
    const char* name;
};
const KindName kKindOrder[] = {
    {USER1, "USER-INDEX (1)"}, {USER2, "USER-INDEX (2)"}, {USER3, "USER-INDEX (3)"},
    {USER4, "USER-INDEX (4)"}, {USER5, "USER-INDEX (5)"}, {NEW_FMT, "NEW-FORMAT"},
    {NEW_SP, "NEW-SPEAKER"},   {NEW_TS, "NEW-SYNC-UNIT"},
};

constexpr long long kMiB = 1024 * 1024;

std::string blank_message(long long ms) {
    return "Blank skiped " + std::to_string(ms / 1000) + " secs.";
}

}  // namespace

void MBoneSession::set_reports(SessionReports* reports) { installed_reports = reports; }
void MBoneSession::set_clock(SessionClock* clock) { installed_clock = clock; }
void MBoneSession::set_settings(SessionSettings* s) { installed_settings = s; }

MBoneSession::MBoneSession() {
    session_clock()->set(0, 1.0f);
    SessionSettings* s = settings();
    rec_enabled_ = s->rec_enabled();
    if (s->description_loaded()) {
        if (read_session_vars() != READ_OK) state_ = MEDIA_INVALID;
    }
    if (state_ == MEDIA_STOPPED) {
        s->attach(this);
        attached_ = true;
    }
}

MBoneSession::~MBoneSession() {
    // A session that still records or plays is closed properly first, so
    // that every recording gets its end mark and nothing is left sending.
    if (state_ != MEDIA_STOPPED && state_ != MEDIA_INVALID) stop();
    cancel_timers();
    schedule_.clear();
    length_ = position_ = 0;
    blank_media_ = nullptr;
    media_.clear();
    if (attached_) settings()->detach(this);
}

// ---------------------------------------------------------------------------
// media management

MBoneMedia* MBoneSession::media(int n) const {
    if (n < 0 || media_.empty() || n > static_cast<int>(media_.size())) return nullptr;
    auto it = media_.begin();
    for (int i = 1; i < n; ++i) ++it;
    return it->get();
}

int MBoneSession::add_media(std::unique_ptr<MBoneMedia> m) {
    MBoneMedia* raw = m.get();
    media_.push_back(std::move(m));
    raw->install_event_hdlr(this, static_cast<int>(media_.size()));
    length_ = get_session_length();
    session_clock()->update_total_length(length_);
    return SRC_DONE;
}

std::unique_ptr<MBoneMedia> MBoneSession::del_media(MBoneMedia* m) {
    std::unique_ptr<MBoneMedia> out;
    for (auto it = media_.begin(); it != media_.end(); ++it) {
        if (it->get() == m) {
            out = std::move(*it);
            media_.erase(it);
            break;
        }
    }
    if (blank_media_ == m) blank_media_ = nullptr;
    length_ = get_session_length();
    return out;
}

int MBoneSession::del_session() {
    if (state_ != MEDIA_STOPPED) stop();
    reports()->release_button("");
    cancel_timers();
    schedule_.clear();
    length_ = position_ = 0;
    session_clock()->set(0, 1.0f);
    session_clock()->update_total_length(0);
    blank_media_ = nullptr;
    media_.clear();
    active_media_ = 0;
    return SRC_DONE;
}

int MBoneSession::set_mute_media(int n, int mute) {
    MBoneMedia* m = media(n);
    if (m == nullptr) return SRC_NO_MEDIA;
    // The medium shows the marking at once while playing and closes or
    // reopens its read handlers while recording.
    m->set_mute(mute);
    return SRC_DONE;
}

// ---------------------------------------------------------------------------
// queries

int MBoneSession::is_writable() const {
    if (media_.empty()) return 0;
    for (const auto& m : media_)
        if (!m->is_writable()) return 0;
    return 1;
}

unsigned MBoneSession::get_session_length() const {
    unsigned len = 0;
    for (const auto& m : media_) {
        unsigned l = m->get_length();
        if (l > len) len = l;
    }
    return len;
}

unsigned MBoneSession::get_media_length(int n) const {
    if (media_.empty()) return 0;
    if (n == 0) return get_session_length();
    MBoneMedia* m = media(n);
    return m != nullptr ? m->get_length() : 0;
}

unsigned MBoneSession::get_session_ts() const {
    if (media_.empty()) return 0;
    unsigned max = 0;
    unsigned last = 0;
    unsigned longest = 0;
    bool all_at_end = true;
    std::size_t at_end_or_behind = 0;
    for (const auto& m : media_) {
        unsigned t = m->get_ts();
        unsigned l = m->get_length();
        last = t;
        longest = std::max(longest, l);
        if (t != l) all_at_end = false;
        if (t == l || t <= max)
            ++at_end_or_behind;
        else
            max = t;
    }
    // With every medium at its end the session stands at its end, the
    // longest medium's length, whichever medium happens to be listed last.
    if (all_at_end) return longest;
    return at_end_or_behind == media_.size() ? last : max;
}

unsigned MBoneSession::get_media_ts(int n) const {
    if (media_.empty()) return 0;
    if (n == 0) return get_session_ts();
    MBoneMedia* m = media(n);
    return m != nullptr ? m->get_ts() : 0;
}

// ---------------------------------------------------------------------------
// settings

int MBoneSession::set_rec_enabled(int on) {
    if (!is_writable() && on == 1) return SRC_NOT_WRITABLE;
    if (on == rec_enabled_) return SRC_DONE;
    rec_enabled_ = on;
    int failed = 0;
    for (auto& m : media_) {
        if (on == 1 && !m->is_writable()) {
            media_msg(MRC_NOT_WRITABLE, "MBoneSession::rec_enabled()");
            ++failed;
        } else {
            m->set_rec_enabled(on);
        }
    }
    if (failed) {
        rec_enabled_ = 0;
        return SRC_REFUSED;
    }
    reports()->message_cleared(on ? "Recording enabled." : "Recording disabled.");
    return SRC_DONE;
}

int MBoneSession::set_rec_timeout(int seconds) {
    for (auto& m : media_) m->set_rec_timeout(seconds);
    return SRC_DONE;
}

int MBoneSession::set_auto_blank(int n, unsigned threshold) {
    blank_media_ = n == 0 ? nullptr : media(n);
    blank_threshold_ = threshold;
    return SRC_DONE;
}

// ---------------------------------------------------------------------------
// helpers

unsigned MBoneSession::now_ms() const {
    double t = session_clock()->get_time();
    if (!(t > 0)) return 0;
    if (t >= 4294967295.0) return 4294967295u;
    // Whole milliseconds reached: a unit is never sent before its time.
    return static_cast<unsigned>(t);
}

int MBoneSession::loop_mode() const {
    // A missing or malformed variable (-1) counts as loop mode on.
    return settings()->loop_mode();
}

void MBoneSession::cancel_timers() {
    timer_.cancel();
    pace_timer_.cancel();
}

void MBoneSession::arm(int delay_ms) {
    cancel_timers();
    last_wait_ms_ = delay_ms < 0 ? 0 : delay_ms;
    timer_.msched(last_wait_ms_);
}

void MBoneSession::arm_at(uint64_t due_us) {
    cancel_timers();
    const uint64_t now = loop::Clock::now_us();
    last_wait_ms_ = due_us > now ? static_cast<int>(std::min<uint64_t>((due_us - now) / 1000u, INT_MAX)) : 0;
    pace_timer_.arm_at(due_us);
}

uint64_t MBoneSession::due_moment(unsigned ts) const {
    // Signed: a unit stamped before the origin (a file out of time order, a
    // unit read ahead before a jump back) is due at once. Rounded up to the
    // next µs, so that no unit leaves before its time.
    const double offset_ms = static_cast<double>(static_cast<long long>(ts) - static_cast<long long>(origin_ts_));
    const auto offset_us = static_cast<long long>(std::ceil(offset_ms * 1000.0 / static_cast<double>(origin_speed_)));
    const long long at = static_cast<long long>(origin_us_) + offset_us;
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

void MBoneSession::rebase(unsigned ms) {
    origin_ts_ = ms;
    origin_us_ = loop::Clock::now_us();
    origin_speed_ = speed_ > 0.0f ? speed_ : 1.0f;
}

void MBoneSession::set_position_clock(unsigned ms) {
    session_clock()->set(ms, speed_);
    rebase(ms);
}

void MBoneSession::media_msg(media_rcs, const std::string&) {
    // Per-medium failures inside session-wide operations are not shown; the
    // operation goes on with the other media.
}

void MBoneSession::stop_all_media(const char* where) {
    for (auto& m : media_) {
        media_rcs rc = m->media_change_state(MEDIA_STOPPED, 0, 0);
        if (!succeeded(rc)) media_msg(rc, where);
    }
}

int MBoneSession::cancel_operation(MBoneMedia* medium, media_states state) {
    for (auto& m : media_) {
        if (m.get() == medium) break;
        media_rcs rc = m->media_change_state(state, 0, 0);
        if (!succeeded(rc)) media_msg(rc, "MBoneSession::cancel_operation()");
    }
    old_state_ = state_;
    state_ = state;
    reports()->release_button("");
    return SRC_DONE;
}

bool MBoneSession::auto_blank_skip(MBoneMedia* m, unsigned t, unsigned ref) {
    if (blank_threshold_ == 0 || m != blank_media_ || t <= ref || t - ref < blank_threshold_) return false;
    // The jump goes to the medium's next record; in a file whose records
    // are out of time order that may lie behind the unit just read, and
    // jumping back there would read the same gap again and again.
    const unsigned target = m->get_ts();
    if (target < t) return false;
    reports()->message_cleared(blank_message(static_cast<long long>(t - ref)));
    goto_ts(target);
    return true;
}

// ---------------------------------------------------------------------------
// transport

int MBoneSession::play(float speed) {
    if (media_.empty()) return SRC_NO_MEDIA;
    // Only a finite positive factor is a speed; 0 keeps the current one.
    if (speed != 0.0f && std::isfinite(speed) && speed > 0.0f) speed_ = speed;

    switch (state_) {
    case MEDIA_STOPPED:
        break;
    case MEDIA_PLAYING:
        return SRC_DONE;
    case MEDIA_FORWARDING:
    case MEDIA_REWINDING:
        stop();
        return play(speed_);
    default:
        return SRC_NOT_POSSIBLE;
    }

    if (position_ >= length_) {
        if (loop_mode() == 0) return SRC_NOTHING_TO_PLAY;
        // Loop mode plays a session that stands at its end from the start;
        // played from the end it would only find the end mark there.
        if (length_ != 0) goto_start();
    }

    if (!ttl_warning_ && high_ttl_media_ != 0) {
        std::string text = " Your session has " + std::to_string(high_ttl_media_) +
                           " media with a ttl higher than 16. \nAre you sure you want to play your session "
                           "with this scope? \n\nIf not press \"Cancel\" and change the ttl in \"Edit "
                           "Session\" in the \"Session\" menu. \n\nTo play your session with this ttl press "
                           "\"Ok\".";
        if (reports()->alert_warning(text) == 1) return SRC_REFUSED;
        ttl_warning_ = 1;
    }

    // Wake-ups at their moment, not up to 50 µs after it.
    loop::tighten_timer_slack();
    schedule_.clear();
    cancel_timers();
    ++generation_;
    old_state_ = MEDIA_STOPPED;
    state_ = MEDIA_PLAYING;
    active_media_ = ended_media_ = 0;
    last_sent_ = 0;
    const unsigned start = position_;
    play_start_ = start;
    long long delay = 0;

    int number = 0;
    for (auto& p : media_) {
        ++number;
        MBoneMedia* m = p.get();
        if (m->media_change_state(MEDIA_PLAYING, 0, 0) != MRC_OK) continue;
        unsigned t = 0;
        media_rcs rc = m->read_next_sync_unit(&t, speed_, 1);
        const unsigned last_due = due_time(t, length_);
        if (succeeded(rc) ||
            (rc == MRC_END_OF_FILE && (last_due > position_ || (last_due == position_ && m->has_pending_unit())))) {
            // A medium whose last record lies ahead, or is due right now and
            // was never sent, plays it before it ends.
            unsigned due = due_time(t, length_);
            ++active_media_;
            last_sent_ = due;
            schedule_.enqueue(static_cast<int>(due), m, number, rc == MRC_END_OF_FILE);
            if (auto_blank_skip(m, due, position_))
                delay = 0;
            else
                delay = static_cast<long long>(schedule_.front().ts) - static_cast<long long>(position_);
        } else if (rc == MRC_END_OF_FILE) {
            ++ended_media_;
        } else {
            schedule_.clear();
            cancel_operation(m, MEDIA_STOPPED);
            media_msg(rc, "MBoneSession::play()");
            reports()->alert_error(m->get_error_msg());
            return SRC_REFUSED;
        }
    }

    if (active_media_ > 0) {
        // The due moments count from here: the first unit due now goes out
        // at once, as punctual as the rest.
        session_clock()->start(position_, speed_, 0);
        rebase(position_);
        if (delay < 1)
            ttimeout();
        else
            arm_at(due_moment(static_cast<unsigned>(schedule_.front().ts)));
        return SRC_DONE;
    }
    if (ended_media_ == 0) {
        // No medium accepted the playing state: the session is not playing.
        old_state_ = MEDIA_STOPPED;
        state_ = MEDIA_STOPPED;
        return SRC_NO_MEDIA;
    }
    // Every medium is at its end.
    stop();
    goto_end();
    // Looping restarts from the start, unless this play already started
    // there and found nothing: that would only repeat itself.
    if (length_ != 0 && loop_mode() != 0 && start != 0) {
        goto_start();
        play(0.0f);
        return SRC_DONE;
    }
    reports()->release_button("");
    reports()->message_cleared("Nothing to play.");
    return SRC_NOTHING_TO_PLAY;
}

int MBoneSession::rec(int mode) {
    active_media_ = 0;
    if (media_.empty()) return SRC_NO_MEDIA;
    if (!is_writable()) return SRC_NOT_WRITABLE;
    if (state_ == MEDIA_RECORDING) return SRC_DONE;
    if (state_ != MEDIA_STOPPED) return SRC_NOT_POSSIBLE;
    if (position_ < length_) {
        reports()->alert_error("Recording can only be started\nat the end of the session.");
        return SRC_REFUSED;
    }
    const long long free = free_bytes();
    const long long reserve = option_value("reserve_mib", kDefaultReserveMib) * kMiB;
    if (free != kFreeUnknown && free < reserve) {
        const std::string text = "Recording not started: only " + std::to_string(free / kMiB) + " MiB free in " +
                                 recording_dir() + " (" + std::to_string(reserve / kMiB) + " MiB are kept free).";
        log("::rec(): " + text);
        reports()->alert_error(text);
        return SRC_REFUSED;
    }
    goto_end();
    old_state_ = MEDIA_STOPPED;
    for (auto& p : media_) {
        MBoneMedia* m = p.get();
        media_rcs rc = m->media_change_state(MEDIA_RECORDING, position_, mode);
        if (rc != MRC_OK) {
            reports()->alert_error(m->get_error_msg());
            media_msg(rc, "MBoneSession::rec()");
            cancel_operation(m, MEDIA_STOPPED);
            return SRC_REFUSED;
        }
        ++active_media_;
    }
    recording_started_ = mode;
    if (mode == 0)
        reports()->message("Waiting for the first data to arrive...");
    else
        session_clock()->start(position_, 1.0f, 1);
    state_ = MEDIA_RECORDING;
    for (auto& m : media_) m->record_now();
    space_warned_ = false;
    end_reported_ = false;
    // The rate of the last recording, when there was one, tells already
    // whether the space will last.
    warn_if_short(free, reserve);
    guard_bytes_ = stored_bytes();
    guard_time_ = steady_ms();
    guard_timer_.cancel();
    guard_timer_.msched(kSpaceCheckMs);
    return SRC_DONE;
}

// ---------------------------------------------------------------------------
// disk space

std::string MBoneSession::recording_dir() const {
    if (media_.empty()) return data_dir_.empty() ? "." : data_dir_;
    const std::string& name = media_.front()->get_media_filename();
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

long long MBoneSession::free_bytes() const {
    struct statvfs st {};
    if (statvfs(recording_dir().c_str(), &st) != 0) return kFreeUnknown;
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

uint64_t MBoneSession::stored_bytes() const {
    uint64_t n = 0;
    for (auto& m : media_) n += m->get_media_file().stored_bytes();
    return n;
}

void MBoneSession::space_check() {
    if (state_ != MEDIA_RECORDING) return;
    const uint64_t now = steady_ms();
    const uint64_t bytes = stored_bytes();
    if (now > guard_time_ && bytes >= guard_bytes_) {
        double current = static_cast<double>(bytes - guard_bytes_) * 1000.0 / static_cast<double>(now - guard_time_);
        rate_ = rate_ > 0.0 ? 0.5 * rate_ + 0.5 * current : current;
    }
    guard_bytes_ = bytes;
    guard_time_ = now;

    const long long free = free_bytes();
    const long long reserve = option_value("reserve_mib", kDefaultReserveMib) * kMiB;
    if (free != kFreeUnknown && free < reserve) {
        // Stopped cleanly while the index records and end marks still fit.
        const std::string dir = recording_dir();
        stop();
        reports()->release_button("");
        report_recording_end("Recording stopped: less than " + std::to_string(reserve / kMiB) +
                                 " MiB of disk space left in\n" + dir + ".",
                             "Recording stopped: disk almost full (" + std::to_string(free / kMiB) +
                                 " MiB free in " + dir + ").");
        return;
    }
    warn_if_short(free, reserve);
    guard_timer_.cancel();
    guard_timer_.msched(kSpaceCheckMs);
}

void MBoneSession::warn_if_short(long long free, long long reserve) {
    const int minutes = option_value("warn_minutes", kDefaultWarnMinutes);
    if (space_warned_ || free < 0 || rate_ <= 0.0 || static_cast<double>(free - reserve) >= rate_ * 60.0 * minutes)
        return;
    space_warned_ = true;
    const long long left = static_cast<long long>(static_cast<double>(std::max(0LL, free - reserve)) / rate_ / 60.0);
    const std::string text =
        "Disk space for about " + std::to_string(left) + " more minutes of recording in " + recording_dir() + ".";
    log("::space_check(): " + text);
    reports()->recording_warning(text);
}

void MBoneSession::report_recording_end(const std::string& alert, const std::string& line) {
    if (end_reported_) return;
    end_reported_ = true;
    log(": " + line);
    reports()->recording_failed(alert, line);
}

void MBoneSession::realign() {
    // Each medium has read ahead the unit it would send next. Every medium
    // takes that unit back unsent: its file steps back to exactly that
    // record (not to its time stamp, which the records before it of the
    // same frame share), and its send queues are emptied, since sending
    // them now would put them out ahead of their time. The next play thus
    // sends each unit exactly once, at its time.
    while (!schedule_.empty()) {
        MediaSchedule e = schedule_.front();
        schedule_.del_front();
        media_rcs rc = e.medium->unread_sync_unit();
        if (!succeeded(rc)) media_msg(rc, "MBoneSession::stop()");
    }
}

int MBoneSession::stop() {
    if (media_.empty()) return SRC_NO_MEDIA;
    reports()->message("");
    active_media_ = 0;
    ++generation_;
    loop_round_due_ = false;
    switch (state_) {
    case MEDIA_STOPPED:
        old_state_ = MEDIA_STOPPED;
        return SRC_DONE;
    case MEDIA_PLAYING: {
        // The position is where the session clock got to: the next play
        // waits for the unsent units from there.
        unsigned reached = now_ms();
        cancel_timers();
        old_state_ = MEDIA_PLAYING;
        state_ = MEDIA_STOPPED;
        session_clock()->stop();
        realign();
        schedule_.clear();
        stop_all_media("MBoneSession::stop()");
        position_ = reached < length_ ? reached : length_;
        set_position_clock(position_);
        return SRC_DONE;
    }
    case MEDIA_RECORDING:
        old_state_ = MEDIA_RECORDING;
        state_ = MEDIA_STOPPED;
        guard_timer_.cancel();
        // The clock halts first, so that every medium closes its recording
        // with the same end time. Media armed for the first data are
        // disarmed as well, so that data arriving after the stop cannot
        // start a recording.
        if (recording_started_ == 1) session_clock()->stop();
        stop_all_media("MBoneSession::stop()");
        if (recording_started_ == 1) {
            length_ = position_ = get_session_length();
            session_clock()->update_total_length(length_);
        }
        recording_started_ = 0;
        return SRC_DONE;
    case MEDIA_FORWARDING:
    case MEDIA_REWINDING: {
        media_states was = state_;
        cancel_timers();
        old_state_ = was;
        state_ = MEDIA_STOPPED;
        stop_all_media("MBoneSession::stop()");
        if ((was == MEDIA_FORWARDING && position_ < length_) || (was == MEDIA_REWINDING && position_ != 0))
            goto_ts(position_);
        else if (was == MEDIA_FORWARDING)
            goto_end();
        else
            goto_start();
        return SRC_DONE;
    }
    default:
        return SRC_NOT_POSSIBLE;
    }
}

int MBoneSession::fast_step(int factor, media_states dir) {
    const bool forward = dir == MEDIA_FORWARDING;
    const char* where = forward ? "MBoneSession::ff()" : "MBoneSession::rew()";
    if (media_.empty()) return SRC_NO_MEDIA;
    if (state_ == MEDIA_STOPPED) {
        ff_rew_factor_ = factor;
        old_state_ = MEDIA_STOPPED;
        state_ = dir;
        for (auto& m : media_) {
            media_rcs rc = m->media_change_state(dir, 0, 0);
            if (!succeeded(rc)) media_msg(rc, where);
        }
        arm(25);
        return SRC_DONE;
    }
    if (state_ == dir) {
        const unsigned step = static_cast<unsigned>(factor) * 25u;
        if (forward) {
            unsigned p = position_ + step;
            if (p > length_ || p < position_) {
                position_ = length_;
                reports()->message_cleared("End of session reached.");
                reports()->release_button("");
                return stop();
            }
            position_ = p;
        } else {
            if (position_ < step) {
                position_ = 0;
                reports()->release_button("");
                reports()->message_cleared("Begin of session reached.");
                return stop();
            }
            position_ -= step;
        }
        set_position_clock(position_);
        arm(25);
        return SRC_DONE;
    }
    if (state_ == MEDIA_RECORDING) return SRC_REFUSED;
    if (stop() != SRC_DONE) return SRC_DONE;
    return fast_step(ff_rew_factor_, dir);
}

int MBoneSession::ff(int factor) { return fast_step(factor, MEDIA_FORWARDING); }

int MBoneSession::rew(int factor) { return fast_step(factor, MEDIA_REWINDING); }

int MBoneSession::goto_start() {
    if (media_.empty()) return SRC_NO_MEDIA;
    for (auto& m : media_) {
        media_rcs rc = m->goto_start();
        if (!succeeded(rc)) media_msg(rc, "MBoneSession::goto_start()");
    }
    position_ = 0;
    set_position_clock(0);
    return SRC_DONE;
}

int MBoneSession::goto_end() {
    if (media_.empty()) return SRC_NO_MEDIA;
    if (state_ == MEDIA_RECORDING) return SRC_REFUSED;
    for (auto& m : media_) {
        media_rcs rc = m->goto_end();
        if (!succeeded(rc)) media_msg(rc, "MBoneSession::goto_end()");
    }
    position_ = length_;
    set_position_clock(position_);
    return SRC_DONE;
}

int MBoneSession::goto_ts(unsigned ts) {
    if (media_.empty()) return SRC_NO_MEDIA;
    if (state_ == MEDIA_RECORDING) return SRC_REFUSED;
    if (ts > length_) return goto_end();
    position_ = ts;
    set_position_clock(ts);
    for (auto& m : media_) {
        // The medium sends its status with the new time at once.
        media_rcs rc = m->goto_ts(ts);
        if (!succeeded(rc)) media_msg(rc, "MBoneSession::goto_ts()");
    }
    return SRC_DONE;
}

// ---------------------------------------------------------------------------
// scheduler

void MBoneSession::ttimeout() {
    switch (state_) {
    case MEDIA_RECORDING:
        break;
    case MEDIA_FORWARDING:
        ff(ff_rew_factor_);
        break;
    case MEDIA_REWINDING:
        rew(ff_rew_factor_);
        break;
    case MEDIA_PLAYING:
        if (loop_round_due_) {
            start_loop_round();
            break;
        }
        pace();
        break;
    default:
        session_clock()->set(get_session_ts(), speed_);
        break;
    }
}

void MBoneSession::pace() {
    const uint64_t generation = generation_;
    for (bool first = true;; first = false) {
        // Window events only, without waiting, so that the interface stays
        // responsive during a long run of due units. A script started here
        // may stop (or restart) the session: then this pass is over. The
        // pass's first unit goes out before any: the event loop has just
        // run, and handling them asks the notifier for a round of polling,
        // which would delay the unit that woke the session.
        if (!first) loop::handle_window_events();
        if (generation != generation_ || state_ != MEDIA_PLAYING || schedule_.empty()) return;

        MediaSchedule head = schedule_.front();
        schedule_.del_front();
        MBoneMedia* m = head.medium;
        m->send_pending_sync_unit();
        last_sent_ = static_cast<unsigned>(head.ts);

        media_rcs rc = MRC_END_OF_FILE;
        unsigned t2 = 0;
        if (!head.last) rc = m->read_next_sync_unit(&t2, speed_, 0);

        if (succeeded(rc) || (rc == MRC_END_OF_FILE && !head.last)) {
            // A unit was read; at the end of the file it is the last one,
            // which is sent at its time before the medium ends.
            unsigned due = due_time(t2, length_);
            position_ = now_ms();
            schedule_.enqueue(static_cast<int>(due), m, head.number, rc == MRC_END_OF_FILE);
            if (due == last_sent_) continue;
            if (auto_blank_skip(m, due, position_)) continue;
        } else if (rc == MRC_END_OF_FILE) {
            int was = active_media_--;
            if (was == 1 || schedule_.empty()) {
                end_of_session();
                return;
            }
            position_ = now_ms();
        } else {
            schedule_.clear();
            stop();
            reports()->release_button("");
            reports()->alert_error(m->get_error_msg());
            return;
        }

        // The next unit is due at its own moment from the origin, whenever
        // this pass woke up.
        const uint64_t due = due_moment(static_cast<unsigned>(schedule_.front().ts));
        if (due <= loop::Clock::now_us()) continue;
        arm_at(due);
        return;
    }
}

void MBoneSession::end_of_session() {
    const unsigned reached = now_ms();
    session_clock()->stop();
    stop();
    goto_end();
    // Loop mode starts again from the beginning, unless this pass ended
    // without the clock moving at all (it would only repeat itself).
    if (length_ != 0 && reached > play_start_ && loop_mode() != 0) {
        goto_start();
        loop_round_later();
        return;
    }
    reports()->message_cleared("End of session reached.");
    reports()->release_button("");
}

void MBoneSession::loop_round_later() {
    // The round that ended is still on the stack (a timer expiry, or play()
    // itself when a whole pass was due at once). The next round starts
    // from the event loop through a 0 ms expiry of the session timer, so
    // that rounds never nest and timers, sockets and signals get their turn
    // between them. Meanwhile the session counts as playing: it is, in
    // loop mode, and a stop cancels the expiry.
    old_state_ = MEDIA_STOPPED;
    state_ = MEDIA_PLAYING;
    loop_round_due_ = true;
    arm(0);
}

void MBoneSession::start_loop_round() {
    loop_round_due_ = false;
    state_ = MEDIA_STOPPED;
    // A round that cannot start has said why (or had nothing to say).
    if (play(0.0f) != SRC_DONE) reports()->release_button("");
}

// ---------------------------------------------------------------------------
// events

void MBoneSession::event_hdlr(int medium, media_rcs code, unsigned ts) {
    switch (code) {
    case MRC_START_OF_FILE:
    case MRC_DELETED:
        if (active_media_ > 0) --active_media_;
        break;
    case MRC_END_OF_FILE: {
        int was = active_media_--;
        if (was != 1) break;
        stop();
        goto_end();
        if (length_ != 0 && loop_mode() != 0) {
            goto_start();
            loop_round_later();
        } else {
            reports()->release_button("");
            reports()->message_cleared("End of session reached.");
        }
        break;
    }
    case MRC_FAILED:
        reports()->release_button("");
        stop();
        break;
    case MRC_WRITE_ERROR: {
        // A full disk (or another write error) on one medium stops the
        // whole recording: the media share the folder, and stopped together
        // they keep one common end, so that Record again appends every
        // medium at the same time.
        MBoneMedia* failed = media(medium);
        std::string why = failed != nullptr ? failed->get_error_msg() : "Cannot write the recording files";
        if (state_ == MEDIA_RECORDING) stop();
        reports()->release_button("");
        report_recording_end("Recording stopped.\n" + why + ".", "Recording stopped: " + why + ".");
        break;
    }
    case MRC_TIME:
        position_ = ts;
        if (ts > length_) length_ = ts;
        // A recording runs on real time whatever playback speed is chosen:
        // the recorded time stamps are taken from this clock.
        session_clock()->set_time(position_, state_ == MEDIA_RECORDING ? 1.0f : speed_);
        if (state_ == MEDIA_PLAYING) rebase(position_);
        break;
    case MRC_FIRST_DATA:
        // Only a recording that waits for its first data starts here.
        if (state_ != MEDIA_RECORDING || recording_started_) break;
        recording_started_ = 1;
        session_clock()->start(position_, 1.0f, 1);
        // The media learn the start before the face reports it, so that the
        // first packet is stamped at the start however long the report takes.
        for (auto& m : media_) m->set_recording_started(1);
        reports()->message_cleared("Received first data, recording started...");
        break;
    case MRC_REC_TIMEOUT: {
        if (state_ != MEDIA_RECORDING) break;
        for (auto& m : media_)
            if (!m->is_timed_out()) return;
        stop();
        rec(0);
        reports()->message("Recording timed out, waiting for next data...");
        break;
    }
    default:
        log("::event_hdlr(): unknown event (" + std::to_string(static_cast<int>(code)) + ").");
        break;
    }
}

// ---------------------------------------------------------------------------
// index marks and blank gaps

std::string MBoneSession::set_index(int n, unsigned char kinds) {
    MBoneMedia* m = media(n);
    if (m == nullptr) return "";
    Kiv_Index idx;
    media_rcs rc = m->set_index(kinds, &idx);
    if (succeeded(rc)) return idx2str(idx, kinds);
    if (rc != MRC_BEYOND_END) media_msg(rc, "MBoneSession::set_index()");
    return "";
}

int MBoneSession::delete_index(int n, unsigned ts, unsigned char kinds) {
    if (media_.empty() || n == 0) return SRC_NO_MEDIA;
    MBoneMedia* m = media(n);
    if (m == nullptr) return SRC_NO_MEDIA;
    if (state_ != MEDIA_STOPPED) {
        reports()->alert_error(" Sorry, you cannot delete indices \nwhile playing/recording.");
        return SRC_REFUSED;
    }
    media_rcs rc = m->delete_index(ts, kinds);
    if (succeeded(rc)) return SRC_DONE;
    media_msg(rc, "MBoneSession::delete_index()");
    return SRC_REFUSED;
}

int MBoneSession::delete_all_indices(int n, unsigned char kinds, int) {
    if (media_.empty() || n == 0) return SRC_NO_MEDIA;
    MBoneMedia* m = media(n);
    if (m == nullptr) return SRC_NO_MEDIA;
    if (state_ != MEDIA_STOPPED) {
        reports()->alert_error(" Sorry, you cannot delete indices \nwhile playing/recording.");
        return SRC_REFUSED;
    }
    // Keep the window responsive during a long scan. What the user does
    // meanwhile may close the recording, or destroy it along with its medium.
    media_rcs rc = m->delete_all_indices(kinds, 1, [] { loop::handle_window_events(); });
    if (succeeded(rc)) return SRC_DONE;
    media_msg(rc, "MBoneSession::delete_all_indices()");
    return SRC_REFUSED;
}

std::string MBoneSession::get_first_index(int n, unsigned char kinds, int flag) {
    if (media_.empty() || n == 0) return "";
    MBoneMedia* m = media(n);
    if (m == nullptr) return "";
    Kiv_Index idx;
    if (!succeeded(m->get_first_index(&idx, kinds, flag))) return "";
    return idx2str(idx, kinds);
}

std::string MBoneSession::get_next_index(int n, unsigned char kinds) {
    // A long listing keeps the interface alive.
    loop::handle_window_events();
    if (media_.empty() || n == 0) return "";
    MBoneMedia* m = media(n);
    if (m == nullptr) return "";
    Kiv_Index idx;
    if (!succeeded(m->get_next_index(&idx))) return "";
    return idx2str(idx, kinds);
}

int MBoneSession::navigate(int direction, int n, bool blank, unsigned char kinds, unsigned min_gap) {
    if (media_.empty()) return SRC_NO_MEDIA;
    if (state_ == MEDIA_RECORDING) return SRC_REFUSED;
    MBoneMedia* m = media(n);
    if (m == nullptr) return SRC_NO_MEDIA;
    const bool forward = direction > 0;
    media_rcs rc;
    if (blank)
        rc = forward ? m->goto_next_blank(min_gap, nullptr) : m->goto_prev_blank(min_gap, nullptr);
    else
        rc = forward ? m->goto_next_index(kinds) : m->goto_prev_index(kinds);

    if (succeeded(rc)) {
        unsigned t = m->get_ts();
        if (blank) {
            long long jumped = static_cast<long long>(t) - static_cast<long long>(position_);
            reports()->message_cleared(blank_message(jumped));
        }
        position_ = t;
        goto_ts(position_);
        set_position_clock(position_);
        if (!blank) reports()->message_cleared("Jumped to index.");
        return SRC_DONE;
    }
    if (rc == MRC_NOT_FOUND) {
        reports()->message_cleared(blank ? "No more blank gaps found." : "Index not found.");
        if (forward)
            goto_end();
        else
            goto_start();
        return SRC_NO_FURTHER;
    }
    media_msg(rc, blank ? "MBoneSession::goto_blank()" : "MBoneSession::goto_index()");
    return SRC_REFUSED;
}

int MBoneSession::goto_index(int direction, int n, unsigned char kinds) {
    return navigate(direction, n, false, kinds, 0);
}

int MBoneSession::goto_blank(int direction, int n, unsigned min_gap) {
    return navigate(direction, n, true, 0, min_gap);
}

// ---------------------------------------------------------------------------
// the session description: one RTPMedia per listed medium, each with its own
// pair of recording files named <data_dir>/<file_prefix>_<protocol>_<i>.

int MBoneSession::read_session_vars() {
    if (!media_.empty()) {
        error_ = "MBoneSession::read_session_vars(): session already open.";
        return READ_ALREADY_OPEN;
    }

    high_ttl_media_ = 0;
    ttl_warning_ = 0;
    speed_ = 1.0f;
    blank_media_ = nullptr;
    blank_threshold_ = 0;

    const SessionPlan d = settings()->description();
    data_dir_ = d.data_dir;
    max_ttl_ = d.max_ttl;
    const int read_only = d.read_only ? 1 : 0;

    int i = 0;
    for (const MediumPlan& md : d.media) {
        ++i;
        const auto ttl = static_cast<unsigned char>(md.ttl);
        const auto confid = static_cast<unsigned short>(md.confid);

        if (ttl > 16) ++high_ttl_media_;
        const std::string base = data_dir_ + "/" + d.file_prefix + "_" + md.protocol + "_" + std::to_string(i);

        if (md.type != 1 && md.type != 2) {
            log("::read_session_vars(): protocol not supported!");
            continue;
        }
        // Named senders and the interface (the medium's, else the session's).
        McastJoin join{McastAddress::split_sources(md.sources), md.iface};
        if (join.iface.empty()) join.iface = d.iface;
        auto medium = std::make_unique<RTPMedia>(base, read_only, md.address, md.port, confid, ttl, i, join);
        if (medium->get_media_state() == MEDIA_INVALID) {
            error_ = "MBoneSession::read_session_vars():\ncreate media RTP: " + medium->get_error_msg();
            medium.reset();
            // The text names files chosen by the user: it is shown as it is.
            reports()->alert_error(error_);
            return READ_FAILED;
        }
        // Clocks of dynamic payload types named by the description (absent
        // in most session files; the reader of the file checked the form).
        std::map<int, uint32_t> clocks;
        if (!md.rtpmap.empty() && RTPMedia::parse_dynamic_clocks(md.rtpmap.c_str(), &clocks))
            medium->set_dynamic_clocks(clocks);
        add_media(std::move(medium));
    }

    length_ = get_session_length();
    session_clock()->update_total_length(length_);
    set_auto_blank(d.index_media < 0 ? 0 : d.index_media,
                   d.auto_blank_skip < 0 ? 0u : static_cast<unsigned>(d.auto_blank_skip));
    return READ_OK;
}

std::string MBoneSession::idx2str(const Kiv_Index& idx, unsigned char mask) {
    std::string out;
    const unsigned long t = idx.ts;
    const unsigned long hours = t / 3600000;
    const unsigned long minutes = (t / 60000) % 60;
    const unsigned long seconds = (t / 1000) % 60;
    for (const KindName& k : kKindOrder) {
        if (!(idx.flags & k.bit) || !(mask & k.bit)) continue;
        char entry[128];
        std::snprintf(entry, sizeof entry, "\"%lu %d %lu%lu:%lu%lu:%lu%lu %s\" ", t, k.bit, hours / 10, hours % 10,
                      minutes / 10, minutes % 10, seconds / 10, seconds % 10, k.name);
        out += entry;
    }
    return out;
}
