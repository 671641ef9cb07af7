#include "media/Random.h"

#include <gtest/gtest.h>
#include <md5.h>

#include <cstring>
#include <set>

namespace {

TEST(RandomTest, FoldsTheMd5DigestAsThreeWordsInHostOrder) {
    // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72 (RFC 1321 test suite).
    const unsigned char digest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    uint32_t w[4];
    std::memcpy(w, digest, 16);
    uint16_t h[8];
    std::memcpy(h, digest, 16);
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(md_32(abc, 3), w[0] ^ w[1] ^ w[2]);
    EXPECT_EQ(md_16(abc, 3), static_cast<uint16_t>(h[0] ^ h[1] ^ h[2]));
}

TEST(RandomTest, EmptyInputHashesLikeMd5OfNothing) {
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e.
    const unsigned char digest[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                      0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    uint32_t w[4];
    std::memcpy(w, digest, 16);
    EXPECT_EQ(md_32(nullptr, 0), w[0] ^ w[1] ^ w[2]);
}

TEST(RandomTest, IdentifiersChangeWithTheClock) {
    // Values drawn at different microseconds differ; a caller that needs a
    // fresh value draws again until the clock has moved on.
    std::set<uint32_t> seen32;
    std::set<int> seen16;
    for (int i = 0; i < 200; ++i) {
        seen32.insert(random32());
        int r = random16();
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 0xFFFF);
        seen16.insert(r);
    }
    EXPECT_GT(seen32.size(), 1u);
    EXPECT_GT(seen16.size(), 1u);
}

}  // namespace
