#pragma once
// The interpreter wrapper: the one place where the engine evaluates script
// text and reads script variables.
//
// Every evaluation is fatal on error: a failing script command composed by
// the engine means the scripts and the engine disagree, and the process ends
// with "<app>: "<script>": <result>" and status 1. Commands that carry text
// from outside the program (file names, error texts, names from the network)
// are built as word lists with eval_words(), never pasted into script source.

#include <initializer_list>
#include <string>
#include <string_view>

#include <tcl.h>

// The toolkit's window handle, without pulling the X11 headers (and their
// macros) into every file that uses the wrapper.
typedef struct Tk_Window_* Tk_Window;

class Tcl {
public:
    explicit Tcl(const char* app_name);
    virtual ~Tcl() = default;
    Tcl(const Tcl&) = delete;
    Tcl& operator=(const Tcl&) = delete;

    // Creates the plain singleton; aborts when it exists already.
    static Tcl* init(const char* app_name);

    Tcl_Interp* interp() const { return interp_; }
    const char* app_name() const { return app_name_; }

    // Evaluates script text at global level; fatal on error.
    int evalc(std::string_view script);
    int eval(std::string_view script) { return evalc(script); }
    // Evaluates one command made of the given words; each word stays one
    // word whatever characters it holds. Fatal on error.
    int eval_words(std::initializer_list<std::string_view> words);
    // Writes the fatal message for `script` and ends the process (status 1).
    [[noreturn]] void error(std::string_view script);

    // Whether a command (procedure or window) of that name exists.
    bool has_command(const char* name) const;

    // Reads a global variable ("name" or "array(element)"); null and a
    // logged line when it does not exist.
    const char* var(const char* name);
    // var() read as an integer (decimal, 0 octal, 0x hex); -1 and a logged
    // line when missing or not an integer.
    int int_var(const char* name);

    // The main window, for the option database; set once the toolkit is up.
    void set_main_window(Tk_Window w) { main_window_ = w; }
    Tk_Window main_window() const { return main_window_; }
    void add_option(const char* name, const char* value);   // priority 61
    void add_default(const char* name, const char* value);  // priority 41
    // Option `name` of class "Kiv" for the main window; null when unset or empty.
    const char* attr(const char* name) const;

protected:
    static Tcl* instance_;

private:
    std::string option_pattern(const char* name) const;

    Tcl_Interp* interp_;
    Tk_Window main_window_ = nullptr;
    const char* app_name_;
};

class KivTcl : public Tcl {
public:
    using Tcl::Tcl;

    // Creates the singleton; a second call writes a message and exits 0.
    static KivTcl* init(const char* app_name);
    // The singleton; start-up creates it before anything else needs it.
    static KivTcl* instance() { return instance_; }

    // Script procedures of the main window that the engine drives.
    int release_button(std::string_view button);
    int press_button(std::string_view button);
    // Shows `text` in the message line.
    void print_msg(std::string_view text);
    // Shows `text` and clears the message line again 3000 ms later.
    void print_msg_cleared(std::string_view text);
    // Error box with an Ok button: "\n $VERSION error: \n\n <text> \n\n".
    void alert_error(std::string_view text);
    // Warning box with Ok and Cancel; returns the number of the pressed
    // button (0 Ok, 1 Cancel) as LAST_ALERT_RETURN holds it.
    int alert_warning(std::string_view text);

private:
    static KivTcl* instance_;
};
