#pragma once
// A file handler of the event loop, held as an object: the constructor
// registers the descriptor with the notifier, the destructor (or reset())
// unregisters it. Its owner destroys or resets it before it closes the
// descriptor: a closed descriptor left registered would keep firing.
//
// Neither copyable nor movable: the notifier holds the handler's address.

#include <functional>

#include <tcl.h>

namespace loop {

// Readiness conditions, as the notifier names them.
enum FileEvents : int {
    kReadable = TCL_READABLE,
    kWritable = TCL_WRITABLE,
    kException = TCL_EXCEPTION,
};

class FileHandler {
public:
    // Called with the conditions that hold (a mask of FileEvents).
    using Callback = std::function<void(int mask)>;

    FileHandler(int fd, int mask, Callback callback);
    ~FileHandler() { reset(); }
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // Unregisters now; the handler stays inactive from here on.
    void reset();
    bool active() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int mask() const { return mask_; }

private:
    static void dispatch(ClientData data, int mask);

    int fd_;
    int mask_;
    Callback callback_;
};

}  // namespace loop
