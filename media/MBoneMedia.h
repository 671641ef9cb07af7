#pragma once
// One medium of a session: a multicast group with a data port and (normally)
// a session port, a pair of recording files, the transport state, three
// timers and the receive and send buffers.
//
// The session creates one object per medium, installs the callback through
// which the medium reports events, and drives it with state changes,
// positioning calls and, while playing, calls that fetch and send the next
// sync unit. The protocol work (recognising and rewriting packets, the
// sources table, speed changes) lives in the subclass RTPMedia.
//
// Recording is two-step: media_change_state(MEDIA_RECORDING) arms the medium
// (its sockets start reading), record_now() makes it record; datagrams that
// arrive in between are read and discarded.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "loop/Timer.h"
#include "media/ByteBuffer.h"
#include "media/Datagram.h"
#include "media/MediaCodes.h"
#include "media/MediaReports.h"
#include "media/QualityLedger.h"
#include "media/RateLimitedLog.h"
#include "media/SilenceAlarm.h"
#include "media/SrcInfo.h"
#include "net/MCSocket.h"
#include "storage/KivFile.h"
#include "storage/PacketQueue.h"

class MBoneMedia;

// A timer that calls a member function of its medium on every expiry.
class MediaTimer : public BoundTimer<MBoneMedia> {
public:
    using BoundTimer::BoundTimer;
};

// First argument of send_msg.
enum msg_codes {
    MSG_STATUS = 0,  // periodic status/name text
    MSG_BYE = 1,     // the medium leaves the session
};

// Protocol family of a medium (the scripts' table `protocols` mirrors it).
enum media_fmts {
    MEDIA_FMT_NONE = 0,
    MEDIA_FMT_RTP = 1,
    MEDIA_FMT_VAT = 2,
};

// One multicast socket of a medium: readiness becomes a call of a member
// function of the medium.
class MediaSocket : public MCSocket {
public:
    using Handler = void (MBoneMedia::*)(eventtype);
    MediaSocket(MBoneMedia* media, Handler handler) : media_(media), handler_(handler) {}
    void handle(eventtype e) override;

private:
    MBoneMedia* media_;
    Handler handler_;
};

class MBoneMedia {
public:
    MBoneMedia(const std::string& filename, int open_mode, const std::string& ipaddr, int port,
               unsigned short confid, unsigned char ttl, int ctrl_port_offset, int media_buffer_size,
               int session_buffer_size, int id_buffer_size, int media_nb, const McastJoin& join = McastJoin());
    virtual ~MBoneMedia();
    MBoneMedia(const MBoneMedia&) = delete;
    MBoneMedia& operator=(const MBoneMedia&) = delete;

    // Transport hooks of the protocol; the base versions do nothing.
    virtual media_rcs start_playing();
    virtual media_rcs stop_playing();
    // Reads the next sync unit for playback; ts receives its record time stamp.
    virtual media_rcs read_next_sync_unit(unsigned* ts, float speed, int first) = 0;
    // Sends what the last read queued.
    virtual media_rcs send_pending_sync_unit() = 0;
    // Takes back the sync unit read ahead and not sent: drops the send
    // queues and moves the file back to the record the unit came from, so
    // that the next read delivers it again. A unit whose record cannot be
    // returned to (the file was moved since it was read) is only dropped.
    virtual media_rcs unread_sync_unit();
    virtual media_rcs start_recording();
    virtual media_rcs stop_recording();
    virtual media_rcs send_msg(msg_codes code, const std::string& text);
    virtual media_rcs send_ctrl();
    // Timer members: status text (and re-arming), control reports, record time-out.
    virtual void media_timeout();
    virtual void ctrl_timeout();
    virtual void no_data_timeout();
    // Called with each received datagram while recording.
    virtual void media_data_handle(sockaddr_in* from, Datagram d);
    virtual void media_session_handle(sockaddr_in* from, Datagram d);

    // State machine.
    media_rcs media_change_state(media_states new_state, unsigned ts, int started);
    void record_now() { state = MEDIA_RECORDING; }

    // Socket callbacks.
    void data_handle(eventtype e);
    void session_handle(eventtype e);

    // Index marks and positioning (results mapped with media_return).
    media_rcs set_index(unsigned char kind, Kiv_Index* idx);
    media_rcs goto_ts(unsigned ts);
    media_rcs goto_start();
    media_rcs goto_end();
    media_rcs goto_next_index(unsigned char kind);
    media_rcs goto_prev_index(unsigned char kind);
    media_rcs goto_next_blank(unsigned gap, unsigned* found);
    media_rcs goto_prev_blank(unsigned gap, unsigned* found);
    media_rcs get_first_index(Kiv_Index* idx, unsigned char kind, int from_start);
    media_rcs get_next_index(Kiv_Index* idx);
    media_rcs delete_index(unsigned ts, unsigned char kind);
    media_rcs delete_all_indices(unsigned char kind, int from_start, const KivFile::Progress& progress = {});
    // True while a unit read for playback waits to be sent.
    bool has_pending_unit() const { return !data_queue.empty() || !session_queue.empty(); }
    // Length of the recording in ms.
    unsigned get_length();
    // Time stamp of the current position: the earliest packet still waiting
    // in the file's write queue, else the current record's.
    unsigned get_ts();
    // Maps a file result (kiv_file_rc) to a medium result.
    static media_rcs media_return(int file_rc);

