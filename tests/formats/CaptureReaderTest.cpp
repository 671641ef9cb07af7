// Captures built by hand, frame by frame, for every link type the reader
// knows and for damaged headers: the good datagrams come through, the bad
// ones are counted and never delivered.

#include "formats/ByteReader.h"
#include "formats/CaptureReader.h"
#include "tests/formats/FormatsTestSupport.h"

using namespace formats_test;

namespace {

// Collects what one read of a capture produced, so each test can check the delivered datagrams,
// the reader's counters and its error text side by side.
struct Delivered {
    std::vector<std::string> what;  // "destination:port payload"
    CaptureReader::Counts counts;
    std::string error;
};

// Writes the bytes to a fresh temporary file and reads it back through CaptureReader. Each
// datagram the callback sees becomes one string, so a test can compare whole deliveries with plain
// string equality.
Delivered read_capture(const std::string& bytes) {
    TempDir dir;
    spit(dir / "c.pcap", bytes);
    Delivered d;
    CaptureReader reader;
    d.error = reader.read(dir / "c.pcap", [&](const UdpDatagram& u) {
        // The payload is copied into the string inside the callback, so the check never uses the
        // datagram's pointer after the call returns.
        d.what.push_back(u.destination + ":" + std::to_string(u.destination_port) + " " +
                         std::string(reinterpret_cast<const char*>(u.payload), u.size));
    });
    d.counts = reader.counts();
    return d;
}

// The one datagram every damaged capture must still deliver. Its payload "good" tells it apart
// from the "bad" payload of kUdp.
const std::string kGood = ether(ipv4(udp(47100, "good")));

TEST(CaptureReader, ReadsEveryLinkType) {
    const std::string ip = ipv4(udp(47100, "hello"));
    // The link-layer headers are built by hand and put in front of the same IPv4 datagram, so the
    // cases differ only in what the reader must strip.
    std::string sll = std::string("\x00\x04\x00\x01\x00\x06", 6) + std::string(8, '\0');
    put_u16(&sll, 0x0800);
    std::string sll2;
    put_u16(&sll2, 0x0800);
    sll2 += std::string(18, '\0');
    std::string vlan = std::string("\x01\x00\x5e\x4d\x03\x01\x02\x00\x00\x00\x00\x01", 12) +
                       std::string("\x81\x00\x00\x05\x08\x00", 6);
    struct Case {
        const char* name;
        uint32_t link;
        std::string frame;
    } cases[] = {
        {"ethernet", 1, ether(ip)},
        {"vlan", 1, vlan + ip},
        {"sll", 113, sll + ip},
        {"sll2", 276, sll2 + ip},
        {"null little-endian", 0, std::string("\x02\x00\x00\x00", 4) + ip},
        {"null big-endian", 0, std::string("\x00\x00\x00\x02", 4) + ip},
        {"loop", 108, std::string("\x00\x00\x00\x02", 4) + ip},
        {"raw", 101, ip},
        {"ipv4", 228, ip},
        {"ipv6 over null", 0, std::string("\x1e\x00\x00\x00", 4) + ipv6(udp(47100, "hello"))},
        {"ipv6 raw with options", 229,
         ipv6(std::string("\x11\x00\x00\x00\x00\x00\x00\x00", 8) + udp(47100, "hello"), 60)},
    };
    // Each case is a capture of one frame of its link type, and it must yield exactly one datagram
    // and no error.
    for (const Case& c : cases) {
        Delivered d = read_capture(pcap_file(c.link, {c.frame}));
        EXPECT_EQ(d.error, "") << c.name;
        ASSERT_EQ(d.what.size(), 1u) << c.name;
        // The cases whose names mention ipv6 are built with ipv6(), whose destination differs from
        // that of ipv4(), so the expected address is picked by the case's name.
        const bool v6 = std::string(c.name).find("ipv6") != std::string::npos;
        EXPECT_EQ(d.what[0], v6 ? "ff15::101:47100 hello" : "239.77.3.1:47100 hello") << c.name;
    }
}

TEST(CaptureReader, PutsIpv4FragmentsTogetherInAnyOrder) {
    // The UDP header adds 8 bytes to the 60-byte payload, giving 68. The cuts at 24 and 48 leave
    // pieces of 24, 24 and 20 bytes, and the first two are multiples of 8.
    const std::string whole = udp(47100, std::string(30, 'x') + std::string(30, 'y'));  // 68 bytes
    const std::string a = whole.substr(0, 24), b = whole.substr(24, 24), c = whole.substr(48);
    // The last piece is captured first and a whole datagram sits between the pieces. So the good
    // datagram is delivered first, and the reassembled one only once its set is complete.
    Delivered d =
        read_capture(pcap_file(1, {ether(ipv4(c, 6)), kGood, ether(ipv4(a, 0x2000)), ether(ipv4(b, 0x2003))}));
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.what.size(), 2u);
    EXPECT_EQ(d.what[0], "239.77.3.1:47100 good");
    EXPECT_EQ(d.what[1], "239.77.3.1:47100 " + std::string(30, 'x') + std::string(30, 'y'));
    // One set was completed, and none is left waiting when the file ends.
    EXPECT_EQ(d.counts.reassembled, 1u);
    EXPECT_EQ(d.counts.fragments_incomplete, 0u);
}

