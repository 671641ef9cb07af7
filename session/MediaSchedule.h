#pragma once
// The playback schedule: which medium is due to send its pending sync unit
// at which session time.
//
// Entries are ordered by due time (signed ms), then by the medium's number in
// the session (a fixed order among media), then by the order in which they
// were enqueued, so that entries equal in both fields leave in arrival order.
// The earliest entry is the head.

#include <cstdint>
#include <queue>
#include <vector>

class MBoneMedia;

struct MediaSchedule {
    int ts = 0;                   // session time (ms) at which the unit is due
    MBoneMedia* medium = nullptr; // the medium that holds the unit
    int number = 0;               // the medium's number in the session (1, 2, ...)
    bool last = false;            // the medium's last unit: it ends once this is sent
    uint64_t order = 0;           // enqueue sequence, keeps equal entries stable
};

class MediaScheduleQueue {
public:
    explicit MediaScheduleQueue(std::size_t room = 100) {
        std::vector<MediaSchedule> storage;
        storage.reserve(room);
        queue_ = Queue(Later(), std::move(storage));
    }

    void enqueue(int ts, MBoneMedia* medium, int number, bool last = false) {
        queue_.push(MediaSchedule{ts, medium, number, last, next_order_++});
    }
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    // The earliest entry; only when not empty.
    const MediaSchedule& front() const { return queue_.top(); }
    void del_front() { queue_.pop(); }
    void clear() {
        while (!queue_.empty()) queue_.pop();
    }

private:
    // "a comes after b": the inverse of the schedule's order, for the
    // standard max-heap.
    struct Later {
        bool operator()(const MediaSchedule& a, const MediaSchedule& b) const {
            if (a.ts != b.ts) return a.ts > b.ts;
            if (a.number != b.number) return static_cast<unsigned>(a.number) > static_cast<unsigned>(b.number);
            return a.order > b.order;
        }
    };
    using Queue = std::priority_queue<MediaSchedule, std::vector<MediaSchedule>, Later>;
    Queue queue_;
    uint64_t next_order_ = 0;
};
