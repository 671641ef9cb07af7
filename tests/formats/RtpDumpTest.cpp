// rtpdump files written from recordings, read into recordings, and a
// sample built byte by byte from the format's description.

#include "formats/ByteReader.h"
#include "formats/KivSessionReader.h"
#include "formats/RtpDump.h"
#include "tests/formats/FormatsTestSupport.h"

using namespace formats_test;

namespace {

// The header bytes of the format description, for a group and port.
std::string dump_header(const std::string& line, uint32_t sec, uint32_t usec, uint32_t source, uint16_t port) {
    std::string s = line;
    put_u32(&s, sec);
    put_u32(&s, usec);
    put_u32(&s, source);
    put_u16(&s, port);
    put_u16(&s, 0);
    return s;
}

// The first field counts the 8-byte packet header plus the stored bytes. The second holds the
// packet's length as sent, which is the stored size unless plen overrides it. A test can therefore
// claim a packet of 32 bytes while storing only 12, as the cut-short sample does.
std::string dump_packet(const std::string& bytes, uint32_t offset, bool rtcp_packet, int plen = -1) {
    std::string s;
    put_u16(&s, static_cast<uint16_t>(8 + bytes.size()));
    // A zero in this field is what marks a packet as RTCP; the importer puts those on channel 0
    // and RTP on channel 1.
    put_u16(&s, static_cast<uint16_t>(rtcp_packet ? 0 : (plen < 0 ? static_cast<int>(bytes.size()) : plen)));
    // The offset is taken straight from the record's ts, so records at 0, 5 and 20 become offsets
    // 0, 5 and 20.
    put_u32(&s, offset);
    return s + bytes;
}

// Every test starts from one recording "a" of four records: two RTP packets and one RTCP packet
// from source 0x11111111, then an empty record on the time channel.
class RtpDumpTest : public testing::Test {
protected:
    void SetUp() override {
        // The KIV_CH_TIME record has no packet to carry, so export counts it as skipped and an
        // import yields only the first three records.
        records = {rec(0, KIV_CH_DATA, rtp(1, 160, 0x11111111)), rec(5, KIV_CH_SESSION, rtcp(0x11111111)),
                   rec(20, KIV_CH_DATA, rtp(2, 320, 0x11111111)), rec(40, KIV_CH_TIME, "")};
        write_recording(dir / "a", records);
    }
    TempDir dir;
    std::vector<Record> records;
};

TEST_F(RtpDumpTest, ExportWritesTheDocumentedBytes) {
    // 1700000000123456 µs splits into 1700000000 s and 123456 µs in the header.
    RtpDump::ExportResult r = RtpDump::export_medium(dir / "a", "224.2.0.1", 5004, 1700000000123456ull, dir / "a.rtp");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.packets, 3u);
    EXPECT_EQ(r.skipped, 1u);
    // The RTCP packet keeps its place between the two RTP packets, and its length field reads
    // zero.
    const std::string expected = dump_header("#!rtpplay1.0 224.2.0.1/5004\n", 1700000000, 123456, 0xe0020001, 5004) +
                                 dump_packet(rtp(1, 160, 0x11111111), 0, false) +
                                 dump_packet(rtcp(0x11111111), 5, true) +
                                 dump_packet(rtp(2, 320, 0x11111111), 20, false);
    EXPECT_EQ(slurp(dir / "a.rtp"), expected);
}

