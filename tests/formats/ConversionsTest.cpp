// The conversions between session files and recordings and SDP, pcap and
// rtpdump files, and the command-line subcommands that call them.

#include <algorithm>
#include <sstream>

#include "formats/CaptureReader.h"
#include "formats/Conversions.h"
#include "formats/KivSessionReader.h"
#include "formats/KivSessionWriter.h"
#include "formats/RecordingBuilder.h"
#include "formats/SapDirectory.h"
#include "formats/SapPacket.h"
#include "formats/SdpReader.h"
#include "formats/ToolCommands.h"
#include "tests/formats/FormatsTestSupport.h"

using namespace formats_test;

namespace {

const std::string kSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
    "s=Seminar [on] $things\r\n"
    "i=A talk\r\n"
    "u=http://example.com/\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 96\r\n"
    "c=IN IP4 224.2.17.12/127\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "m=video 51372 RTP/AVP 97\r\n"
    "c=IN IP4 224.2.17.14/15/2\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=fmtp:97 packetization-mode=1\r\n";

// A session of two media with recordings, as the recorder leaves it.
class SessionFixture : public testing::Test {
protected:
    // Writes a session file and one recording per medium beside it. Medium 1 holds two RTP
    // packets, one RTCP packet on the session channel and a time record at 40. Medium 2 holds two
    // RTP packets, at 10 and 30.
    void SetUp() override {
        SessionDescription s;
        s.name = "two media";
        MediaDescription a;
        a.name = "audio";
        a.group = "239.77.2.1";
        a.port = 47200;
        a.ttl = 3;
        // The video medium starts as a copy of the audio one, so it shares TTL 3 and differs only
        // in name, group and port.
        MediaDescription v = a;
        v.name = "video";
        v.group = "239.77.2.2";
        v.port = 47202;
        s.media = {a, v};
        kiv = dir / "talk.kiv";
        ASSERT_EQ(KivSessionWriter::write(kiv, s), "");
        // data_prefix gives the recording name of a medium, and the recording file is that prefix
        // with ".rec" appended, as the tests below name and remove it.
        write_recording(KivSessionWriter::data_prefix(kiv, 1),
                        {rec(0, KIV_CH_DATA, rtp(1, 160, 0x11111111)), rec(5, KIV_CH_SESSION, rtcp(0x11111111)),
                         rec(20, KIV_CH_DATA, rtp(2, 320, 0x11111111)), rec(40, KIV_CH_TIME, "")});
        // The 96 passed to rtp() for these packets is what the SDP export below must list as the
        // video medium's only format.
        write_recording(KivSessionWriter::data_prefix(kiv, 2),
                        {rec(10, KIV_CH_DATA, rtp(7, 9000, 0x22222222, 96, 300)),
                         rec(30, KIV_CH_DATA, rtp(8, 18000, 0x22222222, 96, 1000))});
    }
    TempDir dir;
    std::string kiv;
};

TEST(ImportSdp, WritesASessionFileTheReaderTakesBack) {
    TempDir dir;
    spit(dir / "in.sdp", kSdp);
    conversions::Outcome o = conversions::import_sdp(dir / "in.sdp", dir / "s.kiv");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.media, 2u);
    // The session name keeps its brackets and dollar sign exactly as written in s=.
    EXPECT_EQ(o.message, "Imported \"Seminar [on] $things\" with 2 media into " + (dir / "s.kiv") + ".");
    // Unused kinds of line are reported once each, and the address count.
    EXPECT_EQ(o.warnings, (std::vector<std::string>{"line 5: u= lines are not used",
                                                    "line 13: a=fmtp lines are not used",
                                                    "medium 2 (video): only the first of 2 addresses is used"}));
    // Reading the written file back shows what the import kept: the name, i= as the description,
    // and each medium's group without its TTL suffix, its port and its TTL.
    KivSessionReader::Result back = KivSessionReader::read(dir / "s.kiv");
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.session.name, "Seminar [on] $things");
    EXPECT_EQ(back.session.desc, "A talk");
    ASSERT_EQ(back.session.media.size(), 2u);
    EXPECT_EQ(back.session.media[0].group, "224.2.17.12");
    EXPECT_EQ(back.session.media[0].port, 49170);
    EXPECT_EQ(back.session.media[0].ttl, 127);
    EXPECT_EQ(back.session.media[1].group, "224.2.17.14");
    EXPECT_EQ(back.session.media[1].ttl, 15);
    // The highest TTL of the session is written as its own key: 127 from the audio medium beats 15
    // from the video.
    EXPECT_NE(slurp(dir / "s.kiv").find("session_max_ttl=127\n"), std::string::npos);
}

