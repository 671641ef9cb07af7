// kivtool: the recorder and player without a window. It runs the same
// engine as the window program (session, media, record files) with a Tcl
// interpreter and no toolkit, reads and writes the same files, and runs the
// window's command files.
//
//   kivtool record SESSION.kiv [--for DURATION] [--until TIME]
//   kivtool play SESSION.kiv [--from TIME] [--to TIME] [--speed 2|1|0.5] [--loop] [--skip-blanks SECS]
//   kivtool info SESSION.kiv|FILE.idx [--json] [--skip-blanks SECS]
//   kivtool run COMMANDFILE
//
// Exit status: 0 done (also after SIGINT, SIGTERM or SIGHUP, with every
// recording closed and synced), 1 failure, 2 wrong command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tcl.h>

#include "display/DisplayClock.h"
#include "loop/EpollNotifier.h"
#include "display/KivDisplay.h"
#include "loop/Clock.h"
#include "loop/FileHandler.h"
#include "loop/Timer.h"
#include "script/EmbeddedScript.h"
#include "script/KivTcl.h"
#include "script/ScriptApi.h"
#include "script/ScriptFeedback.h"
#include "script/ScriptSessionReports.h"
#include "script/ScriptSessionSettings.h"
#include "session/MBoneSession.h"
#include "formats/LedgerFromRecording.h"
#include "formats/ToolCommands.h"
#include "report/InfoReport.h"
#include "tool/Info.h"
#include "tool/Options.h"

extern const EmbeddedScript kivtool_scripts[];

namespace {

using kivtool::Options;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// ------------------------------------------------------------------ log

bool progress_shown = false;  // a progress line stands on the terminal
bool on_terminal = false;

// One log line on standard error, with the local time; a progress line
// on the terminal is cleared first.
void log_line(const std::string& text) {
    if (progress_shown) {
        std::fputs("\r\033[K", stderr);
        progress_shown = false;
    }
    char stamp[16] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::fprintf(stderr, "%s kivtool: %s\n", stamp, text.c_str());
    std::fflush(stderr);
}

// ------------------------------------------------------------- signals

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char b = 1;
    ssize_t ignored = write(signal_pipe[1], &b, 1);
    (void)ignored;
}

bool install_signals() {
    if (pipe(signal_pipe) != 0) return false;
    for (int fd : signal_pipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// -------------------------------------------------------------- engine

const char* state_word(media_states s) {
    switch (s) {
    case MEDIA_STOPPED: return "idle";
    case MEDIA_PLAYING: return "playing";
    case MEDIA_RECORDING: return "recording";
    case MEDIA_FORWARDING: return "forwarding";
    case MEDIA_REWINDING: return "rewinding";
    default: return "error";
    }
}

std::string hms(uint64_t ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60));
    return b;
}

