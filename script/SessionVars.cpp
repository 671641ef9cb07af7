// Reading the session description and the switches from the scripts'
// variables for the session controller.

#include <string>

#include <tcl.h>

#include "script/KivCtrl.h"
#include "script/KivTcl.h"
#include "script/ScriptApi.h"
#include "script/ScriptSessionSettings.h"
#include "session/MBoneSession.h"

namespace {

// A null result from KivTcl::var becomes the empty string, so callers never hold a null pointer.
std::string text_var(KivTcl* tcl, const std::string& name) {
    const char* v = tcl->var(name.c_str());
    return v != nullptr ? v : "";
}

// A variable that sessions written before it existed do not set: absent
// is empty, without a message.
std::string optional_var(KivTcl* tcl, const std::string& name) {
    // Only the global scope is searched, so a local variable of the same name in a calling
    // procedure is never read.
    const char* v = Tcl_GetVar(tcl->interp(), name.c_str(), TCL_GLOBAL_ONLY);
    return v != nullptr ? v : "";
}

// For example, i = 2 and field "media_ip" give "session(media_list,2,media_ip)", an element of the
// global session array.
std::string media_var(int i, const char* field) {
    return "session(media_list," + std::to_string(i) + "," + field + ")";
}

}  // namespace

int ScriptSessionSettings::rec_enabled() const {
    return KivTcl::instance()->int_var(script_api::kSessionRecEnabled);
}

bool ScriptSessionSettings::description_loaded() const {
    // Only exactly 1 counts as loaded; any other value counts as not loaded.
    return KivTcl::instance()->int_var(script_api::kSessionLoaded) == 1;
}

SessionPlan ScriptSessionSettings::description() const {
    KivTcl* tcl = KivTcl::instance();
    SessionPlan d;
    d.data_dir = text_var(tcl, script_api::kSessionDataDir);
    d.file_prefix = text_var(tcl, script_api::kSessionFilePrefix);
    // Media are numbered from 1 to this count; a count of zero or below leaves d.media empty.
    const int nb_of_media = tcl->int_var(script_api::kSessionNbOfMedia);
    d.max_ttl = tcl->int_var(script_api::kSessionMaxTtl);
    // Any non-empty text counts as read-only, even "0".
    d.read_only = !text_var(tcl, script_api::kSessionReadOnly).empty();
    d.auto_blank_skip = tcl->int_var(script_api::kAutoBlankSkipTime);
    d.index_media = tcl->int_var(script_api::kSessionIndexMedia);
    d.iface = optional_var(tcl, "session(iface)");

    for (int i = 1; i <= nb_of_media; ++i) {
        MediumPlan m;
        m.type = tcl->int_var(media_var(i, "media_type").c_str());
        // The protocols array is keyed by the type number: type 1 reads protocols(1), and an
        // unknown type gives "".
        m.protocol = text_var(tcl, std::string(script_api::kProtocols) + "(" + std::to_string(m.type) + ")");
        m.address = text_var(tcl, media_var(i, "media_ip"));
        m.port = tcl->int_var(media_var(i, "media_port").c_str());
        m.ttl = tcl->int_var(media_var(i, "media_ttl").c_str());
        m.confid = tcl->int_var(media_var(i, "media_cid").c_str());
        // These three elements are absent from most session files and then read as empty strings.
        m.sources = optional_var(tcl, media_var(i, "media_source"));
        m.iface = optional_var(tcl, media_var(i, "media_iface"));
        m.rtpmap = optional_var(tcl, media_var(i, "media_rtpmap"));
        d.media.push_back(std::move(m));
    }
    return d;
}

int ScriptSessionSettings::loop_mode() const {
    // A missing or malformed variable (-1) counts as loop mode on.
    return KivTcl::instance()->int_var(script_api::kSessionLoopMode);
}

int ScriptSessionSettings::disk_option(const char* name, int fallback) const {
    const char* text = Tcl_GetVar2(KivTcl::instance()->interp(), script_api::kDisk, name, TCL_GLOBAL_ONLY);
    int value = 0;
    // For example, disk(reserve_mib) set to "200" gives 200, and "0" is kept; an unset element,
    // "lots" or "-1" gives the fallback.
    if (text == nullptr || Tcl_GetInt(nullptr, text, &value) != TCL_OK || value < 0) return fallback;
    return value;
}

void ScriptSessionSettings::attach(MBoneSession* session) {
    // The session pointer becomes the command's client data, which kiv_ctrl_command receives. No
    // delete procedure is given, so deleting the command leaves the session alone. An existing
    // kiv_ctrl command is replaced.
    Tcl_CreateCommand(KivTcl::instance()->interp(), "kiv_ctrl", &kiv_ctrl_command, session, nullptr);
}

void ScriptSessionSettings::detach(MBoneSession* session) {
    Tcl_Interp* interp = KivTcl::instance()->interp();
    Tcl_CmdInfo info;
    // Only the session's own command is removed, never a later replacement.
    if (Tcl_GetCommandInfo(interp, "kiv_ctrl", &info) && info.proc == &kiv_ctrl_command && info.clientData == session)
        Tcl_DeleteCommand(interp, "kiv_ctrl");
}

ScriptSessionSettings* ScriptSessionSettings::instance() {
    // Built on the first call; MBoneSession reaches it only once the face has installed it.
    static ScriptSessionSettings settings;
    return &settings;
}
