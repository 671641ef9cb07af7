// Linked into the test programs of the session and its binding: the session
// reports to the scripts, as in the program.
#include "script/ScriptSessionReports.h"
#include "session/MBoneSession.h"

namespace {
struct ScriptSessionReportsSetup {
    ScriptSessionReportsSetup() { MBoneSession::set_reports(ScriptSessionReports::instance()); }
} setup;
}  // namespace