std::string size_text(uint64_t bytes) {
    char b[32];
    if (bytes >= 10 * 1024 * 1024)
        std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    else if (bytes >= 10 * 1024)
        std::snprintf(b, sizeof b, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(b, sizeof b, "%llu B", static_cast<unsigned long long>(bytes));
    return b;
}

class Engine {
public:
    explicit Engine(const char* argv0) : argv0_(argv0) {}
    ~Engine() { shut_down(); }

    // The interpreter (no toolkit), the clock, the scripts and the session.
    // With `library` false the interpreter's script library (init.tcl: the
    // auto-loader, the `clock` formatting procedures) is left for
    // load_library(): the tool's own scripts and the session's loading and
    // playing need none of it, and a player then sends its first packet
    // without first reading and evaluating it.
    bool start(bool library = true) {
        loop::install_notifier();  // before Tcl starts the main thread's notifier
        Tcl_FindExecutable(argv0_);
        tcl_ = KivTcl::init("kivtool");
        Tcl_Interp* interp = tcl_->interp();
        if (library && !load_library()) return false;
        Tcl_SetVar2(interp, script_api::kVersion, nullptr, "kivtool " KIVTOOL_VERSION, TCL_GLOBAL_ONLY);
        Tcl_SetVar2(interp, "MAGIC", nullptr, "<MBONE_KIV 1.0>", TCL_GLOBAL_ONLY);
        Tcl_CreateObjCommand(interp, "tool_log_line", log_cmd, this, nullptr);
        Tcl_CreateObjCommand(interp, "tool_quit", quit_cmd, this, nullptr);
        KivDisplay::init();
        MBoneMedia::set_feedback(ScriptFeedback::instance());
        MBoneMedia::set_settings(ScriptFeedback::instance());
        MBoneSession::set_reports(ScriptSessionReports::instance());
        MBoneSession::set_clock(DisplayClock::instance());
        MBoneSession::set_settings(ScriptSessionSettings::instance());
        for (const EmbeddedScript* s = kivtool_scripts; s->name != nullptr; ++s) {
            if (Tcl_EvalEx(interp, s->data, static_cast<int>(s->size), TCL_EVAL_GLOBAL) != TCL_OK) {
                log_line(std::string(s->name) + ": " + Tcl_GetStringResult(interp));
                return false;
            }
        }
        if (signal_pipe[0] >= 0)
            signals_ = std::make_unique<loop::FileHandler>(signal_pipe[0], loop::kReadable, [this](int) {
                char buf[64];
                while (read(signal_pipe[0], buf, sizeof buf) > 0) {
                }
                if (!quit_) log_line("signal received: stopping");
                quit_ = true;
            });
        session_ = std::make_unique<MBoneSession>();
        if (session_->get_state() == MEDIA_INVALID) {
            log_line(session_->get_error());
            return false;
        }
        return true;
    }

    // Reads the interpreter's script library (once).
    bool load_library() {
        if (library_loaded_) return true;
        Tcl_Interp* interp = tcl_->interp();
        if (Tcl_Init(interp) != TCL_OK) {
            log_line(std::string("cannot start the interpreter: ") + Tcl_GetStringResult(interp));
            return false;
        }
        library_loaded_ = true;
        return true;
    }

    // Evaluates a command of the tool's own making; its result, or "" and a
    // log line on error.
    std::string eval(std::initializer_list<std::string_view> words, bool* ok = nullptr) {
        std::vector<Tcl_Obj*> objs;
        for (std::string_view w : words) objs.push_back(Tcl_NewStringObj(w.data(), static_cast<int>(w.size())));
        for (Tcl_Obj* o : objs) Tcl_IncrRefCount(o);
        int rc = Tcl_EvalObjv(tcl_->interp(), static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
        for (Tcl_Obj* o : objs) Tcl_DecrRefCount(o);
        std::string result = Tcl_GetStringResult(tcl_->interp());
        if (ok != nullptr) *ok = rc == TCL_OK;
        if (rc != TCL_OK) {
            log_line("error: " + result);
            return "";
        }
        return result;
    }

    std::string var(const char* name) {
        const char* v = Tcl_GetVar2(tcl_->interp(), name, nullptr, TCL_GLOBAL_ONLY);
        return v ? v : "";
    }

    bool load(const std::string& file) { return eval({"load_session", file}) == "1"; }

    MBoneSession& session() { return *session_; }
    bool quit() const { return quit_; }
    bool failed() { return var("tool(failed)") == "1"; }

    // Runs the event loop for at most `ms` (something happening returns
    // earlier). The guard timer that bounds the wait outlives the step: a
    // recorder of a packet a millisecond steps a thousand times a second,
    // and need not set up and take down a timer each time. A guard still
    // pending from an earlier step ends this one sooner than `ms` from now.
    void step(int ms) {
        if (guard_ == nullptr) guard_ = Tcl_CreateTimerHandler(ms, guard_expired, this);
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
    }

    // The one-line state: elapsed time, and packets, bytes and losses of
    // every medium.
    std::string progress(uint64_t elapsed_ms) {
        std::string line = std::string(state_word(session_->get_state())) + " " + hms(elapsed_ms) + " at " +
                           hms(KivDisplay::instance()->get_ms());
        for (int i = 1; i <= session_->nb_media(); ++i) {
            MBoneMedia* m = session_->media(i);
            if (m == nullptr) continue;
            KivFile& f = m->get_media_file();
            line += " | " + std::to_string(i) + ": " + std::to_string(f.records()) + " pkts " +
                    size_text(f.stored_bytes()) + " lost " + std::to_string(m->get_losses().total());
            // While recording, what the quality ledger heard: packets lost
            // on the way (from the sequence numbers) and the largest jitter.
            if (session_->get_state() == MEDIA_RECORDING) {
                const MediumFigures q = m->quality_figures();
                uint64_t lost = 0;
                double jitter = 0;
                for (const SourceFigures& s : q.sources) {
                    lost += s.lost;
                    jitter = std::max(jitter, s.jitter_ms);
                }
                char b[64];
                std::snprintf(b, sizeof b, " (+%llu on the way), jitter %.1f ms", static_cast<unsigned long long>(lost),
                              jitter);
                line += b;
            }
        }
        return line;
    }

    void show_progress(uint64_t elapsed_ms) {
        std::string line = progress(elapsed_ms);
        if (on_terminal) {
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
            std::fflush(stderr);
            progress_shown = true;
        } else {
            log_line(line);
        }
    }

    // Stops what runs and closes the session: every recording gets its end
    // mark and is closed and synced.
    void shut_down() {
        if (guard_ != nullptr) {
            Tcl_DeleteTimerHandler(guard_);
            guard_ = nullptr;
        }
        if (session_) {
            if (session_->get_state() != MEDIA_STOPPED && session_->get_state() != MEDIA_INVALID) session_->stop();
            session_.reset();
        }
        signals_.reset();
        if (progress_shown) {
            std::fputs("\n", stderr);
            progress_shown = false;
        }
    }

private:
    static int log_cmd(ClientData, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
        if (objc == 2) log_line(Tcl_GetString(objv[1]));
        return TCL_OK;
    }
    static int quit_cmd(ClientData data, Tcl_Interp*, int, Tcl_Obj* const[]) {
        static_cast<Engine*>(data)->quit_ = true;
        return TCL_OK;
    }
    static void guard_expired(ClientData data) { static_cast<Engine*>(data)->guard_ = nullptr; }

    const char* argv0_;
    KivTcl* tcl_ = nullptr;
    std::unique_ptr<MBoneSession> session_;
    std::unique_ptr<loop::FileHandler> signals_;
    bool quit_ = false;
    bool library_loaded_ = false;
    Tcl_TimerToken guard_ = nullptr;  // bounds the wait of step()
};

bool active(media_states s) {
    return s == MEDIA_PLAYING || s == MEDIA_RECORDING || s == MEDIA_FORWARDING || s == MEDIA_REWINDING;
}

// Period of the progress line on a terminal, and of the log line otherwise.
constexpr uint64_t kTerminalPeriodMs = 1000;
constexpr uint64_t kLogPeriodMs = 10000;

// Runs the loop while `go()` holds, with progress; returns when it stops
// holding or a signal came.
template <class Go>
void run_loop(Engine& e, Go go) {
    const uint64_t start = loop::Clock::system_ms();
    const uint64_t period = on_terminal ? kTerminalPeriodMs : kLogPeriodMs;
    uint64_t next = start + period;
    while (!e.quit() && go()) {
        e.step(200);
        const uint64_t now = loop::Clock::system_ms();
        if (now >= next) {
            e.show_progress(now - start);
            next = now + period;
        }
    }
    if (on_terminal) e.show_progress(loop::Clock::system_ms() - start);
}

int cmd_record(const Options& o, const char* argv0) {
    Engine e(argv0);
    if (!e.start() || !e.load(o.file)) return kExitFailure;
    if (e.eval({"kiv_ctrl", "set_rec_enabled"}) != "1") {
        log_line("recording is not possible in this session (read-only files?)");
        return kExitFailure;
    }
    e.eval({"set", script_api::kSessionRecEnabled, "1"});
    // A recording appends at the end of what the session holds.
    e.eval({"kiv_ctrl", "goto", "end"});
    const std::string state = e.eval({"kiv_ctrl", "rec", e.var(script_api::kSessionStartRecording)});
    if (state != "recording") {
        log_line("cannot record: " + e.eval({"kiv_ctrl", "get_error"}));
        return kExitFailure;
    }
    log_line("recording " + o.file);
    const uint64_t start = loop::Clock::system_ms();
    run_loop(e, [&] {
        if (e.session().get_state() != MEDIA_RECORDING) return false;
        if (o.for_ms > 0 && loop::Clock::system_ms() - start >= o.for_ms) return false;
        if (o.until > 0 && std::time(nullptr) >= o.until) return false;
        return true;
    });
    const bool failed = e.failed();
    if (e.session().get_state() != MEDIA_RECORDING && !failed && !e.quit())
        log_line("recording ended (record time-out)");
    e.shut_down();
    log_line(failed ? "recording failed" : "recording closed");
    return failed ? kExitFailure : kExitOk;
}

int cmd_play(const Options& o, const char* argv0) {
    Engine e(argv0);
    // The first packet goes out before the interpreter's library is read.
    if (!e.start(false)) return kExitFailure;
    if (o.loop) e.eval({"set", script_api::kSessionLoopMode, "1"});
    if (!e.load(o.file)) return kExitFailure;
    e.eval({"kiv_ctrl", "speed", o.speed});
    if (o.skip_blanks_ms > 0) {
        e.eval({"set", script_api::kAutoBlankSkipTime, std::to_string(o.skip_blanks_ms)});
        e.eval({"kiv_ctrl", "set_auto_blank_skip", e.var(script_api::kSessionIndexMedia), std::to_string(o.skip_blanks_ms)});
    }
    if (o.from_ms > 0) e.eval({"kiv_ctrl", "goto", "ms", std::to_string(o.from_ms)});
    const std::string state = e.eval({"kiv_ctrl", "play"});
    if (state != "playing") {
        log_line("cannot play: " + e.eval({"kiv_ctrl", "get_error"}));
        return kExitFailure;
    }
    if (!e.load_library()) return kExitFailure;
    log_line("playing " + o.file + " at speed " + o.speed);
    run_loop(e, [&] {
        if (!active(e.session().get_state())) return false;
        if (o.to_ms > 0 && KivDisplay::instance()->get_ms() >= o.to_ms) return false;
        return true;
    });
    e.shut_down();
    log_line("playback ended");
    return kExitOk;
}

int cmd_run(const Options& o, const char* argv0) {
    if (access(o.file.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "kivtool: cannot read command file %s: %s\n", o.file.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    Engine e(argv0);
    if (!e.start()) return kExitFailure;
    e.eval({"read_cmd_file", o.file});
    // The command file runs until its end (or `quit`); what it started then
    // runs to its own end, as in the window.
    run_loop(e, [&] { return e.var("cmd_start_time") != "" || active(e.session().get_state()); });
    const bool failed = e.failed();
    e.shut_down();
    log_line("command file done");
    return failed ? kExitFailure : kExitOk;
}

int cmd_info(const Options& o) {
    kivtool::SessionInfo info;
    std::string error;
    if (!kivtool::read_info(o.file, o.skip_blanks_ms > 0 ? o.skip_blanks_ms : kivtool::kDefaultBlankMs, &info,
                            &error)) {
        std::fprintf(stderr, "kivtool: %s\n", error.c_str());
        return kExitFailure;
    }
    std::vector<InfoMedium> media;
    for (const kivtool::MediumInfo& m : info.media)
        if (m.present) media.push_back(InfoMedium{m.name, m.prefix});
    if (!o.png.empty()) {
        if (media.empty()) {
            std::fprintf(stderr, "kivtool: %s: no recording to draw\n", o.file.c_str());
            return kExitFailure;
        }
        TimelineRequest request;
        request.width = 1200;
        if (!info_report::write_timeline_png(media, request, o.png, &error)) {
            std::fprintf(stderr, "kivtool: %s\n", error.c_str());
            return kExitFailure;
        }
    }
    if (o.json) {
        // The files' account, with the quality ledger of each medium (its
        // sidecar, else computed from the files) as "quality".
        std::string text = kivtool::info_json(info);
        std::ostringstream quality;
        if (!media.empty() && info_report::write_info_json(media, quality, &error)) {
            const size_t end = text.rfind('}');
            std::string q = quality.str();
            while (!q.empty() && q.back() == '\n') q.pop_back();
            text = text.substr(0, end) + ",\"quality\":" + q + "}\n";
        }
        std::fputs(text.c_str(), stdout);
        return kExitOk;
    }
    std::string text = kivtool::info_text(info);
    for (const kivtool::MediumInfo& m : info.media) {
        if (!m.present) continue;
        MediumFigures figures;
        std::string from, note;
        if (LedgerFromRecording::ledger_for(info_report::recording_prefix(m.prefix), &figures, &from, &note) != KIV_OK)
            continue;
        text += "quality of medium " + std::to_string(m.number) + " (from the " +
                (from == "sidecar" ? "recording's sidecar" : "files") + "): " + info_report::ledger_summary(figures) +
                "\n";
        if (!note.empty()) text += "  " + note + "\n";
    }
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The conversions and the SAP listing take their own arguments.
    if (argc >= 2) {
        for (const tool_commands::Entry& e : tool_commands::table()) {
            if (std::strcmp(argv[1], e.name) != 0) continue;
            const int status = e.run(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
            std::cout.flush();
            return status;
        }
    }
    Options o;
    std::string error;
    if (!kivtool::parse_options(argc, argv, &o, &error)) {
        std::fprintf(stderr, "kivtool: %s\nTry 'kivtool --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (o.help) {
        std::fputs(kivtool::usage_text().c_str(), stdout);
        return kExitOk;
    }
    if (o.version) {
        std::puts("kivtool " KIVTOOL_VERSION);
        return kExitOk;
    }
    if (o.command == "info") return cmd_info(o);
    on_terminal = isatty(STDERR_FILENO) != 0;
    // Standard input is never read: commands come from the files.
    install_signals();
    if (o.command == "record") return cmd_record(o, argv[0]);
    if (o.command == "play") return cmd_play(o, argv[0]);
    return cmd_run(o, argv[0]);
}