    // Datagrams lost since the recording was armed.
    MediaLosses get_losses() const;
    // Datagrams dropped as malformed by the protocol (since construction).
    virtual uint64_t malformed_count() const { return 0; }
    // The quality ledger of the recording in progress (or of the last one,
    // after it stopped): what this medium heard since it was armed, with
    // the loss account (malformed and cut-short datagrams count as
    // malformed; buffer_drops are the receive buffer's).
    MediumFigures quality_figures() const;
    // True while no datagram came for the silence threshold while recording.
    bool silence_alarm_raised() const { return silence_alarm_.raised(); }
    // A write to the recording files failed (file result rc): the medium
    // stops reading, keeps its files as they are up to the last whole
    // record and reports MRC_WRITE_ERROR once; get_error_msg() names the
    // file and the reason.
    void write_failed(int rc);
    bool has_write_failed() const { return write_failed_; }

    // Getters.
    int get_media_nb() const { return media_nb; }
    const std::string& get_media_name() const { return name; }
    unsigned char get_media_ttl() const { return ttl; }
    unsigned short get_media_confid() const { return confid; }
    int get_media_port() const { return port; }
    const std::string& get_media_filename() const { return filename; }
    const std::string& get_media_ipaddr() const { return ipaddr; }
    int get_media_fmt() const { return media_fmt; }
    media_states get_media_state() const { return state; }
    const std::string& get_error_msg() const { return error_msg; }
    int is_timed_out() const { return timed_out; }
    int is_recording() const { return recording_started; }
    int rec_enabled() const { return rec_enabled_; }
    int is_writable() const { return media_file.writable() ? 1 : 0; }
    int get_mute() const { return mute; }
    int get_rec_timeout() const { return rec_timeout; }
    int get_media_period() const { return media_period; }
    const std::string& get_status_word() const { return status_word; }
    float get_speed() const { return speed; }
    uint32_t get_last_packet_time() const { return last_packet_time; }
    int get_nb_sockets() const { return nb_sockets; }
    MediaSocket& get_data_socket() { return data_socket; }
    MediaSocket& get_session_socket() { return session_socket; }
    KivFile& get_media_file() { return media_file; }
    SourceTable& get_sources() { return sources; }
    MediaEvents* get_events() const { return events_; }
    int get_event_id() const { return event_id_; }

    // Setters; MRC_OK unless stated.
    media_rcs set_recording_started(int on);
    media_rcs set_rec_timeout(int seconds);
    // MRC_NOT_WRITABLE when switching on with read-only files.
    media_rcs set_rec_enabled(int on);
    media_rcs toggle_mute();
    media_rcs set_mute(int on);

    // Event callback: call_event_hdlr reports (id, rc, value) to the
    // installed receiver of the events; without one it writes a line instead.
    void install_event_hdlr(MediaEvents* events, int id);
    // Where the feedback of every medium goes (the face sets it once at
    // start); null shows nothing.
    static void set_feedback(MediaFeedback* feedback) { feedback_ = feedback; }
    static MediaFeedback* feedback() { return feedback_; }
    // Where the record time-out comes from when a recording starts; without
    // a source the time-out set last stays.
    static void set_settings(MediaSettings* settings) { settings_ = settings; }
    static MediaSettings* settings() { return settings_; }
    virtual void call_event_hdlr(media_rcs rc, unsigned value);
    // The medium's diagnostics, one line "MBoneMedia::<text>" each, on
    // standard error: standard output belongs to the results of a tool.
    static void log(const std::string& text);

    // The sizes of the receive buffer, of the last control packet kept for
    // sending again, and of the status announcement buffer.
    int media_buffer_size() const { return media_buf_.size(); }
    int session_buffer_size() const { return session_buf_.size(); }
    int id_buffer_size() const { return id_buf_.size(); }

protected:

    // The script procedure set_led with media_nb and the state (1 play,
    // 2 record); skipped for medium 0
    // and when the same state was shown less than kLedRefreshMs ago, since
    // the LED stays lit for 100 ms anyway and a script call per packet would
    // cost more than the packet.
    void set_led(int led_state);
    void clear_led();
    // Session time now, in whole ms.
    static uint32_t now_ms();
    // While the packet that started a recording is handled, now_ms() reads
    // the moment the recording started.
    static bool pinned_;
    static uint32_t pinned_ms_;
    void drop_queues();
    // Runs a file movement. A place asked for is played from there, its
    // last record included, so the end counts as not delivered; the record
    // read ahead is forgotten only when the file actually moved (stepping
    // back from the new place would not reach it).
    template <class Move>
    int moved(Move move) {
        const long before = media_file.position();
        int rc = move();
        end_delivered_ = false;
        if (media_file.position() != before) read_ahead_ = false;
        return rc;
    }

