// Linked into the test program of the scripts' binding: the
// media report their lamps and losses to the scripts and read their
// settings from them, as in the program.
#include "media/MBoneMedia.h"
#include "script/ScriptFeedback.h"

namespace {
struct ScriptFeedbackSetup {
    ScriptFeedbackSetup() {
        MBoneMedia::set_feedback(ScriptFeedback::instance());
        MBoneMedia::set_settings(ScriptFeedback::instance());
    }
} setup;
}  // namespace
