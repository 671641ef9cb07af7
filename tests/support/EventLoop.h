#pragma once
// Helpers of the tests that need the interpreter: the event loop's pumps
// (LoopPump.h), the namespace check (Netns.h), and script evaluation.

#include <string>

#include <tcl.h>

#include "script/KivTcl.h"
#include "tests/support/LoopPump.h"
#include "tests/support/Netns.h"

namespace testing_support {

inline Tcl_Interp* interp() { return KivTcl::instance()->interp(); }

// Evaluates a script in the test interpreter; returns its result, or
// "ERROR: ..." when it failed.
inline std::string eval(const std::string& script) {
    int rc = Tcl_EvalEx(interp(), script.c_str(), -1, TCL_EVAL_GLOBAL);
    std::string r = Tcl_GetStringResult(interp());
    return rc == TCL_OK ? r : "ERROR: " + r;
}

}  // namespace testing_support
