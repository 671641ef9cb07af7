#include "loop/EpollNotifier.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace loop {
namespace {

// Ready descriptors taken from the kernel per wait; more wait for the next.
constexpr int kEventsPerWait = 256;

// One descriptor with a handler.
struct Watch {
    int mask = 0;   // conditions the handler wants (TCL_READABLE, ...)
    int ready = 0;  // conditions seen since its event was queued; 0: none queued
    Tcl_FileProc* proc = nullptr;
    ClientData data = nullptr;
    bool in_epoll = false;  // registered in the epoll set
    bool regular = false;   // a regular file: epoll refuses it, it is always ready
};

// The file event queued for a ready descriptor; Tcl frees it once serviced.
// It names the descriptor, not the watch, so that a handler deleted while
// its event waits leaves nothing dangling.
struct FileEvent {
    Tcl_Event header;
    int fd;
};

// A failure the notifier cannot go on without: the event loop's fatal path.
[[noreturn]] void fail(const char* operation) {
    Tcl_Panic("EpollNotifier::%s(): %s", operation, std::strerror(errno));
    std::abort();  // Tcl_Panic does not return
}

uint32_t interest_of(int mask) {
    uint32_t events = 0;
    if (mask & TCL_READABLE) events |= EPOLLIN;
    if (mask & TCL_WRITABLE) events |= EPOLLOUT;
    if (mask & TCL_EXCEPTION) events |= EPOLLPRI;
    return events;
}

// The conditions select() would report for these epoll events: a hang-up
// reads as end of file, an error makes a descriptor readable and writable.
int conditions_of(uint32_t events) {
    int conditions = 0;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) conditions |= TCL_READABLE;
    if (events & (EPOLLOUT | EPOLLERR)) conditions |= TCL_WRITABLE;
    if (events & EPOLLPRI) conditions |= TCL_EXCEPTION;
    return conditions;
}

// The notifier of one thread: its epoll set, its wake-up eventfd and its
// handlers.
class ThreadNotifier {
public:
    ThreadNotifier() {
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) fail("init");
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) fail("init");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd_;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) fail("init");
        events_.resize(kEventsPerWait);
    }
    ~ThreadNotifier() {
        ::close(wake_fd_);
        ::close(epoll_fd_);
    }
    ThreadNotifier(const ThreadNotifier&) = delete;
    ThreadNotifier& operator=(const ThreadNotifier&) = delete;

    void create(int fd, int mask, Tcl_FileProc* proc, ClientData data) {
        Watch& w = watches_[fd];
        w.proc = proc;
        w.data = data;
        w.mask = mask;
        if (w.regular) return;
        uint32_t interest = interest_of(mask);
        if (interest == 0) {
            // Nothing wanted: out of the set, or hang-ups would keep waking the loop.
            if (w.in_epoll) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            w.in_epoll = false;
            return;
        }
        epoll_event ev{};
        ev.events = interest;
        ev.data.fd = fd;
        // A descriptor closed and reopened under the same number without its
        // handler being deleted left the set when it closed: add it again.
        if (w.in_epoll && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0 ||
            (errno == EEXIST && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0)) {
            w.in_epoll = true;
            return;
        }
        w.in_epoll = false;
        if (errno == EPERM) {
            w.regular = true;
            ++regular_files_;
        }
        // Otherwise (not a descriptor) it never becomes ready.
    }

    void remove(int fd) {
        auto it = watches_.find(fd);
        if (it == watches_.end()) return;
        if (it->second.in_epoll) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        if (it->second.regular) --regular_files_;
        watches_.erase(it);
    }

    int wait(const Tcl_Time* time) {
        timespec timeout{};
        const timespec* limit = &timeout;  // zero: poll
        if (regular_files_ == 0) {
            if (time == nullptr) {
                limit = nullptr;  // block until something happens
            } else if (time->sec > 0 || (time->sec == 0 && time->usec > 0)) {
                long usec = time->usec < 0 ? 0 : time->usec;
                timeout.tv_sec = static_cast<time_t>(time->sec) + usec / 1000000;
                timeout.tv_nsec = (usec % 1000000) * 1000;
            }
        }
        int n = wait_for_events(limit);
        for (int i = 0; i < n; ++i) {
            int fd = events_[i].data.fd;
            if (fd == wake_fd_) {
                uint64_t count;
                while (::read(wake_fd_, &count, sizeof count) > 0) {
                }
                continue;
            }
            mark_ready(fd, conditions_of(events_[i].events));
        }
        if (regular_files_ > 0)
            for (auto& [fd, w] : watches_)
                if (w.regular) mark_ready(fd, TCL_READABLE | TCL_WRITABLE);
        return 0;
    }

    // From any thread: ends a wait of this notifier now, or the next one.
    void alert() {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd_, &one, sizeof one);
        (void)n;  // a full counter already wakes the wait
    }

    // Runs the handler of a queued file event, if it still exists and still
    // wants one of the conditions that were seen.
    void service(int fd) {
        auto it = watches_.find(fd);
        if (it == watches_.end()) return;
        Watch& w = it->second;
        int mask = w.ready & w.mask;
        w.ready = 0;
        // The handler may delete or replace itself: call through copies.
        Tcl_FileProc* proc = w.proc;
        ClientData data = w.data;
        if (mask != 0 && proc != nullptr) proc(data, mask);
    }

    size_t watched() const {
        size_t n = 0;
        for (const auto& entry : watches_)
            if (entry.second.in_epoll || entry.second.regular) ++n;
        return n;
    }

