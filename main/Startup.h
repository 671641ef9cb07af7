#pragma once
// Process start-up: the command-line walk, the interpreter, the toolkit, the
// built-in bitmaps and globals, the embedded scripts and the event loop.

#include <string>

extern const char kVersion[];

// What the program takes from its command line before the scripts see it.
struct ProgramArgs {
    bool help = false;         // an element starting with "-h" was met
    bool has_display = false;  // "-d..." followed by a value
    std::string display;
    int script_argc = 0;       // number of elements handed to the scripts
    std::string script_argv;   // each element in double quotes, then a blank
};

// Walks argv: "-h..." asks for the usage text, "-d..." takes the next
// element as the display name, everything else (element 0 included) goes to
// the scripts. Characters that are special inside a double-quoted list
// element are escaped, so the scripts always receive exactly the elements
// that were given.
ProgramArgs walk_command_line(int argc, const char* const* argv);

// The usage text of the program.
std::string usage_text();

// Runs the program; returns only through adios or exit.
int kiv_main(int argc, char** argv);

// Ends the program: deletes the session controller, then evaluates "exit".
[[noreturn]] void adios(int sig);