TEST(ImportSdp, LeavesOutMediaThatAreNotRtpOrNotInUse) {
    TempDir dir;
    // The session-level c= line serves every medium. The application medium uses a non-RTP
    // protocol and the first audio medium has port 0, so only the last medium is kept.
    const std::string text = "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\nt=0 0\nc=IN IP4 239.1.2.3/4\n"
                             "m=application 9 TCP/BFCP *\nm=audio 0 RTP/AVP 0\nm=audio 5004 RTP/AVP 8\n";
    conversions::Outcome o = conversions::import_sdp_text(text, "announcement", dir / "s.kiv");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.media, 1u);
    // With a single medium, the message says "medium", not "media".
    EXPECT_EQ(o.message, "Imported \"x\" with 1 medium into " + (dir / "s.kiv") + ".");
    // The protocol warning gives the line of its m= line (6). The port-0 warning counts media
    // instead and names the dropped one medium 2.
    EXPECT_EQ(o.warnings, (std::vector<std::string>{"line 6: m= protocol TCP/BFCP lines are not used",
                                                    "medium 2 (audio): port 0 (not in use), left out"}));
}

// IPv6 groups and the senders of a source filter become a session that
// records them (the media keys of both).
TEST(ImportSdp, TakesIpv6GroupsAndSourceFilters) {
    TempDir dir;
    // Medium 1 has an IPv6 group. Medium 2 has a source-specific IPv4 group, and its
    // a=source-filter line names the sender, which is written under medium 2 only.
    const std::string text =
        "v=0\no=- 1 1 IN IP6 fd00::1\ns=six\nt=0 0\n"
        "m=audio 5004 RTP/AVP 0\nc=IN IP6 ff0e::db8:1\n"
        "m=video 5006 RTP/AVP 96\nc=IN IP4 232.1.2.3/16\na=rtpmap:96 VP8/90000\n"
        "a=source-filter: incl IN IP4 232.1.2.3 192.0.2.7\n";
    conversions::Outcome o = conversions::import_sdp_text(text, "announcement", dir / "s.kiv");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.media, 2u);
    const std::string kiv = slurp(dir / "s.kiv");
    EXPECT_NE(kiv.find("1=media_ip=ff0e::db8:1\n"), std::string::npos) << kiv;
    EXPECT_NE(kiv.find("2=media_ip=232.1.2.3\n"), std::string::npos) << kiv;
    EXPECT_NE(kiv.find("2=media_source=192.0.2.7\n"), std::string::npos) << kiv;
    EXPECT_EQ(kiv.find("1=media_source"), std::string::npos) << kiv;
}

// One SDP text the import must refuse, with the reason it must give.
struct BadImport {
    const char* name;
    std::string text;
    const char* message;  // the expected start of the message after "<file>: "
};

const BadImport kBadImports[] = {
    {"Empty", "", "line 0: the text is empty"},
    {"NotSdp", "hello\n", "line 1: not of the form <letter>=<value>: \"hello\""},
    {"BadPortOnLine7", "v=0\ns=x\nt=0 0\nc=IN IP4 239.1.1.1/1\ni=ok\nm=audio 5004 RTP/AVP 0\nm=video 70000 RTP/AVP 31\n",
     "line 7: m= port \"70000\" is not a number from 0 to 65535"},
    {"UnicastGroup", "v=0\ns=x\nt=0 0\nm=audio 5004 RTP/AVP 0\nc=IN IP4 10.0.0.1\n",
     "medium 1 (audio): \"10.0.0.1\" is not an IPv4 multicast group"},
    {"NoRtpMedium", "v=0\ns=x\nt=0 0\nc=IN IP4 239.1.1.1/1\nm=application 9 udp wb\n",
     "the description has no RTP medium that can be recorded"},
    {"UnicastIpv6", "v=0\ns=x\nt=0 0\nm=audio 5004 RTP/AVP 0\nc=IN IP6 fd00::1\n",
     "medium 1 (audio): \"fd00::1\" is not an IPv6 multicast group"},
    {"SourceSpecificWithoutSource", "v=0\ns=x\nt=0 0\nm=audio 5004 RTP/AVP 0\nc=IN IP4 232.1.2.3/1\n",
     "medium 1 (audio): 232.1.2.3 is a source-specific group (232.0.0.0/8): name the source to receive from"},
};