    std::string error_msg;
    const char* tool_name = "MBone Kiv";
    std::string ipaddr;
    int port;
    unsigned short confid;
    unsigned char ttl;
    std::string filename;
    media_states state = MEDIA_INVALID;
    int media_fmt = MEDIA_FMT_RTP;
    float speed = 1.0f;
    std::string name;
    int media_nb;
    MediaTimer media_timer;
    int media_period = 10000;
    std::string status_word;
    MediaTimer ctrl_timer;
    int reserved1 = 0;
    int reserved2 = 0;
    int ctrl_period = 0;
    MediaTimer no_data_timer;
    int rec_timeout = 0;
    int nb_sockets = 1;
    MediaSocket data_socket;
    MediaSocket session_socket;
    KivFile media_file;
    PacketQueue data_queue;
    PacketQueue session_queue;
    SourceTable sources;
    uint32_t last_packet_time = 0;
    ByteBuffer media_buf_;    // where datagrams are received
    ByteBuffer session_buf_;  // the last vat control packet played, sent again
    ByteBuffer id_buf_;       // the status announcement
    MediaEvents* events_ = nullptr;
    static MediaFeedback* feedback_;
    static MediaSettings* settings_;
    int event_id_ = 0;
    int rec_enabled_ = 0;
    int recording_started = 0;
    uint32_t started_at_ms_ = 0;  // session time when the recording started
    int timed_out = 0;
    int mute = 0;
    // True while the last read for playback moved the file one record on
    // and the file has not been moved since: unread_sync_unit steps back.
    bool read_ahead_ = false;
    // True once playback delivered the last record of the file and no place
    // was asked for since: further reads find the end at once, so a record
    // already sent is not delivered again by the next play.
    bool end_delivered_ = false;

    // One data datagram of a source heard while recording, for the ledger
    // and the silence alarm.
    void note_quality_data(const LedgerPacket& packet);

    static constexpr int kLedRefreshMs = 50;
    int led_shown_ = 0;
    uint32_t led_time_ = 0;

private:
    // Largest number of datagrams read in one readiness callback, so that a
    // flood on one socket cannot starve timers and the other sockets.
    static constexpr int kMaxBatch = 256;
    static constexpr int kNoDatagram = -1;  // nothing (more) to read
    static constexpr int kDropped = -2;     // a datagram was read and dropped
    // Reads one datagram without blocking into the receive buffer: its length,
    // kNoDatagram or kDropped (it did not fit the buffer).
    int receive(MediaSocket& s, sockaddr_in* from);
    // Expiry of the no-data timer: times out when rec_timeout seconds have
    // passed since the last data packet, else waits for the rest.
    void no_data_check();
    // Expiry of the flush timer while recording: hands every record that
    // waited its reorder window to the kernel.
    void flush_timeout();
    // Writes the end-of-recording mark and syncs the files when a recording
    // closes; false when a write failed.
    bool close_recording();
    // Logs the losses when they grew since the last report.
    void report_losses();

    // How often the recording files are flushed while recording (ms). With
    // the reorder window of KivFile a record reaches the kernel within
    // about 150 ms of its arrival, leaving most of the half second a crash
    // may cost to a process that does not get a core at once.
    static constexpr int kFlushPeriodMs = 50;
    MediaTimer flush_timer_;
    bool write_failed_ = false;
    MediaLosses loss_base_;       // counters when the recording was armed
    uint64_t losses_reported_ = 0;

    // The quality ledger and silence alarm of the recording in progress.
    // The ledger of what the files held before (a sidecar file read when
    // the recording was armed) is added when the sidecar is written anew.
    void start_quality();
    void check_silence();
    // Tells the face (MediaFeedback::silence) that the alarm rose or cleared.
    void tell_silence(bool raised, uint64_t secs);
    void write_quality_sidecar();
    QualityLedger ledger_;
    SilenceAlarm silence_alarm_;
    bool silence_watch_ = false;      // the alarm's clock runs (recording)
    uint32_t silence_since_ms_ = 0;   // session time the watch began
    bool heard_data_ = false;
    uint32_t last_quality_ms_ = 0;    // session time of the last data datagram
    MediumFigures ledger_before_;
    bool ledger_before_known_ = false;
    bool records_before_ = false;     // the files held records when armed

    uint32_t last_data_wall_ = 0;  // steady clock (ms) of the last data packet
    RateLimitedLog truncated_log_;
    MediaLosses raw_losses() const;
};
