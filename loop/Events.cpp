/*
 * Runs one non-blocking pass over the window events already pending.
 */
#include "loop/Events.h"

#include <tcl.h>

namespace loop {

void handle_window_events() { Tcl_DoOneEvent(TCL_WINDOW_EVENTS | TCL_DONT_WAIT); }

}  // namespace loop