TEST_F(RtpDumpTest, ImportOfAnExportGivesBackTheRecording) {
    ASSERT_EQ(RtpDump::export_medium(dir / "a", "224.2.0.1", 5004, 1700000000123456ull, dir / "a.rtp").error, "");
    // The dump's header alone supplies the group, port and start time reported here.
    RtpDump::ImportResult r = RtpDump::import_medium(dir / "a.rtp", dir / "back");
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.group, "224.2.0.1");
    EXPECT_EQ(r.port, 5004);
    EXPECT_EQ(r.start_us, 1700000000123456ull);
    // The two RTP packets are counted as data and the RTCP packet as control.
    EXPECT_EQ(r.data, 2u);
    EXPECT_EQ(r.control, 1u);
    std::vector<Record> back = read_recording(dir / "back");
    ASSERT_EQ(back.size(), 3u);
    // The time record never reached the dump, so only the first three source records have
    // counterparts to compare.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].hdr.ts, records[i].hdr.ts);
        EXPECT_EQ(back[i].hdr.channel, records[i].hdr.channel);
        EXPECT_EQ(back[i].data, records[i].data);
    }
    // The import derives the flags from the packets. The first data record opens the NEW_TS,
    // NEW_SP and NEW_FMT marks, and a later one with the same source and payload type gets none.
    EXPECT_EQ(back[0].hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
    EXPECT_EQ(back[2].hdr.flags, 0);
}

// A sample put together from the description alone: two sources, RTCP,
// a pause of more than 30 s and one packet that was stored cut short.
TEST_F(RtpDumpTest, ImportsAHandMadeSample) {
    std::string sample = dump_header("#!rtpplay1.0 239.1.2.3/40000\n", 1000, 0, 0xef010203, 40000) +
                         dump_packet(rtp(10, 0, 0xaaaa, 0), 100, false) + dump_packet(rtcp(0xaaaa), 150, true) +
                         dump_packet(rtp(11, 160, 0xaaaa, 0), 120, false) +  // out of order in the file
                         dump_packet(rtp(1, 0, 0xbbbb, 8), 200, false) +     // second source
                         dump_packet(rtp(12, 320, 0xaaaa, 0).substr(0, 12), 220, false, 32) +  // cut short
                         dump_packet(rtp(13, 999, 0xaaaa, 0), 40000, false) +  // first source back after 39.9 s
                         dump_packet(rtp(14, 1159, 0xaaaa, 3), 40020, false);  // new payload type
    spit(dir / "sample.rtp", sample);
    RtpDump::ImportResult r = RtpDump::import_medium(dir / "sample.rtp", dir / "s");
    ASSERT_EQ(r.error, "");
    // Only the packet that claims 32 bytes but stores 12 is dropped. The other six, five RTP and
    // one RTCP, are kept.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"1 packets stored cut short; skipped"}));
    EXPECT_EQ(r.group, "239.1.2.3");
    EXPECT_EQ(r.port, 40000);
    EXPECT_EQ(r.data, 5u);
    EXPECT_EQ(r.control, 1u);
    std::vector<Record> s = read_recording(dir / "s");
    ASSERT_EQ(s.size(), 6u);
    // Records come back sorted by timestamp, so the packet stored at offset 120 lands before the
    // RTCP packet at 150.
    const uint32_t ts[] = {100, 120, 150, 200, 40000, 40020};
    const uint8_t channel[] = {1, 1, 0, 1, 1, 1};
    // Source 0xbbbb at 200 opens all three marks. At 40000, after the pause and the switch back
    // from 0xbbbb to 0xaaaa, NEW_TS and NEW_SP are set. At 40020 only the change to payload type 3
    // sets NEW_FMT.
    const uint8_t flags[] = {NEW_TS | NEW_SP | NEW_FMT, 0, 0, NEW_TS | NEW_SP | NEW_FMT, NEW_TS | NEW_SP, NEW_FMT};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(s[i].hdr.ts, ts[i]) << i;
        EXPECT_EQ(s[i].hdr.channel, channel[i]) << i;
        EXPECT_EQ(s[i].hdr.flags, flags[i]) << i;
    }
    // s[1] is the packet that was stored after the RTCP packet, which shows that the sorting moved
    // it ahead.
    EXPECT_EQ(s[1].data, rtp(11, 160, 0xaaaa, 0));
    EXPECT_EQ(s[2].data, rtcp(0xaaaa));

    // The recording navigates like one made live: its gap and its marks.
    KivFile f(0);
    ASSERT_EQ(f.open(dir / "s", 1), KIV_READ_ONLY);
    // The length equals the last timestamp, 40020, not its distance from the first record at 100.
    EXPECT_EQ(f.length(), 40020u);
    ASSERT_EQ(f.goto_start(), KIV_OK);
    uint32_t gap_start = 0;
    // With a threshold of 30000, the search finds the gap between 200 and 40000 (the skipped
    // packet at 220 left no record) and stops on the record after it.
    EXPECT_EQ(f.goto_next_blank(30000, &gap_start), KIV_OK);
    EXPECT_EQ(f.current().ts, 40000u);
    ASSERT_EQ(f.goto_start(), KIV_OK);
    // The search begins after the current record, so the mark on the first record at 100 is passed
    // over. The two hits are at 200 and then 40000.
    EXPECT_EQ(f.goto_next_index(NEW_SP), KIV_OK);
    EXPECT_EQ(f.current().ts, 200u);
    EXPECT_EQ(f.goto_next_index(NEW_SP), KIV_OK);
    EXPECT_EQ(f.current().ts, 40000u);
    int diff = 0;
    // No record sits at 130, so the cursor moves to the next one at 150 and diff reports 150 − 130
    // = 20.
    EXPECT_EQ(f.goto_ts(130, &diff), KIV_OK);
    EXPECT_EQ(f.current().ts, 150u);
    EXPECT_EQ(diff, 20);
}

