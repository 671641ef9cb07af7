// The reorder queue shared by the record files and the media: smallest
// (ts, seq, channel) first, payloads moved out with their packets.
#include "storage/PacketQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// With text, len is strlen(text) and the payload is copied without its terminator. Without text,
// len is not set here and data stays null.
KivPacket packet(uint32_t ts, uint16_t seq, uint8_t channel, const char* text = nullptr) {
    Kiv_Hdr h;
    h.ts = ts;
    h.seq = seq;
    h.channel = channel;
    std::unique_ptr<char[]> data;
    if (text != nullptr) {
        h.len = static_cast<uint16_t>(std::strlen(text));
        data.reset(new char[h.len]);
        std::memcpy(data.get(), text, h.len);
    }
    return KivPacket(h, std::move(data));
}

// Ordering is by ts, then seq, then channel. 0xFFFFFFFF comes last, so timestamps do not wrap
// either.
TEST(PacketQueueTest, DeliversInTimeThenSequenceThenChannelOrder) {
    PacketQueue q;
    q.push(packet(200, 1, 1));
    q.push(packet(100, 5, 1));
    q.push(packet(100, 5, 0));
    q.push(packet(100, 2, 1));
    q.push(packet(0xFFFFFFFFu, 0, 0));
    EXPECT_EQ(q.size(), 5u);
    std::vector<std::vector<uint32_t>> order;
    while (!q.empty()) {
        KivPacket p = q.pop();
        order.push_back({p.hdr.ts, p.hdr.seq, p.hdr.channel});
    }
    EXPECT_EQ(order, (std::vector<std::vector<uint32_t>>{
                         {100, 2, 1}, {100, 5, 0}, {100, 5, 1}, {200, 1, 1}, {0xFFFFFFFFu, 0, 0}}));
}

TEST(PacketQueueTest, PayloadsTravelWithTheirPacketsAndMarksChangeAtTheFront) {
    PacketQueue q;
    q.push(packet(30, 0, 1, "late"));
    q.push(packet(10, 0, 1, "early"));
    // front() gives write access to the smallest packet, here the one at ts 10, while it stays in
    // the queue.
    q.front().hdr.flags |= 16;  // a user mark
    size_t seen = 0;
    // Iterating visits every queued packet: 4 + 5 = 9 payload bytes.
    for (const KivPacket& p : q) seen += p.hdr.len;
    EXPECT_EQ(seen, 9u);
    // pop moves the packet out together with its payload and the flag set through front().
    KivPacket first = q.pop();
    EXPECT_EQ(first.hdr.flags, 16);
    EXPECT_EQ(std::string(first.data.get(), first.hdr.len), "early");
    q.clear();
    EXPECT_TRUE(q.empty());
}

}  // namespace