private:
    int wait_for_events(const timespec* limit) {
        static std::atomic<bool> have_pwait2{true};
        int n;
        if (have_pwait2) {
            n = ::epoll_pwait2(epoll_fd_, events_.data(), kEventsPerWait, limit, nullptr);
            if (n >= 0 || errno != ENOSYS) return n < 0 ? 0 : n;  // EINTR: Tcl's loop looks again
            have_pwait2 = false;
        }
        int ms = -1;
        if (limit != nullptr) {
            // Whole milliseconds, rounded up, so that a timer is never early.
            long long total = static_cast<long long>(limit->tv_sec) * 1000 + (limit->tv_nsec + 999999) / 1000000;
            ms = total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
        }
        n = ::epoll_wait(epoll_fd_, events_.data(), kEventsPerWait, ms);
        return n < 0 ? 0 : n;
    }

    void mark_ready(int fd, int conditions) {
        auto it = watches_.find(fd);
        if (it == watches_.end()) {
            // Left over from a descriptor whose handler went without telling.
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            return;
        }
        Watch& w = it->second;
        conditions &= w.mask;
        if (conditions == 0) return;
        // One queued event per descriptor: a pending one serves the new
        // conditions too.
        if (w.ready == 0) {
            auto* ev = reinterpret_cast<FileEvent*>(Tcl_Alloc(sizeof(FileEvent)));
            ev->header.proc = file_event_proc;
            ev->header.nextPtr = nullptr;
            ev->fd = fd;
            Tcl_QueueEvent(&ev->header, TCL_QUEUE_TAIL);
        }
        w.ready = conditions;
    }

    static int file_event_proc(Tcl_Event* event, int flags);

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::unordered_map<int, Watch> watches_;
    size_t regular_files_ = 0;
    std::vector<epoll_event> events_;
};

thread_local ThreadNotifier* this_thread = nullptr;

ThreadNotifier* current() {
    if (this_thread == nullptr) this_thread = new ThreadNotifier();
    return this_thread;
}

int ThreadNotifier::file_event_proc(Tcl_Event* event, int flags) {
    if (!(flags & TCL_FILE_EVENTS)) return 0;  // stays queued
    current()->service(reinterpret_cast<FileEvent*>(event)->fd);
    return 1;
}

// The notifier procedures Tcl calls.
ClientData init_proc() { return current(); }

void finalize_proc(ClientData data) {
    auto* notifier = static_cast<ThreadNotifier*>(data);
    if (notifier == this_thread) this_thread = nullptr;
    delete notifier;
}

void create_proc(int fd, int mask, Tcl_FileProc* proc, ClientData data) { current()->create(fd, mask, proc, data); }
void delete_proc(int fd) { current()->remove(fd); }
int wait_proc(const Tcl_Time* time) { return current()->wait(time); }

void alert_proc(ClientData data) {
    if (data != nullptr) static_cast<ThreadNotifier*>(data)->alert();
}

// Waits always run inside Tcl_DoOneEvent with their own timeout: nothing to
// arm, and no notifier thread to start when the service mode changes.
void set_timer_proc(const Tcl_Time*) {}
void service_mode_proc(int) {}

EpollNotifier::Kind installed_kind = EpollNotifier::Kind::kTcl;
bool install_ran = false;

}  // namespace

EpollNotifier::Kind EpollNotifier::install() {
    if (install_ran) return installed_kind;
    install_ran = true;
    const char* choice = std::getenv("KIV_NOTIFIER");
    if (choice != nullptr && std::strcmp(choice, "tcl") == 0) return installed_kind;
    Tcl_NotifierProcs procs{};
    procs.setTimerProc = set_timer_proc;
    procs.waitForEventProc = wait_proc;
    procs.createFileHandlerProc = create_proc;
    procs.deleteFileHandlerProc = delete_proc;
    procs.initNotifierProc = init_proc;
    procs.finalizeNotifierProc = finalize_proc;
    procs.alertNotifierProc = alert_proc;
    procs.serviceModeHookProc = service_mode_proc;
    Tcl_SetNotifier(&procs);
    installed_kind = Kind::kEpoll;
    return installed_kind;
}

EpollNotifier::Kind EpollNotifier::installed() { return installed_kind; }

const char* EpollNotifier::installed_name() { return installed_kind == Kind::kEpoll ? "epoll" : "tcl"; }

size_t EpollNotifier::watched_descriptors() {
    return installed_kind == Kind::kEpoll ? current()->watched() : 0;
}

}  // namespace loop