// Each row describes one damaged file. Rows with an error must leave no recording. Rows without
// one keep the packets read before the damage.
struct BadDump {
    const char* name;
    std::string bytes;
    const char* error;  // "" when the import goes through with a warning
    // The warning is compared only when it is non-empty.
    const char* warning;
    size_t kept;  // packets in the recording
};
void PrintTo(const BadDump& b, std::ostream* os) {
    *os << b.name;
}

// kHead is a complete, valid header, and kOne is one whole RTP packet at offset 0.
const std::string kHead = dump_header("#!rtpplay1.0 224.2.0.1/5004\n", 1, 0, 0xe0020001, 5004);
const std::string kOne = dump_packet(rtp(1, 0, 7), 0, false);

// The header rows cover an empty file, a different tool line, an address line without a newline or
// longer than 256 bytes, addresses that are not IPv4/port, and a header one byte short. The packet
// rows keep the single whole packet that precedes a cut header, a cut body, or a length field of
// 7, which is below the 8-byte packet header.
const BadDump kBadDumps[] = {
    {"Empty", "", "not an rtpdump file (it does not start with \"#!rtpplay1.0 \")", "", 0},
    {"OtherTool", "#!rtpplay2.0 224.2.0.1/5004\n", "not an rtpdump file (it does not start with \"#!rtpplay1.0 \")", "",
     0},
    {"NoLineEnd", "#!rtpplay1.0 224.2.0.1/5004", "the address line does not end within 256 bytes", "", 0},
    {"LongLine", "#!rtpplay1.0 " + std::string(300, '1') + "\n", "the address line does not end within 256 bytes", "",
     0},
    {"NoPort", "#!rtpplay1.0 224.2.0.1\n", "the address line \"224.2.0.1\" is not <IPv4 address>/<port>", "", 0},
    {"BigPort", "#!rtpplay1.0 224.2.0.1/65536\n", "the address line \"224.2.0.1/65536\" is not <IPv4 address>/<port>",
     "", 0},
    {"HostName", "#!rtpplay1.0 example.com/5004\n",
     "the address line \"example.com/5004\" is not <IPv4 address>/<port>", "", 0},
    {"ShortHeader", kHead.substr(0, kHead.size() - 1), "the file ends inside its header", "", 0},
    {"CutPacketHeader", kHead + kOne + kOne.substr(0, 5), "", "the file ends inside a packet header after 1 packets",
     1},
    {"CutPacket", kHead + kOne + kOne.substr(0, kOne.size() - 1), "", "packet 2 ends beyond the file", 1},
    {"LengthBelowHeader", kHead + kOne + std::string("\x00\x07\x00\x00\x00\x00\x00\x00", 8) + kOne, "",
     "packet 2 has a length below its header", 1},
};

class RtpDumpDamaged : public testing::TestWithParam<BadDump> {};

