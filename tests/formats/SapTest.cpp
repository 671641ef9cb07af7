// SAP datagrams read, and the directory of announced sessions.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "formats/SapDirectory.h"
#include "formats/SapPacket.h"
#include "tests/formats/FormatsTestSupport.h"
#include "tests/support/Netns.h"

using namespace formats_test;

namespace {

// The o= id and version are the parts the directory uses to tell sessions and updates apart; the
// id defaults to 100.
std::string sdp(const std::string& name, const std::string& version = "1", const std::string& id = "100") {
    return "v=0\r\no=- " + id + " " + version + " IN IP4 10.0.0.1\r\ns=" + name +
           "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\nc=IN IP4 224.2.1.1/15\r\n";
}

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// In the first byte 0x30, 0x20 is version 1 and 0x10 is the IPv6-origin bit. The second byte, 2,
// counts 32-bit words of authentication data, so 8 bytes follow the origin. 0x1234 is the hash.
TEST(SapPacket, ReadsHandMadeHeaderWithAuthenticationAndIpv6Origin) {
    // V=1, A=1 (IPv6 origin), T=0, E=0, C=0; two words of authentication data.
    std::string p = {0x30, 0x02, 0x12, 0x34};
    const unsigned char origin[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    p.append(reinterpret_cast<const char*>(origin), 16);
    p += std::string(8, '\xAA');  // authentication data, skipped
    p += sdp("six");              // no payload type: the text starts with v=0
    SapPacket sap;
    std::vector<uint8_t> b = bytes(p);
    ASSERT_EQ(sap.parse(b.data(), b.size()), "");
    EXPECT_TRUE(sap.ipv6_origin);
    EXPECT_FALSE(sap.deletion);
    EXPECT_EQ(sap.hash, 0x1234);
    EXPECT_EQ(sap.origin, "2001:db8::1");
    // The payload type stays empty because the text after the authentication data begins with v=0.
    EXPECT_EQ(sap.payload_type, "");
    EXPECT_EQ(sap.payload, sdp("six"));
}

TEST(SapPacket, BuildsWhatItReads) {
    std::string p = SapPacket::build(true, 0xBEEF, "192.0.2.7", sdp("x"));
    EXPECT_EQ(p.substr(0, 8), std::string("\x24\x00\xBE\xEF\xC0\x00\x02\x07", 8));
    SapPacket sap;
    std::vector<uint8_t> b = bytes(p);
    ASSERT_EQ(sap.parse(b.data(), b.size()), "");
    EXPECT_TRUE(sap.deletion);
    EXPECT_EQ(sap.origin, "192.0.2.7");
    // build() puts "application/sdp" and a NUL in front of the text.
    EXPECT_EQ(sap.payload_type, "application/sdp");
    EXPECT_EQ(sap.payload, sdp("x"));
}

TEST(SapPacket, KeepsEncryptedPayloadsUnread) {
    // 0x23 is version 1 with the encrypted bit 0x02 and the compressed bit 0x01. The payload is
    // kept as raw bytes and is not inflated.
    std::string p = std::string("\x23\x00\x00\x01\x0a\x00\x00\x01", 8) + "\x78\x9c secret";
    SapPacket sap;
    std::vector<uint8_t> b = bytes(p);
    ASSERT_EQ(sap.parse(b.data(), b.size()), "");
    EXPECT_TRUE(sap.encrypted);
    EXPECT_TRUE(sap.compressed);
    EXPECT_EQ(sap.payload, "\x78\x9c secret");
}

std::string zlib_compress(const std::string& text) {
    uLongf n = compressBound(text.size());
    std::string out(n, '\0');
    // compress() returns a status that is not checked; n is shrunk to the compressed size before
    // the resize.
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(n);
    return out;
}

TEST(SapPacket, InflatesCompressedPayloads) {
    // The payload type and its NUL are compressed together with the SDP, so both reappear only
    // after inflating.
    const std::string text = std::string("application/sdp") + '\0' + sdp("packed");
    std::string p = std::string("\x21\x00\x00\x01\x0a\x00\x00\x01", 8) + zlib_compress(text);
    SapPacket sap;
    std::vector<uint8_t> b = bytes(p);
    ASSERT_EQ(sap.parse(b.data(), b.size()), "");
    EXPECT_TRUE(sap.compressed);
    EXPECT_EQ(sap.payload_type, "application/sdp");
    EXPECT_EQ(sap.payload, sdp("packed"));

    // More than the inflate limit is refused, as is a stream cut short.
    const std::string bomb = zlib_compress(std::string(SapPacket::kMaxInflated + 1, 'v'));
    b = bytes(std::string("\x21\x00\x00\x01\x0a\x00\x00\x01", 8) + bomb);
    EXPECT_EQ(sap.parse(b.data(), b.size()), "the compressed payload cannot be inflated");
    // Dropping the last 4 bytes removes the zlib stream's Adler-32 trailer, so the stream ends
    // early.
    b = bytes(p.substr(0, p.size() - 4));
    EXPECT_EQ(sap.parse(b.data(), b.size()), "the compressed payload cannot be inflated");
}

struct BadSap {
    const char* name;
    std::string bytes;
    const char* error;
};
void PrintTo(const BadSap& b, std::ostream* os) {
    *os << b.name;
}

class SapPacketMalformed : public testing::TestWithParam<BadSap> {};

TEST_P(SapPacketMalformed, IsRefusedWithItsReason) {
    SapPacket sap;
    std::vector<uint8_t> b = bytes(GetParam().bytes);
    EXPECT_EQ(sap.parse(b.data(), b.size()), GetParam().error);
}

// The header is 4 bytes plus a 4-byte IPv4 or 16-byte IPv6 origin. So 6 bytes cut the IPv4 origin
// and 19 bytes cut the IPv6 one. Authentication lengths count words: 3 words need 12 bytes where
// 11 are given, and 0xff words need 1020 where 1019 are given.
const BadSap kBadSap[] = {
    {"Empty", "", "shorter than a SAP header"},
    {"ThreeBytes", std::string("\x20\x00\x00", 3), "shorter than a SAP header"},
    {"VersionZero", std::string("\x00\x00\x00\x00\x0a\x00\x00\x01", 8), "SAP version 0 is not 1"},
    {"VersionTwo", std::string("\x40\x00\x00\x00\x0a\x00\x00\x01", 8), "SAP version 2 is not 1"},
    {"ShortOrigin", std::string("\x20\x00\x00\x00\x0a\x00", 6), "ends inside the originating source"},
    {"ShortIpv6Origin", std::string("\x30\x00\x00\x00", 4) + std::string(15, '\0'),
     "ends inside the originating source"},
    {"AuthBeyondEnd", std::string("\x20\x03\x00\x00\x0a\x00\x00\x01", 8) + std::string(11, 'a'),
     "ends inside the authentication data"},
    {"AuthMaximum", std::string("\x20\xff\x00\x00\x0a\x00\x00\x01", 8) + std::string(1019, 'a'),
     "ends inside the authentication data"},
    {"CompressedGarbage", std::string("\x21\x00\x00\x00\x0a\x00\x00\x01", 8) + "\x78\x9c garbage",
     "the compressed payload cannot be inflated"},
    {"TypeWithoutNul", std::string("\x20\x00\x00\x00\x0a\x00\x00\x01", 8) + "application/sdp",
     "the payload type is not NUL-terminated"},
};

// Each case is named after its row.
INSTANTIATE_TEST_SUITE_P(Table, SapPacketMalformed, testing::ValuesIn(kBadSap),
                         [](const testing::TestParamInfo<BadSap>& i) { return std::string(i.param.name); });

// Every cut and every single-byte change of a valid announcement: the
// reader never reads beyond the datagram (the cut-off copy lives in its own
// allocation, so a sanitizer or valgrind run sees any overread) and either
// refuses it or delivers a payload taken from it.
TEST(SapPacket, CutsAndChangedBytesStayWithinTheDatagram) {
    const std::string p = SapPacket::build(false, 0x4242, "10.1.2.3", sdp("bounds"));
    for (size_t n = 0; n <= p.size(); ++n) {
        // Each prefix gets an allocation of exactly n bytes (1 when n is 0), so reading past n
        // leaves that block.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n == 0 ? 1 : n]);
        std::memcpy(copy.get(), p.data(), n);
        SapPacket sap;
        // Refusals are allowed; only a successful parse is checked, and its payload cannot be
        // longer than the bytes given.
        if (sap.parse(copy.get(), n).empty()) {
            EXPECT_LE(sap.payload.size(), n) << n;
        }
    }
    // The first 28 bytes are the 8-byte header, the 16 bytes of "application/sdp" and its NUL, and
    // the start of the SDP. Each byte is set in turn to six values and offered to a fresh
    // directory.
    for (size_t at = 0; at < 28; ++at) {
        for (int v : {0x00, 0x01, 0x20, 0x3f, 0x7f, 0xff}) {
            std::vector<uint8_t> b = bytes(p);
            b[at] = static_cast<uint8_t>(v);
            SapDirectory dir;
            std::string error;
            SapDirectory::Outcome o = dir.offer(b.data(), b.size(), 0, &error);
            if (o == SapDirectory::kRejected) {
                EXPECT_FALSE(error.empty());
            }
            EXPECT_LE(dir.size(), 1u);
        }
    }
}

class SapDirectoryTest : public testing::Test {
protected:
    SapDirectory::Outcome offer(bool deletion, uint16_t hash, const std::string& origin, const std::string& text,
                                uint32_t now) {
        // The error is cleared first, so after each offer it holds only that offer's reason.
        std::vector<uint8_t> b = bytes(SapPacket::build(deletion, hash, origin, text));
        error.clear();
        return dir.offer(b.data(), b.size(), now, &error);
    }
    // 10000 is how long an entry lives after it was last heard: one heard at 0 goes at
    // expire(10000) and not at 9999.
    SapDirectory dir{10000};
    std::string error;
};

TEST_F(SapDirectoryTest, AddsReplacesDeletesAndExpires) {
    EXPECT_EQ(offer(false, 1, "10.0.0.1", sdp("one"), 0), SapDirectory::kAdded);
    EXPECT_EQ(offer(false, 2, "10.0.0.1", sdp("two", "1", "200"), 0), SapDirectory::kAdded);
    EXPECT_EQ(offer(false, 1, "10.0.0.2", sdp("other origin"), 0), SapDirectory::kAdded);
    ASSERT_EQ(dir.size(), 3u);

    // The same announcement again refreshes its entry.
    EXPECT_EQ(offer(false, 1, "10.0.0.1", sdp("one"), 6000), SapDirectory::kReplaced);
    // An update under a new hash replaces the session it names.
    EXPECT_EQ(offer(false, 3, "10.0.0.1", sdp("two again", "2", "200"), 6000), SapDirectory::kReplaced);
    ASSERT_EQ(dir.size(), 3u);
    // The entries come back in the order they were first added, and the replacements keep their
    // places.
    std::vector<const SapDirectory::Entry*> e = dir.entries();
    EXPECT_EQ(e[0]->session.name, "one");
    EXPECT_EQ(e[1]->hash, 3);
    EXPECT_EQ(e[1]->session.name, "two again");
    EXPECT_EQ(e[1]->session.session_version, "2");
    EXPECT_EQ(e[2]->origin, "10.0.0.2");

    // A deletion removes by key; one for an unknown key changes nothing.
    EXPECT_EQ(offer(true, 3, "10.0.0.1", "", 7000), SapDirectory::kDeleted);
    EXPECT_EQ(offer(true, 9, "10.0.0.1", "", 7000), SapDirectory::kIgnored);
    EXPECT_EQ(dir.size(), 2u);

    // Expiry: "other origin" was last seen at 0, "one" at 6000.
    EXPECT_EQ(dir.expire(9999), 0u);
    EXPECT_EQ(dir.expire(10000), 1u);
    ASSERT_EQ(dir.size(), 1u);
    EXPECT_EQ(dir.entries()[0]->session.name, "one");
    EXPECT_EQ(dir.expire(16000), 1u);
    EXPECT_EQ(dir.size(), 0u);
}

TEST_F(SapDirectoryTest, RejectsWhatItCannotRead) {
    // Without a c= line at either session or medium level, the SDP parser's reason is passed on,
    // with its line number.
    EXPECT_EQ(offer(false, 1, "10.0.0.1", "v=0\r\ns=x\r\nm=audio 5004 RTP/AVP 0\r\n", 0), SapDirectory::kRejected);
    EXPECT_EQ(error, "the announced description is malformed: line 3: the medium has no connection address (c=)");

    // 0x22 sets only the encrypted bit. The packet parses, as shown above, but the directory
    // refuses to list it.
    std::string enc = std::string("\x22\x00\x00\x01\x0a\x00\x00\x01", 8) + sdp("secret");
    std::vector<uint8_t> b = bytes(enc);
    EXPECT_EQ(dir.offer(b.data(), b.size(), 0, &error), SapDirectory::kRejected);
    EXPECT_EQ(error, "the announcement is encrypted");

    // Only the two zlib header bytes follow, so inflation fails.
    std::string zip = std::string("\x21\x00\x00\x01\x0a\x00\x00\x01", 8) + "\x78\x9c";
    b = bytes(zip);
    EXPECT_EQ(dir.offer(b.data(), b.size(), 0, &error), SapDirectory::kRejected);
    EXPECT_EQ(error, "the compressed payload cannot be inflated");

    // A payload type other than application/sdp is refused by name.
    std::string other = std::string("\x20\x00\x00\x01\x0a\x00\x00\x01", 8) + "text/plain" + '\0' + "hello";
    b = bytes(other);
    EXPECT_EQ(dir.offer(b.data(), b.size(), 0, &error), SapDirectory::kRejected);
    EXPECT_EQ(error, "the payload type \"text/plain\" is not application/sdp");

    // A single byte cannot hold even the first header word.
    b = bytes("\x40");
    EXPECT_EQ(dir.offer(b.data(), b.size(), 0, &error), SapDirectory::kRejected);
    EXPECT_EQ(error, "shorter than a SAP header");
    EXPECT_EQ(dir.size(), 0u);
}

TEST_F(SapDirectoryTest, StaysBounded) {
    // Each key must be new: the hash takes the low 16 bits of i and the origin's last octet takes
    // i >> 16. Each session also gets its own o= id.
    for (uint32_t i = 0; i < SapDirectory::kMaxEntries; ++i)
        ASSERT_EQ(offer(false, static_cast<uint16_t>(i), "10.0.0." + std::to_string(i >> 16),
                        sdp("s", "1", std::to_string(i)), 0),
                  SapDirectory::kAdded);
    // Once full, an announcement with a new key is refused with a reason.
    EXPECT_EQ(offer(false, 1, "10.9.9.9", sdp("one too many"), 0), SapDirectory::kRejected);
    EXPECT_EQ(error, "the directory is full");
    // A known session is still refreshed when the directory is full.
    EXPECT_EQ(offer(false, 0, "10.0.0.0", sdp("s", "1", "0"), 5), SapDirectory::kReplaced);
}

// ffmpeg's SAP muxer announces a stream in the test namespace; the
// directory lists the session from the datagram received, and removes it
// when ffmpeg's deletion comes at the end of the stream.
TEST(SapAnnouncement, FfmpegAnnouncesASessionTheDirectoryLists) {
    KIV_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(on_path("ffmpeg")) << "ffmpeg missing (tools/install-deps.sh installs it)";
    GroupReceiver sap("239.77.5.2", 47131);
    ASSERT_TRUE(sap.ok());
    TempDir dir;
    pid_t ff = spawn({"ffmpeg", "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000", "-t", "2", "-c:a", "pcm_mulaw", "-f", "sap",
                      "sap://239.77.5.1:47130?announce_addr=239.77.5.2&announce_port=47131&ttl=1"},
                     "/dev/null", dir / "ffmpeg.err");
    ASSERT_GT(ff, 0);
    SapDirectory directory;
    std::string error;
    // receive() waits up to 20000 ms. An empty string means nothing came.
    std::string first = sap.receive(20000);
    ASSERT_FALSE(first.empty()) << slurp(dir / "ffmpeg.err");
    std::vector<uint8_t> b = bytes(first);
    ASSERT_EQ(directory.offer(b.data(), b.size(), 0, &error), SapDirectory::kAdded) << error;
    ASSERT_EQ(directory.size(), 1u);
    const SapDirectory::Entry& e = *directory.entries()[0];
    EXPECT_EQ(e.origin, "127.0.0.1");
    ASSERT_EQ(e.session.media.size(), 1u);
    EXPECT_EQ(e.session.media[0].group, "239.77.5.1");
    EXPECT_EQ(e.session.media[0].port, 47130);
    EXPECT_EQ(e.session.media[0].formats, (std::vector<int>{0}));
    // Payload type 0 has the clock rate 8000, and the mu-law stream shows it as format 0.
    EXPECT_EQ(e.session.media[0].clock_rate(0), 8000u);

    // Further announcements refresh the entry; the last datagram deletes it.
    SapDirectory::Outcome last = SapDirectory::kAdded;
    // Up to 20 more datagrams are read, each offered at time 1. The loop stops at the deletion or
    // at a timeout, and every datagram must be accepted.
    for (int i = 0; i < 20 && last != SapDirectory::kDeleted; ++i) {
        std::string next = sap.receive(20000);
        if (next.empty()) break;
        b = bytes(next);
        last = directory.offer(b.data(), b.size(), 1, &error);
        EXPECT_NE(last, SapDirectory::kRejected) << error;
    }
    EXPECT_EQ(last, SapDirectory::kDeleted);
    EXPECT_EQ(directory.size(), 0u);
    EXPECT_EQ(wait_child(ff, 20000), 0) << slurp(dir / "ffmpeg.err");
}

}  // namespace
