// The option database of the main window: the part of the interpreter
// wrapper that needs the toolkit, built into the window face only.
#include <cctype>
#include <string>

#include <tk.h>

#include "script/KivTcl.h"

std::string Tcl::option_pattern(const char* name) const {
    std::string p = app_name_;
    if (!p.empty()) p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    return p + "." + name;
}

void Tcl::add_option(const char* name, const char* value) {
    if (main_window_ != nullptr) Tk_AddOption(main_window_, option_pattern(name).c_str(), value, 61);
}

void Tcl::add_default(const char* name, const char* value) {
    if (main_window_ != nullptr) Tk_AddOption(main_window_, option_pattern(name).c_str(), value, 41);
}

const char* Tcl::attr(const char* name) const {
    if (main_window_ == nullptr) return nullptr;
    std::string cls = app_name_;
    if (!cls.empty()) cls[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cls[0])));
    const char* v = Tk_GetOption(main_window_, name, cls.c_str());
    return (v != nullptr && *v != '\0') ? v : nullptr;
}