// Makes gtest print a row by its name.
void PrintTo(const BadImport& b, std::ostream* os) { *os << b.name; }

class ImportSdpMalformed : public testing::TestWithParam<BadImport> {};

TEST_P(ImportSdpMalformed, NamesTheProblemAndWritesNothing) {
    TempDir dir;
    spit(dir / "bad.sdp", GetParam().text);
    conversions::Outcome o = conversions::import_sdp(dir / "bad.sdp", dir / "s.kiv");
    EXPECT_FALSE(o.ok);
    // The message is the input file's name, a colon, a space and the row's text.
    EXPECT_EQ(o.message, (dir / "bad.sdp") + ": " + GetParam().message);
    // Only the input is left in the directory, so a refused import leaves no session file and no
    // recordings behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"bad.sdp"});
}

INSTANTIATE_TEST_SUITE_P(Table, ImportSdpMalformed, testing::ValuesIn(kBadImports),
                         [](const testing::TestParamInfo<BadImport>& i) { return std::string(i.param.name); });

TEST(ImportSdp, RefusesMissingFilesAndNeverOverwrites) {
    TempDir dir;
    spit(dir / "in.sdp", kSdp);
    // A session file already at the target makes the import fail, and its content stays as it was.
    spit(dir / "s.kiv", "mine");
    conversions::Outcome o = conversions::import_sdp(dir / "in.sdp", dir / "s.kiv");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "the session file " + (dir / "s.kiv") + " exists already");
    EXPECT_EQ(slurp(dir / "s.kiv"), "mine");
    // A missing input, a directory in place of a file, and a file one byte over kMaxSdpFile are
    // each refused with their own message, and t.kiv is never created.
    o = conversions::import_sdp(dir / "none.sdp", dir / "t.kiv");
    EXPECT_EQ(o.message, "cannot read " + (dir / "none.sdp") + ": no such file");
    o = conversions::import_sdp(dir.path(), dir / "t.kiv");
    EXPECT_EQ(o.message, "cannot read " + dir.path() + ": not a regular file");
    spit(dir / "big.sdp", std::string(conversions::kMaxSdpFile + 1, 'v'));
    o = conversions::import_sdp(dir / "big.sdp", dir / "t.kiv");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("is longer than"), std::string::npos) << o.message;
    EXPECT_FALSE(RecordingBuilder::exists(dir / "t.kiv"));
}

TEST_F(SessionFixture, ExportSdpNamesThePayloadTypesOfTheRecordings) {
    // The formats come from the recorded packets. Audio gets format 0, which reads back with a
    // clock rate of 8000, and video gets 96. Group, port and TTL come from the session file.
    conversions::Outcome o = conversions::export_sdp(kiv, dir / "out.sdp");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.message, "Wrote the description of 2 media to " + (dir / "out.sdp") + ".");
    SdpReader::Result r = SdpReader::parse(slurp(dir / "out.sdp"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.session.name, "two media");
    ASSERT_EQ(r.session.media.size(), 2u);
    EXPECT_EQ(r.session.media[0].formats, std::vector<int>{0});
    EXPECT_EQ(r.session.media[0].media, "audio");
    EXPECT_EQ(r.session.media[0].clock_rate(0), 8000u);
    EXPECT_EQ(r.session.media[1].formats, std::vector<int>{96});
    EXPECT_EQ(r.session.media[1].group, "239.77.2.2");
    EXPECT_EQ(r.session.media[1].port, 47202);
    EXPECT_EQ(r.session.media[1].ttl, 3);

    // For a missing session file, the message is just "cannot read" and the file name, with no
    // reason after it.
    o = conversions::export_sdp(dir / "none.kiv", dir / "x.sdp");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "cannot read " + (dir / "none.kiv"));
    // A file with the right header but an unknown key fails on that key's line, and no output file
    // is created.
    spit(dir / "bad.kiv", "<MBONE_KIV 1.0>\nfoo=1\n");
    o = conversions::export_sdp(dir / "bad.kiv", dir / "x.sdp");
    EXPECT_EQ(o.message, (dir / "bad.kiv") + ": line 2: unknown pattern \"foo\"");
    EXPECT_FALSE(RecordingBuilder::exists(dir / "x.sdp"));
}

