/*
 * Runs one multicast medium: it opens the recording files and one or two sockets, then moves
 * between stopped, playing, recording, forwarding and rewinding through media_change_state. While
 * recording is armed, the socket callbacks read datagrams in batches, but they hand them to the
 * protocol hooks only once record_now has set the state to MEDIA_RECORDING. Each data datagram
 * also refreshes the no-data time-out and feeds the quality ledger and silence alarm through
 * note_quality_data. Three timers keep the work going: media_timer sends the status text and
 * checks losses and silence, flush_timer_ hands queued records to the kernel, and no_data_timer
 * ends an idle recording. Stopping a recording writes the end mark, syncs the files and writes the
 * quality sidecar, merged with what the files already held.
 */
#include "media/MBoneMedia.h"

#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/LedgerFromRecording.h"
#include "loop/SessionTime.h"
#include "media/LedgerMerge.h"
#include "media/LedgerSidecar.h"

// Shared by every medium; while null, feedback is not shown and the record time-out is not read
// from settings.
MediaFeedback* MBoneMedia::feedback_ = nullptr;
MediaSettings* MBoneMedia::settings_ = nullptr;

namespace {

// The program's version string; the status texts start with its third word
// until the medium's first state change.
constexpr const char* kVersionText = "MBone Kiv v1.4z02";

// Returns the text between the second and third space, or up to the end when there is no third
// space: "a b c d" gives "c", "a b c" gives "c", and "a b" gives "".
std::string third_word(const std::string& s) {
    size_t a = s.find(' ');
    if (a == std::string::npos) return "";
    size_t b = s.find(' ', a + 1);
    if (b == std::string::npos) return "";
    size_t c = s.find(' ', b + 1);
    return s.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
}

// Truncated to 32 bits, so it wraps about every 49.7 days; callers only take unsigned differences,
// which stay correct across one wrap.
uint32_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Forwards the socket's readiness to the member function bound at construction; with a null medium
// or handler it only writes a line to standard error.
void MediaSocket::handle(eventtype e) {
    if (media_ == nullptr || handler_ == nullptr) {
        std::fputs("MediaSocket::handle() ==> Invalid pointer(s).\n", stderr);
        return;
    }
    (media_->*handler_)(e);
}

// On any failure the constructor leaves error_msg set and state at MEDIA_INVALID, releasing what
// it had opened in reverse order, so callers must test get_error_msg() before using the medium.
MBoneMedia::MBoneMedia(const std::string& filename_, int open_mode, const std::string& ipaddr_, int port_,
                       unsigned short confid_, unsigned char ttl_, int ctrl_port_offset, int media_buffer_size,
                       int session_buffer_size, int id_buffer_size, int media_nb_, const McastJoin& join)
    : ipaddr(ipaddr_),
      port(port_),
      confid(confid_),
      ttl(ttl_),
      filename(filename_),
      media_nb(media_nb_),
      media_timer(this, &MBoneMedia::media_timeout),
      ctrl_timer(this, &MBoneMedia::ctrl_timeout),
      no_data_timer(this, &MBoneMedia::no_data_check),
      data_socket(this, &MBoneMedia::data_handle),
      session_socket(this, &MBoneMedia::session_handle),
      media_file(100),
      data_queue(100),
      session_queue(100),
      flush_timer_(this, &MBoneMedia::flush_timeout) {
    media_buf_.reset(media_buffer_size);
    session_buf_.reset(session_buffer_size);
    id_buf_.reset(id_buffer_size);
    status_word = third_word(kVersionText);

    int rc = media_file.open(filename, open_mode);
    // Only results above KIV_OK count as failure here.
    if (rc > KIV_OK) {
        error_msg = "Cannot open media_files (" + filename + ".idx/.rec) Error: " + std::to_string(rc);
        return;
    }
    // A zero control port offset means the medium has no session socket; otherwise the session
    // socket listens at port plus the offset.
    nb_sockets = ctrl_port_offset != 0 ? 2 : 1;
    if (data_socket.open(ipaddr, port, ttl, 1, 1, join) < 0) {
        error_msg = "Cannot open data socket.";
        if (!data_socket.last_error().empty()) error_msg += "\n" + data_socket.last_error();
        media_file.close();
        return;
    }
    if (nb_sockets == 2 && session_socket.open(ipaddr, port + ctrl_port_offset, ttl, 1, 1, join) < 0) {
        error_msg = "Cannot open session socket.";
        data_socket.close();
        media_file.close();
        return;
    }
    media_file.goto_start();
    state = MEDIA_STOPPED;
    // Both sockets are opened but not read until recording is armed; the first status text follows
    // 500 ms later.
    data_socket.deactivate_read_hdlr();
    session_socket.deactivate_read_hdlr();
    media_timer.cancel();
    media_timer.msched(500);
}

// Queues and sources are emptied before the session hears MRC_DELETED.
MBoneMedia::~MBoneMedia() {
    data_queue.clear();
    session_queue.clear();
    sources.clear();
    call_event_hdlr(MRC_DELETED, 0);
    // The members go next: the file (writing out its queue), the sockets
    // (unregistering their handlers), the timers (deleting their expiries).
}

// The base hooks accept every transition; protocol subclasses override them.
media_rcs MBoneMedia::start_playing() { return MRC_OK; }
media_rcs MBoneMedia::stop_playing() { return MRC_OK; }
media_rcs MBoneMedia::start_recording() { return MRC_OK; }
media_rcs MBoneMedia::stop_recording() { return MRC_OK; }

media_rcs MBoneMedia::unread_sync_unit() {
    drop_queues();
    // The unit goes back to the file: if it was the last record, the end
    // has not been delivered after all.
    end_delivered_ = false;
    // read_ahead_ is cleared after the step back, so a second call does not move the file back
    // twice.
    if (!read_ahead_) return MRC_OK;
    read_ahead_ = false;
    return media_return(media_file.read_prev_hdr());
}

// A medium of no protocol announces nothing and has no control packets:
// there is nothing to send, which is no error.
media_rcs MBoneMedia::send_msg(msg_codes, const std::string&) { return MRC_OK; }

media_rcs MBoneMedia::send_ctrl() { return MRC_OK; }

// The base versions only log; a protocol subclass must override them to store anything.
void MBoneMedia::media_data_handle(sockaddr_in*, Datagram) {
    log("media_data_handle() should be overloaded...");
}

void MBoneMedia::media_session_handle(sockaddr_in*, Datagram) {
    log("media_session_handle() should be overloaded...");
}

void MBoneMedia::log(const std::string& text) {
    // One write per line, so that lines of several media do not mix.
    std::fprintf(stderr, "MBoneMedia::%s\n", text.c_str());
}

// Shared by all media; set only while data_handle delivers the packet that started a recording.
bool MBoneMedia::pinned_ = false;
uint32_t MBoneMedia::pinned_ms_ = 0;

uint32_t MBoneMedia::now_ms() { return pinned_ ? pinned_ms_ : loop::SessionTime::now_ms(); }

void MBoneMedia::media_timeout() {
    uint32_t t = now_ms();
    // A recording that lost datagrams says so in its status.
    std::string word = status_word;
    if (state == MEDIA_RECORDING && get_losses().total() > 0)
        word += ", " + std::to_string(get_losses().total()) + " lost";
    char text[160];
    // Example: muted, status word "recording", t = 3723000 ms gives "<MBone Kiv recording
    // (01:02:03)>". Hours are not wrapped, and snprintf cuts the text at 159 characters.
    std::snprintf(text, sizeof text, "%s%s %s (%.2u:%.2u:%.2u)%s", mute ? "<" : "", tool_name, word.c_str(),
                  t / 3600000u, (t / 60000u) % 60u, (t / 1000u) % 60u, mute ? ">" : "");
    send_msg(MSG_STATUS, text);
    if (state == MEDIA_RECORDING) report_losses();
    if (state == MEDIA_RECORDING) check_silence();
    // Re-arms with the current media_period, so a new period set by media_change_state takes
    // effect from this call, which that method and the positioning calls make directly.
    media_timer.cancel();
    media_timer.msched(media_period);
}

MediaLosses MBoneMedia::raw_losses() const {
    MediaLosses l;
    l.malformed = malformed_count();
    l.cut_short = truncated_log_.events();
    // Both sockets' kernel counters are summed in 64 bits.
    l.overflow = uint64_t{data_socket.kernel_drops()} + session_socket.kernel_drops();
    return l;
}

MediaLosses MBoneMedia::get_losses() const {
    MediaLosses now = raw_losses();
    MediaLosses l;
    l.malformed = now.malformed - loss_base_.malformed;
    l.cut_short = now.cut_short - loss_base_.cut_short;
    // The kernel's counter starts again with a new receiving socket.
    l.overflow = now.overflow >= loss_base_.overflow ? now.overflow - loss_base_.overflow : now.overflow;
    return l;
}

void MBoneMedia::report_losses() {
    MediaLosses l = get_losses();
    // Logs and notifies only when the total changed since the last report: totals of 3 and then 3
    // again give one line.
    if (l.total() == losses_reported_) return;
    losses_reported_ = l.total();
    log("report_losses(): " + filename + ": " + std::to_string(l.total()) + " datagrams lost while recording (" +
        std::to_string(l.malformed) + " malformed, " + std::to_string(l.cut_short) + " cut short, " +
        std::to_string(l.overflow) + " in the receive buffer)");
    if (media_nb != 0 && feedback_ != nullptr) feedback_->losses(media_nb, l);
}

MediumFigures MBoneMedia::quality_figures() const {
    MediumFigures f = ledger_.figures();
    const MediaLosses l = get_losses();
    // Cut-short datagrams are counted as malformed in the ledger, since the sidecar has no field
    // of its own for them.
    f.malformed = l.malformed + l.cut_short;
    f.buffer_drops = static_cast<int64_t>(l.overflow);
    return f;
}

void MBoneMedia::start_quality() {
    ledger_ = QualityLedger();
    // Seconds of silence that raise the alarm while recording, as the face
    // sets them (0: none); the default when it sets none.
    const int secs = settings_ != nullptr ? settings_->silence_secs() : -1;
    // secs is -1 without settings, which selects the default threshold; 0 gives a threshold of 0,
    // which check_silence treats as no alarm.
    silence_alarm_ = SilenceAlarm(secs < 0 ? SilenceAlarm::kDefaultThresholdMs : static_cast<uint64_t>(secs) * 1000u);
    silence_watch_ = heard_data_ = false;
    // The ledger of what the files hold already; a sidecar next to files
    // without records is left over from recordings removed since.
    std::string error;
    ledger_before_ = MediumFigures();
    records_before_ = media_file.length() > 0;
    // The read's error text is discarded: an unreadable sidecar only means the earlier part is
    // recomputed from the files when this recording's sidecar is written.
    ledger_before_known_ =
        records_before_ && LedgerSidecar::read(LedgerSidecar::name_for(filename), &ledger_before_, &error);
}

void MBoneMedia::note_quality_data(const LedgerPacket& packet) {
    ledger_.add_data(packet);
    heard_data_ = true;
    // The arrival time in µs becomes whole ms, truncated to 32 bits to match now_ms().
    last_quality_ms_ = static_cast<uint32_t>(packet.arrival_us / 1000);
    // While the alarm is raised, the first packet clears it at once; otherwise silence is checked
    // only from media_timeout.
    if (silence_alarm_.raised()) check_silence();
}

void MBoneMedia::check_silence() {
    if (silence_alarm_.threshold_ms() == 0) return;
    const uint32_t now = now_ms();
    // The watch starts at the first check; until any data is heard, the silence is measured from
    // that moment.
    if (!silence_watch_) {
        silence_watch_ = true;
        silence_since_ms_ = now;
    }
    const uint32_t last = heard_data_ ? last_quality_ms_ : silence_since_ms_;
    // Read before update, so that a clearing reports the length of the silence that just ended,
    // while a raising reports the silence measured by the update.
    const uint64_t quiet = silence_alarm_.silent_ms();
    const SilenceAlarm::Change c = silence_alarm_.update(now, last);
    if (c == SilenceAlarm::Change::kNone) return;
    const bool raised = c == SilenceAlarm::Change::kRaised;
    const uint64_t secs = (raised ? silence_alarm_.silent_ms() : quiet) / 1000;
    log("check_silence(): " + filename + ": " + (raised ? "no data for " + std::to_string(secs) + " s" : "data again"));
    tell_silence(raised, secs);
}

void MBoneMedia::tell_silence(bool raised, uint64_t secs) {
    if (media_nb != 0 && feedback_ != nullptr) feedback_->silence(media_nb, raised, secs);
}

void MBoneMedia::write_quality_sidecar() {
    // The ledger is closed at the stop time, so a silence running up to the stop counts.
    ledger_.close_at(uint64_t{now_ms()} * 1000);
    MediumFigures f = quality_figures();
    // Three cases: merge with the sidecar read when armed, recompute from the files when they held
    // records without a readable sidecar, or keep only this recording's figures. A failed
    // recomputation also falls back to this recording alone.
    if (ledger_before_known_) {
        f = ledger_merge::merged(ledger_before_, f);
    } else if (records_before_) {
        // Appended to a recording that kept no ledger: the whole is
        // computed from the files, with what was heard live of the losses.
        MediumFigures whole;
        if (LedgerFromRecording::compute(filename, &whole) == KIV_OK) {
            whole.malformed += f.malformed;
            f = whole;
        }
    }
    std::string error;
    // A failed write is only logged; the recording itself stays closed and valid.
    if (!LedgerSidecar::write(LedgerSidecar::name_for(filename), f, &error))
        log("write_quality_sidecar(): " + error);
}

void MBoneMedia::flush_timeout() {
    // After a failed release the timer is not re-armed, so flushing stops until the next
    // recording.
    if (state != MEDIA_RECORDING || write_failed_) return;
    int rc = media_file.release_due();
    if (rc != KIV_OK) {
        write_failed(rc);
        return;
    }
    flush_timer_.cancel();
    flush_timer_.msched(kFlushPeriodMs);
}

void MBoneMedia::write_failed(int rc) {
    // Reports once per recording; media_change_state clears the flag when recording is armed
    // again.
    if (write_failed_) return;
    write_failed_ = true;
    std::string reason = media_file.write_error();
    if (reason.empty()) reason = "error " + std::to_string(rc);
    const std::string& file =
        media_file.write_error_file().empty() ? media_file.data_name() : media_file.write_error_file();
    error_msg = "Cannot write the recording file " + file + ": " + reason;
    log("write_failed(): " + error_msg);
    // Nothing more is read: the files keep what they hold up to the last
    // whole record, and the session decides what happens next.
    flush_timer_.cancel();
    no_data_timer.cancel();
    data_socket.deactivate_read_hdlr();
    session_socket.deactivate_read_hdlr();
    call_event_hdlr(MRC_WRITE_ERROR, 0);
}

bool MBoneMedia::close_recording() {
    const uint32_t t = now_ms();
    int rc = media_file.flush_pq();
    media_file.goto_end();
    // After a failed write the end mark goes in when it fits, and what
    // does not fit is already reported.
    if ((rc == KIV_OK || write_failed_) && get_ts() < t) {
        Kiv_Hdr mark;
        mark.ts = t;
        mark.channel = KIV_CH_TIME;
        rc = media_file.write(&mark, nullptr);
        if (rc == KIV_OK) rc = media_file.flush_pq();
    }
    int synced = media_file.sync();
    // The first error is kept; the sync result counts only when everything before it succeeded.
    if (rc == KIV_OK) rc = synced;
    media_file.goto_end();
    // Once a write has failed, the result is ignored and true returned, because that failure was
    // already reported.
    if (rc != KIV_OK && !write_failed_) {
        log("media_change_state() media_file.write() failed (" + std::to_string(rc) + ").");
        return false;
    }
    return true;
}

// The base only keeps the timer running; ctrl_period is in seconds.
void MBoneMedia::ctrl_timeout() {
    ctrl_timer.cancel();
    ctrl_timer.msched(ctrl_period * 1000);
}

// timed_out stays set until the next data datagram clears it in data_handle.
void MBoneMedia::no_data_timeout() {
    timed_out = 1;
    no_data_timer.cancel();
    call_event_hdlr(MRC_REC_TIMEOUT, 0);
}

void MBoneMedia::no_data_check() {
    // The timer is armed by the first packet after a pause and checked here,
    // rather than re-armed by every packet (a flood of packets would cost a
    // timer deletion and creation each).
    if (rec_timeout <= 0) return;
    // Example: rec_timeout 30 and the last packet 12 s ago give quiet 12000 and a timer re-armed
    // for 18000 ms.
    uint32_t quiet = steady_ms() - last_data_wall_;
    uint32_t limit = static_cast<uint32_t>(rec_timeout) * 1000u;
    if (quiet < limit) {
        no_data_timer.cancel();
        no_data_timer.msched(static_cast<int>(limit - quiet));
        return;
    }
    no_data_timeout();
}

void MBoneMedia::drop_queues() {
    data_queue.clear();
    session_queue.clear();
}

media_rcs MBoneMedia::media_change_state(media_states new_state, unsigned, int started) {
    // Values outside the range are refused before any state changes.
    if (new_state < MEDIA_STOPPED || new_state > MEDIA_REWINDING) return MRC_BAD_STATE;
    switch (new_state) {
    case MEDIA_STOPPED: {
        clear_led();
        status_word = "stopped";
        media_period = 5000;
        if (state == MEDIA_PLAYING) {
            media_timer.cancel();
            stop_playing();
            drop_queues();
            media_timer.msched(media_period);
        }
        // Read handlers active while not recording means the medium was armed but record_now never
        // came; stopping disarms it the same way.
        if (state == MEDIA_RECORDING || data_socket.read_hdlr_active() || session_socket.read_hdlr_active()) {
            // Recording, or armed for recording and never started.
            if (state == MEDIA_RECORDING) stop_recording();
            no_data_timer.cancel();
            flush_timer_.cancel();
            data_socket.deactivate_read_hdlr();
            session_socket.deactivate_read_hdlr();
            if (state == MEDIA_RECORDING) report_losses();
            bool closed = true;
            if (state == MEDIA_RECORDING && recording_started) {
                closed = close_recording();
                // The sidecar is written even when closing failed, so the ledger covers what was
                // heard.
                write_quality_sidecar();
            }
            if (silence_alarm_.reset() == SilenceAlarm::Change::kCleared) tell_silence(false, 0);
            silence_watch_ = false;
            // close_recording returns false only when no write had failed before, so write_failed
            // below always reports. The early return skips the status refresh.
            if (!closed) {
                // The recording is closed at its last whole record all the
                // same: the medium stops, and the session learns why.
                recording_started = 0;
                state = MEDIA_STOPPED;
                clear_led();
                write_failed(KIV_WRITE_ERROR);
                return MRC_FAILED;
            }
            recording_started = 0;
        }
        state = MEDIA_STOPPED;
        clear_led();
        break;
    }
    case MEDIA_PLAYING:
        drop_queues();
        start_playing();
        status_word = "playing";
        media_period = 1000;
        state = MEDIA_PLAYING;
        break;
    case MEDIA_RECORDING: {
        // The state itself stays as it was: record_now sets MEDIA_RECORDING, and until then
        // data_handle reads and discards.
        if (!media_file.writable()) return MRC_NOT_WRITABLE;
        // Recording appends records: playback's memory of the file is void.
        read_ahead_ = end_delivered_ = false;
        start_recording();
        recording_started = started;
        timed_out = 0;
        write_failed_ = false;
        losses_reported_ = 0;
        flush_timer_.cancel();
        flush_timer_.msched(kFlushPeriodMs);
        status_word = "recording";
        media_period = 1000;
        last_packet_time = 0;
        if (settings_ != nullptr) rec_timeout = settings_->record_timeout();
        // A muted medium arms without reading; set_mute starts the sockets later.
        if (!mute) {
            if (nb_sockets == 2) session_socket.activate_read_hdlr();
            data_socket.activate_read_hdlr();
        }
        // Losses count from here (a receiving socket opened just now
        // starts its kernel counter at 0).
        loss_base_ = raw_losses();
        start_quality();
        break;
    }
    case MEDIA_FORWARDING:
        status_word = "forwarding";
        media_period = 250;
        state = MEDIA_FORWARDING;
        break;
    case MEDIA_REWINDING:
        status_word = "rewinding";
        media_period = 250;
        state = MEDIA_REWINDING;
        break;
    default:
        return MRC_BAD_STATE;
    }
    media_timeout();
    return MRC_OK;
}

int MBoneMedia::receive(MediaSocket& s, sockaddr_in* from) {
    if (!s.read_is_open()) return kNoDatagram;
    // A returned length above the buffer's size marks a datagram that did not fit.
    ssize_t n = s.receive(media_buf_.data(), static_cast<size_t>(media_buf_.size()), from);
    if (n < 0) return kNoDatagram;
    if (n > media_buf_.size()) {
        // Never store part of a datagram as if it were whole.
        truncated_log_.report(stderr, [&] {
            return "MBoneMedia::data_handle(): datagram of " + std::to_string(n) + " bytes does not fit the " +
                   std::to_string(media_buf_.size()) + "-byte receive buffer, dropped";
        });
        return kDropped;
    }
    return static_cast<int>(n);
}

void MBoneMedia::data_handle(eventtype e) {
    if (e != READ) return;
    // The loop also ends when a handler deactivated the socket during the batch, for example
    // through write_failed or a stop.
    for (int i = 0; i < kMaxBatch && data_socket.read_hdlr_active(); ++i) {
        sockaddr_in from{};
        int len = receive(data_socket, &from);
        if (len == kNoDatagram) return;
        if (len == kDropped || state != MEDIA_RECORDING) continue;  // armed only: read and discard
        bool starts = false;
        if (!recording_started) {
            // The session may start the recording in its handler; starts is true only when it did,
            // through set_recording_started.
            call_event_hdlr(MRC_FIRST_DATA, 0);
            starts = recording_started != 0;
        }
        timed_out = 0;
        if (rec_timeout > 0) {
            last_data_wall_ = steady_ms();
            // The timer is armed only when idle; no_data_check measures the rest from
            // last_data_wall_.
            if (!no_data_timer.is_active()) no_data_timer.msched(rec_timeout * 1000);
        }
        // The packet that started the recording arrived at its start: it is
        // stamped with the time the session's clock started at, however long
        // the session's reports of the start took.
        pinned_ = starts;
        pinned_ms_ = started_at_ms_;
        media_data_handle(&from, media_buf_.datagram(len));
        pinned_ = false;
    }
}

void MBoneMedia::session_handle(eventtype e) {
    if (e != READ) return;
    for (int i = 0; i < kMaxBatch && session_socket.read_hdlr_active(); ++i) {
        sockaddr_in from{};
        int len = receive(session_socket, &from);
        if (len == kNoDatagram) return;
        if (len == kDropped || state != MEDIA_RECORDING) continue;
        // Control datagrams count in the ledger but neither refresh the no-data time-out nor start
        // a recording.
        ledger_.add_control(uint64_t{now_ms()} * 1000, static_cast<uint32_t>(len));
        media_session_handle(&from, media_buf_.datagram(len));
    }
}

media_rcs MBoneMedia::media_return(int file_rc) {
    switch (file_rc) {
    case KIV_OK_LAST: return MRC_OK_LAST;
    case KIV_OK: return MRC_OK;
    case KIV_END: return MRC_END_OF_FILE;
    case KIV_START: return MRC_START_OF_FILE;
    case KIV_NOT_FOUND: return MRC_NOT_FOUND;
    // Any other file result, errors included, becomes MRC_FAILED.
    default: return MRC_FAILED;
    }
}

media_rcs MBoneMedia::set_index(unsigned char kind, Kiv_Index* idx) {
    int rc;
    if (state != MEDIA_RECORDING) {
        // Outside recording, a mark is refused when the recording is shorter than the session time
        // now: length 60000 ms at 75000 ms gives MRC_BEYOND_END.
        if (media_file.length() < now_ms()) return MRC_BEYOND_END;
        rc = media_file.write_index(kind, idx);
    } else {
        // With nothing queued the mark takes the session time of the clock.
        rc = media_file.set_index(kind, loop::SessionTime::now_floor_ms(), idx);
    }
    return media_return(rc);
}

media_rcs MBoneMedia::goto_ts(unsigned ts) {
    // moved() clears end_delivered_ and forgets the read-ahead record only if the file position
    // changed; media_timeout then refreshes the status text and re-arms the timer.
    media_rcs rc = media_return(moved([&] { return media_file.goto_ts(ts, nullptr); }));
    media_timeout();
    return rc;
}

media_rcs MBoneMedia::goto_start() {
    // Unlike the other movements, start and end do not refresh the status text.
    return media_return(moved([&] { return media_file.goto_start(); }));
}
media_rcs MBoneMedia::goto_end() {
    return media_return(moved([&] { return media_file.goto_end(); }));
}

media_rcs MBoneMedia::goto_next_index(unsigned char kind) {
    media_rcs rc = media_return(moved([&] { return media_file.goto_next_index(kind); }));
    media_timeout();
    return rc;
}

media_rcs MBoneMedia::goto_prev_index(unsigned char kind) {
    media_rcs rc = media_return(moved([&] { return media_file.goto_prev_index(kind); }));
    media_timeout();
    return rc;
}

media_rcs MBoneMedia::goto_next_blank(unsigned gap, unsigned* found) {
    media_rcs rc = media_return(moved([&] { return media_file.goto_next_blank(gap, found); }));
    media_timeout();
    return rc;
}

media_rcs MBoneMedia::goto_prev_blank(unsigned gap, unsigned* found) {
    media_rcs rc = media_return(moved([&] { return media_file.goto_prev_blank(gap, found); }));
    media_timeout();
    return rc;
}

media_rcs MBoneMedia::get_first_index(Kiv_Index* idx, unsigned char kind, int from_start) {
    return media_return(media_file.get_first_index(idx, kind, from_start));
}

media_rcs MBoneMedia::get_next_index(Kiv_Index* idx) { return media_return(media_file.get_next_index(idx)); }

media_rcs MBoneMedia::delete_index(unsigned ts, unsigned char kind) {
    return media_return(moved([&] { return media_file.delete_index(ts, kind); }));
}

media_rcs MBoneMedia::delete_all_indices(unsigned char kind, int, const KivFile::Progress& progress) {
    // The from_start argument is ignored; the file always deletes from the start.
    return media_return(media_file.delete_all_indices(kind, 1, progress));
}

unsigned MBoneMedia::get_length() { return media_file.length(); }

unsigned MBoneMedia::get_ts() {
    if (media_file.queued() > 0) return media_file.oldest_queued_ts();
    return media_file.current().ts;
}

media_rcs MBoneMedia::set_recording_started(int on) {
    recording_started = on;
    // The start time is taken only when switching on; data_handle stamps the starting packet with
    // it.
    if (on) started_at_ms_ = loop::SessionTime::now_ms();
    return MRC_OK;
}

media_rcs MBoneMedia::set_rec_timeout(int seconds) {
    rec_timeout = seconds;
    return MRC_OK;
}

media_rcs MBoneMedia::set_rec_enabled(int on) {
    // Switching off is always allowed; only the value 1 is checked against read-only files.
    if (!media_file.writable() && on == 1) return MRC_NOT_WRITABLE;
    rec_enabled_ = on;
    return MRC_OK;
}

media_rcs MBoneMedia::toggle_mute() {
    // Any value other than 1 becomes 1. Unlike set_mute, this neither touches the sockets nor
    // refreshes the status.
    mute = mute != 1 ? 1 : 0;
    return MRC_OK;
}

media_rcs MBoneMedia::set_mute(int on) {
    mute = on;
    if (state == MEDIA_PLAYING) {
        media_timeout();
    } else if (state == MEDIA_RECORDING) {
        // While recording, muting stops reading at once, and unmuting resumes the session socket
        // only when the medium has one.
        if (on) {
            data_socket.deactivate_read_hdlr();
            session_socket.deactivate_read_hdlr();
        } else {
            data_socket.activate_read_hdlr();
            if (nb_sockets == 2) session_socket.activate_read_hdlr();
        }
    }
    return MRC_OK;
}

void MBoneMedia::install_event_hdlr(MediaEvents* events, int id) {
    events_ = events;
    event_id_ = id;
}

void MBoneMedia::call_event_hdlr(media_rcs rc, unsigned value) {
    if (events_ == nullptr) {
        log("call_event_hdlr: event_hdlr == NULL !");
        return;
    }
    events_->media_event(event_id_, rc, value);
}

void MBoneMedia::set_led(int led_state) {
    if (media_nb == 0) return;
    uint32_t t = steady_ms();
    // Repeats of the same state within kLedRefreshMs are skipped: the same state again after 30 ms
    // is not sent, but a different state is shown at once.
    if (led_state == led_shown_ && t - led_time_ < kLedRefreshMs) return;
    led_shown_ = led_state;
    led_time_ = t;
    if (feedback_ != nullptr) feedback_->set_led(media_nb, led_state);
}

void MBoneMedia::clear_led() {
    if (media_nb == 0) return;
    // Resetting led_shown_ lets the next set_led show even within the refresh interval.
    led_shown_ = 0;
    if (feedback_ != nullptr) feedback_->clear_led(media_nb);
}


