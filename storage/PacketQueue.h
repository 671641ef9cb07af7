#pragma once
// The one reorder queue of packets: a min-priority queue in (ts, seq,
// channel) order, smallest first. The record files hold packets back in it
// before they are stored, the media before they are sent. Packets own their
// payloads; taking one out moves it to the caller, clearing the queue
// releases what is left.

#include <algorithm>
#include <functional>
#include <vector>

#include "storage/KivPacket.h"

class PacketQueue {
public:
    explicit PacketQueue(size_t room = 100) { heap_.reserve(room); }

    void push(KivPacket&& p) {
        heap_.push_back(std::move(p));
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    // Removes and returns the smallest packet; the queue must not be empty.
    KivPacket pop() {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        KivPacket p = std::move(heap_.back());
        heap_.pop_back();
        return p;
    }
    const KivPacket& front() const { return heap_.front(); }
    // The smallest packet, to change its index marks (never its order).
    KivPacket& front() { return heap_.front(); }
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    void clear() { heap_.clear(); }
    void reserve(size_t room) { heap_.reserve(room); }
    // Every queued packet, in no particular order.
    std::vector<KivPacket>::const_iterator begin() const { return heap_.begin(); }
    std::vector<KivPacket>::const_iterator end() const { return heap_.end(); }

private:
    std::vector<KivPacket> heap_;
};