// Packets in the capture: all media, or the one asked for.
TEST_F(SessionFixture, ExportPcapWritesAllMediaOrOne) {
    struct Case {
        int medium;
        size_t packets;
        std::vector<uint16_t> ports;
    };
    // Medium 0 means all media. Packets come out in time order across media, and the time record
    // is not exported. All media give records at 0, 5, 10, 20 and 30 ms on ports 47200, 47201,
    // 47202, 47200 and 47202. The RTCP record goes to port 47201, the medium's port plus one.
    // Medium 1 alone gives three packets and medium 2 alone gives two.
    for (const Case& c : {Case{0, 5, {47200, 47201, 47202, 47200, 47202}}, Case{1, 3, {47200, 47201, 47200}},
                          Case{2, 2, {47202, 47202}}}) {
        SCOPED_TRACE(c.medium);
        const std::string out = dir / ("m" + std::to_string(c.medium) + ".pcap");
        // The last argument is a base time in microseconds. Each packet's time is the base plus
        // its record time times 1000. Medium 2's first record is at 10 ms, so its first packet
        // comes 10000 µs after the base rather than at it.
        conversions::Outcome o = conversions::export_pcap(kiv, out, c.medium, 1700000000000000ull);
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_EQ(o.packets, c.packets);
        EXPECT_EQ(o.message, "Wrote " + std::to_string(c.packets) + " packets to " + out + ".");
        std::vector<uint16_t> ports;
        std::vector<uint64_t> times;
        CaptureReader reader;
        ASSERT_EQ(reader.read(out,
                              [&](const UdpDatagram& d) {
                                  ports.push_back(d.destination_port);
                                  times.push_back(d.time_us);
                              }),
                  "");
        EXPECT_EQ(ports, c.ports);
        EXPECT_EQ(times.front(), 1700000000000000ull + (c.medium == 2 ? 10000u : 0u));
    }
}

TEST_F(SessionFixture, ExportsRefuseMediaThatAreNotThere) {
    struct Case {
        int medium;
        const char* message_start;
    };
    // A medium above the count and a negative one get the same message, which names the count.
    for (const Case& c : {Case{3, "the session "}, Case{-1, "the session "}}) {
        conversions::Outcome o = conversions::export_pcap(kiv, dir / "x.pcap", c.medium);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.message, "the session " + kiv + " has no medium " + std::to_string(c.medium) + " (it has 2)");
    }
    // An rtpdump file holds one medium, so 0, which means all media for pcap, is refused here.
    conversions::Outcome o = conversions::export_rtpdump(kiv, 0, dir / "x.rtp");
    EXPECT_EQ(o.message, "name the medium to export (1 or more)");
    // With medium 2's recording gone, the session still lists the medium, and the export names the
    // missing file.
    std::remove((KivSessionWriter::data_prefix(kiv, 2) + ".rec").c_str());
    o = conversions::export_rtpdump(kiv, 2, dir / "x.rtp");
    EXPECT_EQ(o.message, "medium 2 (video) has no recording (" + KivSessionWriter::data_prefix(kiv, 2) + ".rec)");
    // None of the refused exports leaves an output file.
    EXPECT_FALSE(RecordingBuilder::exists(dir / "x.rtp"));
    EXPECT_FALSE(RecordingBuilder::exists(dir / "x.pcap"));
}

