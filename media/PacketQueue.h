#pragma once
// A min-priority queue of packets waiting to be sent, in (ts, seq, channel)
// order, smallest first. Packets own their payloads; taking one out moves it
// to the caller, clearing the queue releases what is left.

#include <algorithm>
#include <functional>
#include <vector>

#include "storage/KivFile.h"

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
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    void clear() { heap_.clear(); }

private:
    std::vector<KivPacket> heap_;
};
