// Linked into the test program of the session's binding: the session
// reports to the scripts and reads its settings from them, as in the
// program (the fixtures install its clock).
#include "script/ScriptSessionReports.h"
#include "script/ScriptSessionSettings.h"
#include "session/MBoneSession.h"

namespace {
struct ScriptSessionReportsSetup {
    ScriptSessionReportsSetup() {
        MBoneSession::set_reports(ScriptSessionReports::instance());
        MBoneSession::set_settings(ScriptSessionSettings::instance());
    }
} setup;
}  // namespace