// An exported capture imported again gives the same media and records.
TEST_F(SessionFixture, ExportedCaptureImportsAsTheSameSession) {
    ASSERT_TRUE(conversions::export_pcap(kiv, dir / "all.pcap", 0, 1700000000000000ull).ok);
    // The captured datagrams are grouped by destination into media, and the RTCP datagram on port
    // 47201 joins medium 1's recording on the session channel.
    conversions::Outcome o = conversions::import_capture(dir / "all.pcap", dir / "back.kiv");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.media, 2u);
    EXPECT_EQ(o.packets, 5u);
    EXPECT_EQ(o.message, "Imported 5 packets of 2 media into " + (dir / "back.kiv") + ".");
    KivSessionReader::Result back = KivSessionReader::read(dir / "back.kiv");
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.session.media.size(), 2u);
    EXPECT_EQ(back.session.media[0].group, "239.77.2.1");
    EXPECT_EQ(back.session.media[1].port, 47202);
    for (int n : {1, 2}) {
        std::vector<Record> a = read_recording(KivSessionWriter::data_prefix(kiv, n));
        std::vector<Record> b = read_recording(KivSessionWriter::data_prefix(dir / "back.kiv", n));
        // The capture carries no time records, so they are dropped from the original before
        // comparing. Timestamps, channels and bytes of all other records must then match one for
        // one.
        a.erase(std::remove_if(a.begin(), a.end(), [](const Record& r) { return r.hdr.channel == KIV_CH_TIME; }),
                a.end());
        ASSERT_EQ(a.size(), b.size()) << n;
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].hdr.ts, b[i].hdr.ts);
            EXPECT_EQ(a[i].hdr.channel, b[i].hdr.channel);
            EXPECT_EQ(a[i].data, b[i].data);
        }
    }
    // A second import to the same name is refused; a missing capture named.
    o = conversions::import_capture(dir / "all.pcap", dir / "back.kiv");
    EXPECT_EQ(o.message, "the session file " + (dir / "back.kiv") + " exists already");
    o = conversions::import_capture(dir / "none.pcap", dir / "c.kiv");
    EXPECT_EQ(o.message, "cannot read " + (dir / "none.pcap") + ": no such file");
    // A file that is not a capture fails, and no session is left behind.
    spit(dir / "junk.pcap", "not a capture at all");
    o = conversions::import_capture(dir / "junk.pcap", dir / "c.kiv");
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(RecordingBuilder::exists(dir / "c.kiv"));
}

TEST_F(SessionFixture, RtpdumpExportImportsAsTheSameMedium) {
    // Medium 1 has three packet records; its time record is not exported.
    conversions::Outcome o = conversions::export_rtpdump(kiv, 1, dir / "a.rtp", 1700000000000000ull);
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.packets, 3u);
    EXPECT_EQ(o.message, "Wrote 3 packets of medium 1 (audio) to " + (dir / "a.rtp") + ".");
    // The first line names the medium's group and port. It is 30 bytes: 13 for "#!rtpplay1.0 ", 10
    // for the address, 6 for "/47200" and the newline.
    EXPECT_EQ(slurp(dir / "a.rtp").substr(0, 30), "#!rtpplay1.0 239.77.2.1/47200\n");
    // The import takes its one medium's group and port from that first line.
    o = conversions::import_rtpdump(dir / "a.rtp", dir / "one.kiv");
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.message, "Imported 3 packets for 239.77.2.1/47200 into " + (dir / "one.kiv") + ".");
    std::vector<Record> b = read_recording(KivSessionWriter::data_prefix(dir / "one.kiv", 1));
    ASSERT_EQ(b.size(), 3u);
    // Record times come back as written: the third record is at 20 ms, and the second is the RTCP
    // packet on the session channel.
    EXPECT_EQ(b[2].hdr.ts, 20u);
    EXPECT_EQ(b[1].hdr.channel, KIV_CH_SESSION);

    // Existing recordings under the new name are never overwritten.
    write_recording(KivSessionWriter::data_prefix(dir / "two.kiv", 1), {rec(0, KIV_CH_DATA, rtp(1, 1, 1))});
    // A recording already present for medium 1 is enough to refuse, and the session file is not
    // written.
    o = conversions::import_rtpdump(dir / "a.rtp", dir / "two.kiv");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "the recording " + KivSessionWriter::data_prefix(dir / "two.kiv", 1) + ".rec exists already");
    EXPECT_FALSE(RecordingBuilder::exists(dir / "two.kiv"));
    // A first line whose address part is not of the expected form is refused, with no session left
    // behind.
    spit(dir / "bad.rtp", "#!rtpplay1.0 nonsense\n");
    o = conversions::import_rtpdump(dir / "bad.rtp", dir / "three.kiv");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("is not <IPv4 address>/<port>"), std::string::npos) << o.message;
    EXPECT_FALSE(RecordingBuilder::exists(dir / "three.kiv"));
}

