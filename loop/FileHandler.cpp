#include "loop/FileHandler.h"

#include <utility>

namespace loop {

FileHandler::FileHandler(int fd, int mask, Callback callback)
    : fd_(fd), mask_(mask), callback_(std::move(callback)) {
    if (fd_ >= 0) Tcl_CreateFileHandler(fd_, mask_, dispatch, this);
}

void FileHandler::reset() {
    if (fd_ < 0) return;
    Tcl_DeleteFileHandler(fd_);
    fd_ = -1;
    mask_ = 0;
}

void FileHandler::dispatch(ClientData data, int mask) {
    auto* self = static_cast<FileHandler*>(data);
    // The callback may destroy this handler: it runs on a copy.
    Callback callback = self->callback_;
    if (callback) callback(mask);
}

}  // namespace loop
