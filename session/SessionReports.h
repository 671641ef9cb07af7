#pragma once
// What the session controller reports, and to whom: status text, the
// transport buttons, dialogs and the state of a recording go to the face
// that shows them (the window's scripts, or the tool's log). The session
// knows only this interface.

#include <string_view>

class SessionReports {
public:
    virtual ~SessionReports() = default;
    // The message line; the cleared form goes again after three seconds.
    virtual void message(std::string_view text) = 0;
    virtual void message_cleared(std::string_view text) = 0;
    // The transport buttons ("" releases every one).
    virtual void press_button(std::string_view button) = 0;
    virtual void release_button(std::string_view button) = 0;
    // An error to acknowledge; a warning that may be declined (0 Ok, 1 Cancel).
    virtual void alert_error(std::string_view text) = 0;
    virtual int alert_warning(std::string_view text) = 0;
    // A recording goes on with a warning (disk space), or ended by a failure.
    virtual void recording_warning(std::string_view text) = 0;
    virtual void recording_failed(std::string_view alert, std::string_view line) = 0;
};