// ---------------------------------------------------------------------------
// The subcommands

struct ToolRun {
    // Exit status of the subcommand, as the tests below expect it: 0 on success, 1 when the
    // conversion fails, 2 for wrong arguments.
    int status;
    std::string out, err;
};

// Runs a subcommand with string streams in place of the console, so its output and error text can
// be compared whole.
ToolRun run_tool(tool_commands::Command c, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = c(args, out, err);
    return ToolRun{status, out.str(), err.str()};
}

struct UsageCase {
    tool_commands::Command command;
    std::vector<std::string> args;
    const char* usage;
};

TEST(ToolCommands, WrongArgumentsGiveTheUsageLine) {
    using namespace tool_commands;
    // Missing, extra or unknown arguments give the usage line alone. An option without a fitting
    // value, or a bad medium number, first gets an "error:" line naming the problem. --medium 0 is
    // refused like a missing value, since media count from 1.
    const UsageCase cases[] = {
        {cmd_import_sdp, {}, "usage: kivtool import-sdp FILE.sdp SESSION.kiv\n"},
        {cmd_import_sdp, {"a.sdp"}, "usage: kivtool import-sdp FILE.sdp SESSION.kiv\n"},
        {cmd_export_sdp, {"a", "b", "c"}, "usage: kivtool export-sdp SESSION.kiv FILE.sdp\n"},
        {cmd_export_pcap, {"a.kiv", "--medium"},
         "error: --medium needs a medium number (1 or more)\nusage: kivtool export-pcap SESSION.kiv OUT.pcap "
         "[--medium N]\n"},
        {cmd_export_pcap, {"a.kiv", "o.pcap", "--medium", "0"},
         "error: --medium needs a medium number (1 or more)\nusage: kivtool export-pcap SESSION.kiv OUT.pcap "
         "[--medium N]\n"},
        {cmd_import_pcap, {"--x", "b"}, "usage: kivtool import-pcap CAPTURE SESSION.kiv\n"},
        {cmd_export_rtpdump, {"a.kiv", "x", "o.rtp"},
         "error: \"x\" is not a medium number (1 or more)\nusage: kivtool export-rtpdump SESSION.kiv N OUT.rtp\n"},
        {cmd_import_rtpdump, {"a"}, "usage: kivtool import-rtpdump FILE.rtp SESSION.kiv\n"},
        {cmd_sap, {"--for", "soon"},
         "error: --for needs a number of seconds (0 to 86400)\nusage: kivtool sap [--json] [--for SECS] "
         "[--group ADDR:PORT]...\n"},
        {cmd_sap, {"--verbose"}, "usage: kivtool sap [--json] [--for SECS] [--group ADDR:PORT]...\n"},
    };
    // Every argument failure exits with 2 and writes nothing to the output stream.
    for (const UsageCase& c : cases) {
        ToolRun r = run_tool(c.command, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.usage);
    }
}

