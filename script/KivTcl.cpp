/*
 * Implements the interpreter wrapper: a process-wide Tcl singleton owning one interpreter, and a
 * KivTcl subclass adding the window procedures the engine drives. KivTcl::init must run before any
 * instance() caller, and it stores one object in both singleton pointers. Every evaluation goes
 * through evalc or eval_words, whose failures end the process in error(), so callers only ever get
 * TCL_OK back. The button, message and alert helpers build word lists, so their texts pass as
 * single words.
 */
#include "script/KivTcl.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "script/ScriptApi.h"

// Both pointers start null. KivTcl::init sets both to the same object, so a later Tcl::init
// aborts.
Tcl* Tcl::instance_ = nullptr;
KivTcl* KivTcl::instance_ = nullptr;

Tcl::Tcl(const char* app_name) : interp_(Tcl_CreateInterp()), app_name_(app_name) {}

Tcl* Tcl::init(const char* app_name) {
    if (instance_ != nullptr) std::abort();
    instance_ = new Tcl(app_name);  // lives until the process ends
    return instance_;
}

int Tcl::evalc(std::string_view script) {
    int rc = Tcl_EvalEx(interp_, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL);
    // A top-level "return" is as good as success (Tk's own scripts end with one).
    if (rc != TCL_OK && rc != TCL_RETURN) error(script);
    // Always TCL_OK, because every failing path has already ended the process.
    return TCL_OK;
}

int Tcl::eval_words(std::initializer_list<std::string_view> words) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (std::string_view w : words) {
        Tcl_Obj* o = Tcl_NewStringObj(w.data(), static_cast<int>(w.size()));
        // Each word is held for the whole evaluation so the interpreter cannot free it mid-call;
        // the releases follow it.
        Tcl_IncrRefCount(o);
        objv.push_back(o);
    }
    int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    if (rc != TCL_OK && rc != TCL_RETURN) {
        // The words are rejoined as a proper list, so the fatal message shows them quoted the way
        // the interpreter would read them.
        Tcl_Obj* list = Tcl_NewListObj(static_cast<int>(objv.size()), objv.data());
        Tcl_IncrRefCount(list);
        std::string text = Tcl_GetString(list);
        error(text);
    }
    for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
    return TCL_OK;
}

void Tcl::error(std::string_view script) {
    std::fprintf(stderr, "%s: \"%.*s\": %s\n", app_name_, static_cast<int>(script.size()), script.data(),
                 Tcl_GetStringResult(interp_));
    std::fflush(stderr);
    std::exit(1);
}

const char* Tcl::var(const char* name) {
    const char* v = Tcl_GetVar2(interp_, name, nullptr, TCL_GLOBAL_ONLY);
    if (v == nullptr)
        std::fprintf(stderr, "Tcl:var(): Tcl_GetVar returns NULL pointer for var \"%s\".\n", name);
    return v;
}

int Tcl::int_var(const char* name) {
    const char* v = var(name);
    if (v == nullptr) {
        std::fprintf(stderr, "Tcl:int_var(): Tcl_GetVar returns NULL pointer for var \"%s\".\n", name);
        return -1;
    }
    int value = 0;
    if (Tcl_GetInt(interp_, v, &value) != TCL_OK) {
        std::fprintf(stderr, "Tcl:int_var(): Tcl_GetInt returns TCL_ERROR for \"%s\".\n", v);
        // Clears the parse message from the interpreter result so it does not linger into later
        // results.
        Tcl_ResetResult(interp_);
        return -1;
    }
    return value;
}

bool Tcl::has_command(const char* name) const {
    Tcl_CmdInfo info;
    return Tcl_GetCommandInfo(interp_, name, &info) != 0;
}

KivTcl* KivTcl::init(const char* app_name) {
    if (instance_ != nullptr) {
        std::fprintf(stderr, "KivTcl::init() KivTcl already initialized!\n");
        std::exit(0);
    }
    instance_ = new KivTcl(app_name);  // lives until the process ends
    // Also fills the base pointer, so Tcl::instance_ names the same object.
    Tcl::instance_ = instance_;
    return instance_;
}

int KivTcl::release_button(std::string_view button) { return eval_words({script_api::kReleaseButton, button}); }

int KivTcl::press_button(std::string_view button) { return eval_words({script_api::kPressButton, button}); }

void KivTcl::print_msg(std::string_view text) { eval_words({script_api::kPrintMsg, text}); }

void KivTcl::print_msg_cleared(std::string_view text) {
    print_msg(text);
    // Clearing is scheduled on the event loop: 3000 ms later the message procedure runs with an
    // empty argument.
    eval_words({"after", "3000", script_api::kPrintMsg, "{}"});
}

void KivTcl::alert_error(std::string_view text) {
    const char* v = var(script_api::kVersion);
    // A missing version variable gives an empty version text.
    std::string version = v ? v : "";
    std::string msg = "\n " + version + " error: \n\n " + std::string(text) + " \n\n";
    std::string title = version + " (Error)";
    eval_words({script_api::kAlertBox, msg, "", "", title, "Ok"});
}

int KivTcl::alert_warning(std::string_view text) {
    const char* v = var(script_api::kVersion);
    std::string version = v ? v : "";
    std::string msg = "\n " + version + " Warning: \n\n " + std::string(text) + " \n\n";
    std::string title = version + " (Warning)";
    eval_words({script_api::kAlertBox, msg, "", "", title, "Ok", "Cancel"});
    return int_var(script_api::kLastAlertReturn);
}
