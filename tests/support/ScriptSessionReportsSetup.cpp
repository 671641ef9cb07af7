// Linked into the test programs of the session and its binding: the session
// reports to the scripts, reads its settings from them and runs on the
// display's clock, as in the program.
#include "display/DisplayClock.h"
#include "script/ScriptSessionReports.h"
#include "script/ScriptSessionSettings.h"
#include "session/MBoneSession.h"

namespace {
struct ScriptSessionReportsSetup {
    ScriptSessionReportsSetup() {
        MBoneSession::set_reports(ScriptSessionReports::instance());
        MBoneSession::set_clock(DisplayClock::instance());
        MBoneSession::set_settings(ScriptSessionSettings::instance());
    }
} setup;
}  // namespace