TEST_F(SessionFixture, SubcommandsConvertAndReport) {
    using namespace tool_commands;
    // On success each subcommand prints the conversion's message, followed by a newline, on the
    // output stream.
    ToolRun r = run_tool(cmd_export_sdp, {kiv, dir / "s.sdp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote the description of 2 media to " + (dir / "s.sdp") + ".\n");
    r = run_tool(cmd_import_sdp, {dir / "s.sdp", dir / "copy.kiv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // --medium 2 exports only the video, and its two packets import back as a session of one
    // medium.
    r = run_tool(cmd_export_pcap, {kiv, dir / "v.pcap", "--medium", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote 2 packets to " + (dir / "v.pcap") + ".\n");
    r = run_tool(cmd_import_pcap, {dir / "v.pcap", dir / "v.kiv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 2 packets of 1 medium into " + (dir / "v.kiv") + ".\n");
    r = run_tool(cmd_export_rtpdump, {kiv, "1", dir / "a.rtp"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tool(cmd_import_rtpdump, {dir / "a.rtp", dir / "a.kiv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Failures: status 1 and the message on the error stream.
    r = run_tool(cmd_import_rtpdump, {dir / "a.rtp", dir / "a.kiv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: the session file " + (dir / "a.kiv") + " exists already\n");
    // Medium 3 is past the fixture's two media, so the export fails with status 1 and the count in
    // the message.
    r = run_tool(cmd_export_rtpdump, {kiv, "3", dir / "c.rtp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: the session " + kiv + " has no medium 3 (it has 2)\n");
    // Warnings go to the error stream, the result to the output.
    spit(dir / "w.sdp", "v=0\ns=w\nu=http://x/\nt=0 0\nm=audio 5004 RTP/AVP 0\nc=IN IP4 239.1.1.1/1\n");
    r = run_tool(cmd_import_sdp, {dir / "w.sdp", dir / "w.kiv"});
    EXPECT_EQ(r.status, 0);
    // Warnings carry the prefix "warning: ", and the import still succeeds with status 0.
    EXPECT_EQ(r.err, "warning: line 3: u= lines are not used\n");
    EXPECT_EQ(r.out, "Imported \"w\" with 1 medium into " + (dir / "w.kiv") + ".\n");
}

TEST(ToolCommands, TableNamesEverySubcommand) {
    std::vector<std::string> names;
    // The names come out in the order table() lists the subcommands.
    for (const tool_commands::Entry& e : tool_commands::table()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"import-sdp", "export-sdp", "export-pcap", "import-pcap",
                                               "export-rtpdump", "import-rtpdump", "sap"}));
}

TEST(ToolCommands, ListsADirectoryAsTextAndJson) {
    SapDirectory directory;
    std::string error;
    const std::string sdp = "v=0\r\no=- 7 3 IN IP4 10.0.0.1\r\ns=Say \"hi\"\\now\r\nt=0 0\r\n"
                            "m=audio 5004 RTP/AVP 0 96\r\nc=IN IP4 224.2.1.1/15\r\n";
    // The SAP packet's hash 0x1234 shows up in the JSON as its decimal value 4660. The o= line
    // gives session id 7 and version 3.
    const std::string p = SapPacket::build(false, 0x1234, "10.0.0.1", sdp);
    ASSERT_EQ(directory.offer(reinterpret_cast<const uint8_t*>(p.data()), p.size(), 0, &error), SapDirectory::kAdded)
        << error;
    std::ostringstream text, json, none;
    tool_commands::print_directory(directory, false, text);
    // The text form prints the name as it stands, with origin and version. Then comes one indented
    // line per medium with group and port, TTL, protocol and formats.
    EXPECT_EQ(text.str(), "Say \"hi\"\\now  (from 10.0.0.1, version 3)\n    audio 224.2.1.1/5004 ttl 15 RTP/AVP 0 96\n");
    tool_commands::print_directory(directory, true, json);
    // The JSON form escapes the quotes and the backslash in the name, and carries the whole SDP
    // text through json_string.
    EXPECT_EQ(json.str(),
              "[\n {\"origin\": \"10.0.0.1\", \"hash\": 4660, \"name\": \"Say \\\"hi\\\"\\\\now\", \"description\": "
              "\"\", \"session_id\": \"7\", \"version\": \"3\", \"media\": [{\"media\": \"audio\", \"group\": "
              "\"224.2.1.1\", \"port\": 5004, \"ttl\": 15, \"protocol\": \"RTP/AVP\", \"formats\": [0, 96]}], "
              "\"sdp\": " +
                  tool_commands::json_string(sdp) + "}\n]\n");
    // An empty directory prints an empty JSON array.
    tool_commands::print_directory(SapDirectory(), true, none);
    EXPECT_EQ(none.str(), "[]\n");
    EXPECT_EQ(tool_commands::json_string(std::string("a\x01\tb", 4)), "\"a\\u0001\\tb\"");
}

}  // namespace