TEST_P(RtpDumpDamaged, FailsCleanlyOrKeepsWhatCameBefore) {
    TempDir dir;
    spit(dir / "bad.rtp", GetParam().bytes);
    RtpDump::ImportResult r = RtpDump::import_medium(dir / "bad.rtp", dir / "r");
    EXPECT_EQ(r.error, GetParam().error);
    // Only the rows that name a warning check the warning list.
    if (GetParam().warning[0] != '\0') {
        EXPECT_EQ(r.warnings, (std::vector<std::string>{GetParam().warning}));
    }
    EXPECT_EQ(read_recording(dir / "r").size(), GetParam().kept);
    // A refused file must not leave an index behind; slurp of it must give empty text.
    if (GetParam().error[0] != '\0') {
        EXPECT_EQ(slurp(dir / "r.idx"), "");  // nothing written
    }
}

// Each case is named after its row, for example Table/RtpDumpDamaged.CutPacket/Empty.
INSTANTIATE_TEST_SUITE_P(Table, RtpDumpDamaged, testing::ValuesIn(kBadDumps),
                         [](const testing::TestParamInfo<BadDump>& i) { return std::string(i.param.name); });

// Every prefix length from 0 up to the whole file is tried. The import's result is ignored, and
// the check is only that what was written is a prefix of the original records, never more than
// three.
TEST_F(RtpDumpTest, CutsAtEveryLengthKeepOnlyWholePackets) {
    ASSERT_EQ(RtpDump::export_medium(dir / "a", "224.2.0.1", 5004, 0, dir / "a.rtp").error, "");
    const std::string file = slurp(dir / "a.rtp");
    for (size_t n = 0; n <= file.size(); ++n) {
        const std::string name = "cut" + std::to_string(n);
        spit(dir / (name + ".rtp"), file.substr(0, n));
        RtpDump::import_medium(dir / (name + ".rtp"), dir / name);
        std::vector<Record> got = read_recording(dir / name);
        ASSERT_LE(got.size(), 3u) << n;
        // Only the payloads are compared, in order, so the first i records of a cut must match the
        // first i originals.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, records[i].data) << n;
    }
}

TEST_F(RtpDumpTest, ImportsAsASessionOfOneMedium) {
    ASSERT_EQ(RtpDump::export_medium(dir / "a", "224.2.0.1", 5004, 0, dir / "talk.rtp").error, "");
    // import_session writes a session file and one recording beside it. The recording is named
    // after the dump with its dot turned into an underscore and "_1" appended, giving talk_rtp_1.
    RtpDump::ImportResult r = RtpDump::import_session(dir / "talk.rtp", dir / "talk.kiv");
    ASSERT_EQ(r.error, "");
    KivSessionReader::Result s = KivSessionReader::read(dir / "talk.kiv");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.session.name, "talk.rtp");
    ASSERT_EQ(s.session.media.size(), 1u);
    EXPECT_EQ(s.session.media[0].name, "audio");  // payload type 0 in the recording
    EXPECT_EQ(s.session.media[0].group, "224.2.0.1");
    EXPECT_EQ(s.session.media[0].port, 5004);
    EXPECT_EQ(read_recording(dir / "talk_rtp_1").size(), 3u);

    // A second import to the same session file is refused, not overwritten.
    r = RtpDump::import_session(dir / "talk.rtp", dir / "talk.kiv");
    EXPECT_EQ(r.error, "the session file " + (dir / "talk.kiv") + " exists already");
}

TEST_F(RtpDumpTest, RefusesToOverwriteARecording) {
    ASSERT_EQ(RtpDump::export_medium(dir / "a", "224.2.0.1", 5004, 0, dir / "a.rtp").error, "");
    // The target "a" already has .rec/.idx files, so the import stops, and the four original
    // records stay unchanged.
    RtpDump::ImportResult r = RtpDump::import_medium(dir / "a.rtp", dir / "a");
    EXPECT_EQ(r.error, "the recording " + (dir / "a") + ".rec/.idx exists already");
    EXPECT_EQ(read_recording(dir / "a").size(), 4u);
}

}  // namespace