// One row of the damaged-capture table: a whole pcap file, the counter that must read 1, and, for
// damage that stops the read, the start of the error text.
struct BadCapture {
    const char* name;
    std::string file;
    // Pointer to the Counts member to check. The nullptr row checks an error instead of a counter.
    size_t CaptureReader::Counts::*counter;
    const char* error_prefix;  // expected start of the error text
};
// Makes gtest print a row by its name rather than dumping its file bytes.
void PrintTo(const BadCapture& b, std::ostream* os) {
    *os << b.name;
}

class CaptureReaderDamaged : public testing::TestWithParam<BadCapture> {};

TEST_P(CaptureReaderDamaged, CountsTheBadAndKeepsTheGood) {
    Delivered d = read_capture(GetParam().file);
    // rfind from position 0 only finds a match at the very start, so this tests that the error
    // begins with the row's prefix.
    if (GetParam().error_prefix[0] != '\0' || d.error != "") {
        EXPECT_EQ(d.error.rfind(GetParam().error_prefix, 0), 0u) << d.error;
    }
    // Every row holds exactly one good datagram, and it must be the only one delivered; the
    // damaged frame must never come through.
    ASSERT_EQ(d.what.size(), 1u);
    EXPECT_EQ(d.what[0], "239.77.3.1:47100 good");
    if (GetParam().counter != nullptr) {
        EXPECT_EQ(d.counts.*(GetParam().counter), 1u);
    }
}

// Takes the string by value, so each row damages its own copy and kUdp stays intact.
std::string with_byte(std::string s, size_t at, char v) {
    s[at] = v;
    return s;
}

const std::string kUdp = udp(47100, "bad");
using C = CaptureReader::Counts;

