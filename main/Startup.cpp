#include "main/Startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <tcl.h>
#include <tk.h>

#include "display/DisplayClock.h"
#include "display/KivDisplay.h"
#include "loop/EpollNotifier.h"
#include "main/Bitmaps.h"
#include "script/EmbeddedScript.h"
#include "script/FormatCommands.h"
#include "script/KivTcl.h"
#include "script/QualityCommands.h"
#include "script/ScriptApi.h"
#include "script/ScriptFeedback.h"
#include "script/ScriptSessionReports.h"
#include "script/ScriptSessionSettings.h"
#include "session/MBoneSession.h"

extern const char kVersion[] = "MBone Kiv v1.4z02";
extern const EmbeddedScript kiv_scripts[];

// The one session controller; created once the scripts are loaded and
// deleted only by adios (never by a static destructor: the interpreter it
// talks to is gone by then).
MBoneSession* session_ptr = nullptr;

namespace {
// Handed over from the signal handler to the event loop: the handler only
// writes one byte; a file handler on the other end asks the loop to end, and
// adios then runs outside of any callback.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t quit_requested = 0;

void on_signal(int) {
    quit_requested = 1;
    if (signal_pipe[1] >= 0) {
        char b = 1;
        ssize_t ignored = write(signal_pipe[1], &b, 1);
        (void)ignored;
    }
}

void on_signal_pipe(ClientData, int) {
    char buf[64];
    while (read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    quit_requested = 1;
    // The main loop runs adios once control is back there. When a dialog
    // waits for the user in a nested loop, it is closed with its cautious
    // answer (and no further dialog waits), so that the operation that
    // asked unwinds and the program can end.
    KivTcl* tcl = KivTcl::instance();
    Tcl_SetVar2(tcl->interp(), "kiv_quitting", nullptr, "1", TCL_GLOBAL_ONLY);
    if (Tcl_InterpActive(tcl->interp())) {
        Tcl_CmdInfo info;
        if (Tcl_GetCommandInfo(tcl->interp(), "kiv_close_dialogs", &info))
            Tcl_EvalEx(tcl->interp(), "catch kiv_close_dialogs", -1, TCL_EVAL_GLOBAL);
    }
}

void install_signal_handlers() {
    if (pipe(signal_pipe) == 0) {
        for (int fd : signal_pipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) sigaction(sig, &sa, nullptr);
}

// Standard input is not used; /dev/null takes its place so that descriptor
// 0 is never handed to a socket or file by accident.
void close_stdin() {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != 0) {
        dup2(fd, 0);
        ::close(fd);
    } else if (fd < 0) {
        ::close(0);
    }
}

int usage_cmd(ClientData, Tcl_Interp*, int, const char**) {
    std::fputs(usage_text().c_str(), stderr);
    return TCL_OK;
}

int time2str_cmd(ClientData, Tcl_Interp* interp, int argc, const char** argv) {
    if (argc != 2) return TCL_ERROR;
    char* end = nullptr;
    errno = 0;
    long long secs = std::strtoll(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || errno != 0) {
        Tcl_AppendResult(interp, "expected a number of seconds but got \"", argv[1], "\"", nullptr);
        return TCL_ERROR;
    }
    if (secs == 0) {
        Tcl_SetResult(interp, const_cast<char*>("unknown"), TCL_STATIC);
        return TCL_OK;
    }
    time_t t = static_cast<time_t>(secs);
    char buf[64];
    if (ctime_r(&t, buf) == nullptr) {
        Tcl_AppendResult(interp, "time out of range: ", argv[1], nullptr);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(buf, -1));
    return TCL_OK;
}

void set_global(Tcl_Interp* interp, const char* name, const char* value) {
    Tcl_SetVar2(interp, name, nullptr, value, TCL_GLOBAL_ONLY);
}

// Evaluates one embedded script; a failure ends the process (status 1).
void eval_script(KivTcl* tcl, const EmbeddedScript& s) {
    Tcl_Interp* interp = tcl->interp();
    int rc = Tcl_EvalEx(interp, s.data, static_cast<int>(s.size), TCL_EVAL_GLOBAL);
    if (rc != TCL_OK && rc != TCL_RETURN) {
        const char* info = Tcl_GetVar2(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
        std::fprintf(stderr, "%s: \"%s\": %s\n%s\n", tcl->app_name(), s.name, Tcl_GetStringResult(interp),
                     info ? info : "");
        std::exit(1);
    }
}

const EmbeddedScript& find_script(const char* name) {
    for (const EmbeddedScript* s = kiv_scripts; s->name != nullptr; ++s)
        if (std::strcmp(s->name, name) == 0) return *s;
    std::fprintf(stderr, "kiv: script \"%s\" is not built into this program\n", name);
    std::exit(1);
}

void append_quoted(std::string& out, const char* element) {
    out += '"';
    for (const char* p = element; *p; ++p) {
        if (std::strchr("\"\\[]$", *p) != nullptr) out += '\\';
        out += *p;
    }
    out += "\" ";
}
}  // namespace

ProgramArgs walk_command_line(int argc, const char* const* argv) {
    ProgramArgs a;
    for (int i = 0; i < argc; ++i) {
        const char* e = argv[i];
        if (i > 0 && std::strncmp(e, "-h", 2) == 0) {
            a.help = true;
            return a;
        }
        if (i > 0 && std::strncmp(e, "-d", 2) == 0) {
            if (i + 1 < argc) {
                a.display = argv[++i];
                a.has_display = true;
            }
            continue;
        }
        ++a.script_argc;
        append_quoted(a.script_argv, e);
    }
    return a;
}

std::string usage_text() {
    return std::string(kVersion) +
           " usage:\n\n"
           "\tkiv\t[-d[isplay] display] [-f init_file] [-h[elp]]\n"
           "\t\t[-l[oop]] [[-s] session_file[.kiv]]\n\n";
}

void adios(int) {
    // The session controller (once it exists) is deleted here, closing every
    // recording, before the interpreter's own exit runs.
    if (session_ptr != nullptr) {
        MBoneSession* s = session_ptr;
        session_ptr = nullptr;
        delete s;
    }
    KivTcl* tcl = KivTcl::instance();
    if (tcl != nullptr) tcl->evalc("exit");
    std::exit(0);
}

int kiv_main(int argc, char** argv) {
    install_signal_handlers();
    close_stdin();

    ProgramArgs args = walk_command_line(argc, argv);
    if (args.help) {
        std::fputs(usage_text().c_str(), stderr);
        return 1;
    }

    loop::install_notifier();  // before Tcl starts the main thread's notifier
    Tcl_FindExecutable(argv[0]);
    KivTcl* tcl = KivTcl::init("kiv");
    Tcl_Interp* interp = tcl->interp();
    if (Tcl_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "kiv: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    if (signal_pipe[0] >= 0) Tcl_CreateFileHandler(signal_pipe[0], TCL_READABLE, on_signal_pipe, nullptr);

    set_global(interp, script_api::kVersion, kVersion);
    set_global(interp, "PS_CMD", "ps x");
    set_global(interp, "MAGIC", "<MBONE_KIV 1.0>");
    set_global(interp, "HOST_VENDOR", "unknown");
    set_global(interp, "HOST_CPU", "i586");
    set_global(interp, "HOST_OS", "linux");
    set_global(interp, "HOST_TARGET", "i586-unknown-linux");
    set_global(interp, "DEVELOPMENT_VERSION", "0");
    if (args.has_display) Tcl_SetVar2(interp, "env", "DISPLAY", args.display.c_str(), TCL_GLOBAL_ONLY);

    // The toolkit parses argv when it exists, so argv is set only later.
    Tcl_SetVar2(interp, "argv0", nullptr, argv[0], TCL_GLOBAL_ONLY);
    if (Tk_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "kiv: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    Tk_Window main_window = Tk_MainWindow(interp);
    if (main_window == nullptr) {
        std::fprintf(stderr, "kiv: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    tcl->set_main_window(main_window);
    Tk_MakeWindowExist(main_window);
    // Bitmaps can only be defined once the toolkit is up.
    if (define_builtin_bitmaps(interp) != TCL_OK) {
        std::fprintf(stderr, "kiv: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }

    KivDisplay::init();
    MBoneMedia::set_feedback(ScriptFeedback::instance());
    MBoneMedia::set_settings(ScriptFeedback::instance());
    MBoneSession::set_reports(ScriptSessionReports::instance());
    MBoneSession::set_clock(DisplayClock::instance());
    MBoneSession::set_settings(ScriptSessionSettings::instance());
    Tcl_CreateCommand(interp, "usage", usage_cmd, nullptr, nullptr);
    Tcl_CreateCommand(interp, "time2str", time2str_cmd, nullptr, nullptr);
    register_format_commands(interp);
    register_quality_commands(interp, [](int n, MediumFigures* out) {
        MBoneMedia* m = session_ptr != nullptr ? session_ptr->media(n) : nullptr;
        if (m == nullptr || m->get_media_state() != MEDIA_RECORDING) return false;
        *out = m->quality_figures();
        return true;
    });
    set_global(interp, "interactive", "0");

    for (const char* name : {"alert", "edit_media", "session_file", "edit_session", "fs_box", "how2start",
                             "index_ctrl", "num_display", "sd_import", "formats", "sap_import", "tkerror",
                             "sources_win", "timeline_win", "kiv", "cmdfile"})
        eval_script(tcl, find_script(name));

    set_global(interp, "argc", std::to_string(args.script_argc).c_str());
    set_global(interp, "argv", args.script_argv.c_str());
    eval_script(tcl, find_script("kiv_init"));

    // The session controller registers kiv_ctrl, replacing the scripts'
    // stand-in, when it could read the session (if one was loaded).
    session_ptr = new MBoneSession();
    if (session_ptr->get_state() == MEDIA_INVALID) {
        std::fprintf(stderr, "%s error:\n%s\n", kVersion, session_ptr->get_error().c_str());
        adios(0);
    }

    tcl->evalc(script_api::kParseCmdLine);
    Tk_MapWindow(main_window);
    while (!quit_requested && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
    adios(0);
}
