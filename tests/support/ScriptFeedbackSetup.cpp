// Linked into the test programs of the engine (media, session, script): the
// media report their lamps and losses to the scripts, as in the program.
#include "media/MBoneMedia.h"
#include "script/ScriptFeedback.h"

namespace {
struct ScriptFeedbackSetup {
    ScriptFeedbackSetup() { MBoneMedia::set_feedback(ScriptFeedback::instance()); }
} setup;
}  // namespace