// Each row damages one layer of a single frame placed next to a good one. The rows whose good
// frame comes second show that the reader goes on after the damage. The last row keeps the 24-byte
// pcap file header, the 16-byte record header and the good frame, then the next record header and
// 10 bytes of its frame. The file therefore ends inside the second record after one packet was
// delivered.
const BadCapture kBadCaptures[] = {
    {"ShortEthernet", pcap_file(1, {kGood, std::string("\x01\x00\x5e", 3)}), &C::malformed, ""},
    {"ShortIpHeader", pcap_file(1, {kGood, ether(ipv4(kUdp).substr(0, 12))}), &C::malformed, ""},
    {"IhlBelowFive", pcap_file(1, {kGood, ether(with_byte(ipv4(kUdp), 0, 0x44))}), &C::malformed, ""},
    {"IhlBeyondTotal", pcap_file(1, {kGood, ether(with_byte(ipv4(kUdp), 0, 0x4f))}), &C::malformed, ""},
    {"TotalBeyondFrame", pcap_file(1, {kGood, ether(with_byte(ipv4(kUdp), 2, 0x40))}), &C::malformed, ""},
    {"CutBySnapLength", pcap_file(1, {kGood, ether(ipv4(kUdp)).substr(0, 40)}, 65535, {0, 57}), &C::truncated, ""},
    {"TcpNotUdp", pcap_file(1, {kGood, ether(ipv4(kUdp, 0, 6))}), &C::not_udp, ""},
    {"ArpNotIp", pcap_file(1, {kGood, ether(std::string(28, '\0'), 0x0806)}), &C::not_udp, ""},
    {"UdpLengthBeyond", pcap_file(1, {kGood, ether(ipv4(with_byte(kUdp, 5, 99)))}), &C::malformed, ""},
    {"UdpLengthBelowHeader", pcap_file(1, {kGood, ether(ipv4(with_byte(kUdp, 5, 4)))}), &C::malformed, ""},
    {"ShortUdp", pcap_file(1, {kGood, ether(ipv4(kUdp.substr(0, 5)))}), &C::malformed, ""},
    {"LoneFragment", pcap_file(1, {kGood, ether(ipv4(kUdp.substr(0, 8), 0x2000))}), &C::fragments_incomplete, ""},
    {"OddFragmentSize", pcap_file(1, {kGood, ether(ipv4(kUdp.substr(0, 7), 0x2000))}), &C::malformed, ""},
    {"FragmentBeyond64k", pcap_file(1, {kGood, ether(ipv4(kUdp, 0x1fff))}), &C::malformed, ""},
    {"Ipv6Fragment",
     pcap_file(229, {ipv6(std::string(8, '\0') + kUdp, 44), ether(ipv4(udp(47100, "good"))).substr(14)}),
     &C::ipv6_fragments, ""},
    {"Ipv6PayloadBeyond", pcap_file(229, {with_byte(ipv6(kUdp), 5, 99), ipv4(udp(47100, "good"))}), &C::malformed, ""},
    {"Ipv6OptionBeyond", pcap_file(229, {ipv6(std::string("\x11\x09", 2) + kUdp, 0), ipv4(udp(47100, "good"))}),
     &C::malformed, ""},
    {"WrongIpVersion", pcap_file(101, {ipv4(udp(47100, "good")), with_byte(ipv4(kUdp), 0, 0x55)}), &C::not_udp, ""},
    {"FileCutInsideARecord", pcap_file(1, {kGood, ether(ipv4(kUdp))}).substr(0, 24 + 16 + kGood.size() + 16 + 10),
     nullptr, "the capture is damaged after 1 packets: "},
};

// The name generator gives each instance the name of its row, so a failure names the damage
// directly.
INSTANTIATE_TEST_SUITE_P(Table, CaptureReaderDamaged, testing::ValuesIn(kBadCaptures),
                         [](const testing::TestParamInfo<BadCapture>& i) { return std::string(i.param.name); });

TEST(CaptureReader, RefusesUnknownLinkTypesAndNonCaptures) {
    // An otherwise good capture of an unsupported link type is refused as a whole, with the type's
    // number and name in the message, and nothing is delivered.
    Delivered d = read_capture(pcap_file(105, {kGood}));
    EXPECT_EQ(d.error, "the capture's link type 105 (IEEE802_11) is not supported");
    EXPECT_TRUE(d.what.empty());
    // An empty file cannot hold even the file header, so the read fails before any packet.
    d = read_capture("");
    EXPECT_EQ(d.error.rfind("cannot read the capture: ", 0), 0u) << d.error;
}

// Every cut of a small capture: no crash, nothing invented.
TEST(CaptureReader, CutsAtEveryLengthDeliverOnlyWholeDatagrams) {
    // Every prefix of a two-datagram file is read, from empty to whole. A cut may drop datagrams,
    // but whatever arrives must be one of the two whole payloads.
    const std::string file = pcap_file(1, {kGood, ether(ipv4(udp(47100, "second")))});
    for (size_t n = 0; n <= file.size(); ++n) {
        Delivered d = read_capture(file.substr(0, n));
        for (const std::string& w : d.what)
            EXPECT_TRUE(w == "239.77.3.1:47100 good" || w == "239.77.3.1:47100 second") << n << ": " << w;
        // Only the uncut file must deliver both.
        if (n == file.size()) {
            EXPECT_EQ(d.what.size(), 2u);
        }
    }
}

}  // namespace
