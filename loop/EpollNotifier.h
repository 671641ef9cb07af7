#pragma once
// The event loop's notifier: Tcl's lowest layer, which watches descriptors
// and waits for the next event, replaced by one that runs in the calling
// thread on one epoll set.
//
// Tcl 8.6's own Unix notifier hands every wait to a notifier thread: a
// readable socket wakes that thread in select(), which signals a condition
// variable, which wakes the waiting thread, which then writes to a trigger
// pipe so that the notifier thread selects again. This one waits in
// epoll_pwait2() itself, with microsecond timeouts, and queues the ready
// descriptors' file events directly; other threads (Tcl_ThreadAlert) wake it
// through an eventfd.
//
// File events keep Tcl's contract: an event is queued once per readiness
// while none is pending for the descriptor, and when it is serviced the
// handler is called with the conditions that hold and that it still wants,
// only if it still exists. Regular files, which epoll cannot watch, are
// always ready, as select() reports them.

#include <tcl.h>

#include <cstddef>

namespace loop {

class EpollNotifier {
public:
    enum class Kind { kTcl, kEpoll };

    // Installs this notifier for every thread of the process, unless the
    // environment variable KIV_NOTIFIER is "tcl" (Tcl's own notifier, for
    // comparisons). Must run before Tcl_FindExecutable and the first
    // interpreter, which start the notifier of the main thread; a second
    // call changes nothing. Returns the notifier that runs.
    static Kind install();
    // The notifier install() chose (kTcl before it ran).
    static Kind installed();
    static const char* installed_name();

    // Descriptors the calling thread's notifier watches (for tests): those in
    // the epoll set plus the regular files held as always ready.
    static size_t watched_descriptors();
};

// Installs the notifier (see EpollNotifier::install) and returns its name.
inline const char* install_notifier() {
    EpollNotifier::install();
    return EpollNotifier::installed_name();
}

}  // namespace loop
