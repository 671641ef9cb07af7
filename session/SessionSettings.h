#pragma once
// What the session controller reads from its face: the description of the
// session to open, the switches the user sets (recording allowed, loop
// mode, the disk limits), and the face's commands that act on a session.
// The window and the tool install the scripts' settings (the session
// variables); without any the session is empty, records nothing and uses
// the default disk limits.

#include <string>
#include <vector>

class MBoneSession;

// One medium of a session description, as the face's reader listed it.
struct MediumPlan {
    int type = 0;              // 1 audio, 2 video (others are not supported)
    std::string protocol;      // name part of the recording files
    std::string address;       // group or unicast address
    int port = 0;
    int ttl = 0;
    int confid = 0;
    std::string sources;       // named senders, blank-separated ("" for any)
    std::string iface;         // the medium's interface ("" for the session's)
    std::string rtpmap;        // clocks of dynamic payload types ("" for none)
};

struct SessionPlan {
    std::string data_dir;
    std::string file_prefix;
    int max_ttl = 0;
    bool read_only = false;
    int auto_blank_skip = 0;   // ms; below 0 counts as 0
    int index_media = 0;       // medium of the automatic blank skip
    std::string iface;         // the session's interface
    std::vector<MediumPlan> media;  // medium i is media[i - 1]
};

class SessionSettings {
public:
    virtual ~SessionSettings() = default;
    // Recording is allowed (read when a session is made).
    virtual int rec_enabled() const = 0;
    // A description is loaded: a new session opens it at once.
    virtual bool description_loaded() const = 0;
    // The loaded description.
    virtual SessionPlan description() const = 0;
    // Loop mode (a missing or malformed setting counts as on).
    virtual int loop_mode() const = 0;
    // A whole-number disk limit ("reserve_mib", "warn_minutes"); `fallback`
    // when it is missing or not a number.
    virtual int disk_option(const char* name, int fallback) const = 0;
    // A session ready to be driven, and one that goes away: the face
    // connects (disconnects) its commands.
    virtual void attach(MBoneSession* session) = 0;
    virtual void detach(MBoneSession* session) = 0;
};
