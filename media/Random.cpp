/*
 * Makes random identifiers by hashing a 28-byte block of time of day, process, host and user facts
 * with MD5 and folding the 16-byte digest to 32 or 16 bits. random32 and random16 each fill a
 * fresh block and pass it to md_32 or md_16, which both use digest. No state is kept between
 * calls.
 */
#include "media/Random.h"

#include <md5.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace {
// 4+4+4+4 bytes of time, pid and host id, 2+2 of user and group id, and 8 of host name make 28.
constexpr int kBlockSize = 28;

void digest(const unsigned char* bytes, int length, uint8_t out[MD5_DIGEST_LENGTH]) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, bytes, static_cast<size_t>(length));
    MD5Final(out, &ctx);
}

// The block hashed by random32/random16, in host byte order: time of day
// (seconds, microseconds), process id, host id, user and group id (low 16
// bits each) and the first 8 bytes of the host name.
void fill_block(unsigned char block[kBlockSize]) {
    std::memset(block, 0, kBlockSize);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    uint32_t sec = static_cast<uint32_t>(tv.tv_sec);
    uint32_t usec = static_cast<uint32_t>(tv.tv_usec);
    uint32_t pid = static_cast<uint32_t>(getpid());
    uint32_t hostid = static_cast<uint32_t>(gethostid());
    uint16_t uid = static_cast<uint16_t>(getuid());
    uint16_t gid = static_cast<uint16_t>(getgid());
    std::memcpy(block + 0, &sec, 4);
    std::memcpy(block + 4, &usec, 4);
    std::memcpy(block + 8, &pid, 4);
    std::memcpy(block + 12, &hostid, 4);
    std::memcpy(block + 16, &uid, 2);
    std::memcpy(block + 18, &gid, 2);
    char name[9] = {};
    // Only 8 bytes are asked for, so a longer host name is cut to 8 and a shorter one leaves the
    // zeros of the initialiser.
    gethostname(name, 8);
    std::memcpy(block + 20, name, 8);
}
}  // namespace

uint32_t md_32(const unsigned char* bytes, int length) {
    uint8_t d[MD5_DIGEST_LENGTH];
    digest(bytes, length, d);
    uint32_t w[4];
    std::memcpy(w, d, sizeof w);
    // XOR of the digest's first three 32-bit words (bytes 0 to 11); the fourth word is not used.
    return w[0] ^ w[1] ^ w[2];
}

uint16_t md_16(const unsigned char* bytes, int length) {
    uint8_t d[MD5_DIGEST_LENGTH];
    digest(bytes, length, d);
    uint16_t h[8];
    std::memcpy(h, d, sizeof h);
    // Only bytes 0 to 5 of the digest, as three 16-bit halves, go into the result.
    return static_cast<uint16_t>(h[0] ^ h[1] ^ h[2]);
}

uint32_t random32() {
    unsigned char block[kBlockSize];
    fill_block(block);
    return md_32(block, kBlockSize);
}

int random16() {
    unsigned char block[kBlockSize];
    fill_block(block);
    return md_16(block, kBlockSize);
}
