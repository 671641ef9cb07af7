// Reading the session description: the scripts fill the global `session`
// array (and `protocols`, `auto_blank_skip_time`); the engine builds one
// RTPMedia per listed medium from it, each with its own pair of recording
// files named <data_dir>/<file_prefix>_<protocol>_<i>.

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <tcl.h>

#include "display/KivDisplay.h"
#include "media/RTPMedia.h"
#include "net/McastAddress.h"
#include "script/KivTcl.h"
#include "session/MBoneSession.h"
#include "script/ScriptApi.h"

namespace {

std::string text_var(KivTcl* tcl, const std::string& name) {
    const char* v = tcl->var(name.c_str());
    return v != nullptr ? v : "";
}

// A variable that sessions written before it existed do not set: absent
// is empty, without a message.
std::string optional_var(KivTcl* tcl, const std::string& name) {
    const char* v = Tcl_GetVar(tcl->interp(), name.c_str(), TCL_GLOBAL_ONLY);
    return v != nullptr ? v : "";
}

std::string media_var(int i, const char* field) {
    return "session(media_list," + std::to_string(i) + "," + field + ")";
}

}  // namespace

int MBoneSession::read_session_vars() {
    KivTcl* tcl = KivTcl::instance();
    KivDisplay* display = KivDisplay::instance();

    if (!media_.empty()) {
        error_ = "MBoneSession::read_session_vars(): session already open.";
        return READ_ALREADY_OPEN;
    }

    high_ttl_media_ = 0;
    ttl_warning_ = 0;
    speed_ = 1.0f;
    blank_media_ = nullptr;
    blank_threshold_ = 0;

    data_dir_ = text_var(tcl, script_api::kSessionDataDir);
    const std::string prefix = text_var(tcl, script_api::kSessionFilePrefix);
    const int nb_of_media = tcl->int_var(script_api::kSessionNbOfMedia);
    max_ttl_ = tcl->int_var(script_api::kSessionMaxTtl);
    const int read_only = text_var(tcl, script_api::kSessionReadOnly).empty() ? 0 : 1;
    const int auto_blank = tcl->int_var(script_api::kAutoBlankSkipTime);
    const int index_media = tcl->int_var(script_api::kSessionIndexMedia);

    for (int i = 1; i <= nb_of_media; ++i) {
        const int type = tcl->int_var(media_var(i, "media_type").c_str());
        const std::string protocol = text_var(tcl, std::string(script_api::kProtocols) + "(" + std::to_string(type) + ")");
        const std::string address = text_var(tcl, media_var(i, "media_ip"));
        const int port = tcl->int_var(media_var(i, "media_port").c_str());
        const auto ttl = static_cast<unsigned char>(tcl->int_var(media_var(i, "media_ttl").c_str()));
        const auto confid = static_cast<unsigned short>(tcl->int_var(media_var(i, "media_cid").c_str()));

        if (ttl > 16) ++high_ttl_media_;
        const std::string base = data_dir_ + "/" + prefix + "_" + protocol + "_" + std::to_string(i);

        if (type != 1 && type != 2) {
            std::fprintf(stderr, "MBoneSession::read_session_vars(): protocol not supported!\n");
            continue;
        }
        // Named senders and the interface (the medium's, else the session's).
        McastJoin join{McastAddress::split_sources(optional_var(tcl, media_var(i, "media_source"))),
                       optional_var(tcl, media_var(i, "media_iface"))};
        if (join.iface.empty()) join.iface = optional_var(tcl, "session(iface)");
        auto medium = std::make_unique<RTPMedia>(base, read_only, address, port, confid, ttl, i, join);
        if (medium->get_media_state() == MEDIA_INVALID) {
            error_ = "MBoneSession::read_session_vars():\ncreate media RTP: " + medium->get_error_msg();
            medium.reset();
            // The text names files chosen by the user: it is shown as it is.
            tcl->alert_error(error_);
            return READ_FAILED;
        }
        // Clocks of dynamic payload types named by the description (absent
        // in most session files; the reader of the file checked the form).
        const char* rtpmap =
            Tcl_GetVar2(tcl->interp(), "session", ("media_list," + std::to_string(i) + ",media_rtpmap").c_str(),
                        TCL_GLOBAL_ONLY);
        std::map<int, uint32_t> clocks;
        if (rtpmap != nullptr && RTPMedia::parse_dynamic_clocks(rtpmap, &clocks)) medium->set_dynamic_clocks(clocks);
        add_media(std::move(medium));
    }

    length_ = get_session_length();
    display->update_total_length(length_);
    set_auto_blank(index_media < 0 ? 0 : index_media, auto_blank < 0 ? 0u : static_cast<unsigned>(auto_blank));
    return READ_OK;
}
