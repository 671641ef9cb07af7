// Recordings exported as pcap captures and captures imported as sessions,
// checked against tshark and against captures tcpdump made of GStreamer.

#include <sys/stat.h>

#include <sstream>

#include "formats/CaptureReader.h"
#include "formats/PcapExport.h"
#include "formats/PcapImport.h"
#include "tests/formats/FormatsTestSupport.h"
#include "tests/support/Netns.h"

using namespace formats_test;

namespace {

// Start of the export in µs. A record at t ms is written at kStart + t * 1000, so b's record at 10
// ms appears in tshark as ….133 s.
constexpr uint64_t kStart = 1700000000123000ull;  // µs since 1970

class PcapTest : public testing::Test {
protected:
    // Medium a holds RTP at 0 and 20 ms, RTCP on the session channel at 5 ms and a time mark at 40
    // ms. Medium b holds two payload type 96 packets with 300- and 1000-byte payloads.
    void SetUp() override {
        write_recording(dir / "a",
                        {rec(0, KIV_CH_DATA, rtp(1, 160, 0x11111111)), rec(5, KIV_CH_SESSION, rtcp(0x11111111)),
                         rec(20, KIV_CH_DATA, rtp(2, 320, 0x11111111)), rec(40, KIV_CH_TIME, "")});
        write_recording(dir / "b", {rec(10, KIV_CH_DATA, rtp(7, 9000, 0x22222222, 96, 300)),
                                    rec(30, KIV_CH_DATA, rtp(8, 18000, 0x22222222, 96, 1000))});
        // Each medium gives a prefix, group, data port and TTL. Their order fixes the _rtp_1 and
        // _rtp_2 numbering that the import later uses.
        media = {{dir / "a", "239.77.1.1", 47100, 3}, {dir / "b", "239.77.1.2", 47102, 5}};
    }
    TempDir dir;
    std::vector<PcapExport::Medium> media;
};

TEST_F(PcapTest, ExportWritesEveryRecordAsAUdpDatagramInTimeOrder) {
    // The last argument sets the IPv4 source address of the exported datagrams.
    PcapExport::Result r = PcapExport::write(media, dir / "out.pcap", kStart, "192.0.2.9");
    ASSERT_EQ(r.error, "");
    // Three datagram records of a plus two of b make 5; the time mark at 40 ms has no datagram to
    // become.
    EXPECT_EQ(r.packets, 5u);
    EXPECT_EQ(r.skipped, 1u);  // the time mark

    struct Seen {
        uint64_t t;
        std::string dst, src;
        uint16_t port;
        int ttl;
        std::string payload;
    };
    std::vector<Seen> seen;
    // read calls the lambda once per UDP datagram and returns an empty string on success.
    CaptureReader reader;
    ASSERT_EQ(reader.read(dir / "out.pcap",
                          [&](const UdpDatagram& d) {
                              seen.push_back(Seen{d.time_us, d.destination, d.source, d.destination_port, d.ttl,
                                                  std::string(reinterpret_cast<const char*>(d.payload), d.size)});
                          }),
              "");
    EXPECT_EQ(reader.link_type(), 1);  // Ethernet
    ASSERT_EQ(seen.size(), 5u);
    // The two media interleave by time: a at 0, 5 and 20 ms, b at 10 and 30 ms.
    const uint64_t ms = 1000;
    EXPECT_EQ(seen[0].t, kStart);
    EXPECT_EQ(seen[1].t, kStart + 5 * ms);
    EXPECT_EQ(seen[2].t, kStart + 10 * ms);
    EXPECT_EQ(seen[3].t, kStart + 20 * ms);
    EXPECT_EQ(seen[4].t, kStart + 30 * ms);
    // Session-channel records go to the data port plus one, so 47100 becomes 47101.
    EXPECT_EQ(seen[1].port, 47101);  // RTCP on the port above
    EXPECT_EQ(seen[1].payload, rtcp(0x11111111));
    EXPECT_EQ(seen[2].dst, "239.77.1.2");
    EXPECT_EQ(seen[2].port, 47102);
    // The TTL comes from the medium: 5 for b and 3 for a.
    EXPECT_EQ(seen[2].ttl, 5);
    EXPECT_EQ(seen[4].payload, rtp(8, 18000, 0x22222222, 96, 1000));
    EXPECT_EQ(seen[0].src, "192.0.2.9");
    EXPECT_EQ(seen[0].ttl, 3);
}

TEST_F(PcapTest, TsharkReadsTheExportWithItsCountsTimesAndChecksums) {
    ASSERT_TRUE(on_path("tshark")) << "tshark missing (tools/install-deps.sh installs it)";
    ASSERT_EQ(PcapExport::write(media, dir / "out.pcap", kStart).error, "");
    // Checksum validation is switched on, and each port is decoded as RTP or RTCP so the fields
    // show sequence numbers and payload types. Status 1 is tshark's value for a checksum it
    // verified.
    ASSERT_EQ(run({"tshark", "-n",
                   "-r",     dir / "out.pcap",
                   "-o",     "ip.check_checksum:TRUE",
                   "-o",     "udp.check_checksum:TRUE",
                   "-d",     "udp.port==47100,rtp",
                   "-d",     "udp.port==47101,rtcp",
                   "-d",     "udp.port==47102,rtp",
                   "-T",     "fields",
                   "-E",     "separator=,",
                   "-e",     "frame.time_epoch",
                   "-e",     "udp.dstport",
                   "-e",     "rtp.seq",
                   "-e",     "rtp.p_type",
                   "-e",     "rtcp.pt",
                   "-e",     "ip.checksum.status",
                   "-e",     "udp.checksum.status"},
                  dir / "fields", dir / "tshark.err"),
              0)
        << slurp(dir / "tshark.err");
    // One line per datagram in export order. The RTCP line has empty RTP columns and packet type
    // 201.
    EXPECT_EQ(slurp(dir / "fields"),
              "1700000000.123000000,47100,1,0,,1,1\n"
              "1700000000.128000000,47101,,,201,1,1\n"
              "1700000000.133000000,47102,7,96,,1,1\n"
              "1700000000.143000000,47100,2,0,,1,1\n"
              "1700000000.153000000,47102,8,96,,1,1\n");
}

TEST_F(PcapTest, ImportOfAnExportGivesBackTheRecordings) {
    ASSERT_EQ(PcapExport::write(media, dir / "out.pcap", kStart).error, "");
    // The session file's name also gives the recording prefixes: back.kiv leads to back_rtp_1 and
    // back_rtp_2.
    PcapImport::Result r = PcapImport::import(dir / "out.pcap", dir / "back.kiv");
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    ASSERT_EQ(r.session.media.size(), 2u);
    // Counts are per medium, in data port order; a's RTCP is counted as control.
    EXPECT_EQ(r.data_packets, (std::vector<size_t>{2, 2}));
    EXPECT_EQ(r.control_packets, (std::vector<size_t>{1, 0}));
    EXPECT_EQ(r.session.media[0].group, "239.77.1.1");
    EXPECT_EQ(r.session.media[0].port, 47100);
    EXPECT_EQ(r.session.media[0].ttl, 3);
    EXPECT_EQ(r.session.media[0].name, "audio");
    // Payload type 0 names a medium audio. b has only the dynamic type 96, so it keeps the generic
    // name.
    EXPECT_EQ(r.session.media[1].name, "media");  // dynamic type only

    std::vector<Record> a = read_recording(dir / "back_rtp_1");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].hdr.ts, 0u);
    EXPECT_EQ(a[0].hdr.channel, KIV_CH_DATA);
    // A source's first packet carries all three flags; its later packets carry none.
    EXPECT_EQ(a[0].hdr.flags, NEW_TS | NEW_SP | NEW_FMT);  // a source's first packet
    EXPECT_EQ(a[0].data, rtp(1, 160, 0x11111111));
    EXPECT_EQ(a[1].hdr.ts, 5u);
    EXPECT_EQ(a[1].hdr.channel, KIV_CH_SESSION);
    EXPECT_EQ(a[1].hdr.flags, 0);
    EXPECT_EQ(a[1].data, rtcp(0x11111111));
    EXPECT_EQ(a[2].hdr.ts, 20u);
    EXPECT_EQ(a[2].hdr.flags, 0);
    std::vector<Record> b = read_recording(dir / "back_rtp_2");
    ASSERT_EQ(b.size(), 2u);
    // Times are relative to the capture's first datagram across all media, so b keeps 10 and 30 ms
    // instead of starting at 0.
    EXPECT_EQ(b[0].hdr.ts, 10u);  // same clock for all media
    EXPECT_EQ(b[1].hdr.ts, 30u);
    EXPECT_EQ(b[1].data, rtp(8, 18000, 0x22222222, 96, 1000));

    std::string kiv = slurp(dir / "back.kiv");
    // The session file opens with its 16-character magic line.
    EXPECT_EQ(kiv.substr(0, 16), "<MBONE_KIV 1.0>\n");
    // Each key line is searched with the newline before it, so it matches a whole line.
    // session_max_ttl is the larger of the two TTLs.
    for (const char* line : {"\nsession_name=out.pcap\n", "\nsession_max_ttl=5\n", "\n1=media_type=1\n",
                             "\n1=media_ip=239.77.1.1\n", "\n1=media_port=47100\n", "\n1=media_ttl=3\n",
                             "\n2=media_name=media\n", "\n2=media_ip=239.77.1.2\n", "\n2=media_port=47102\n"})
        EXPECT_NE(kiv.find(line), std::string::npos) << line;
}

TEST_F(PcapTest, ImportReadsPcapngFromTshark) {
    ASSERT_TRUE(on_path("tshark")) << "tshark missing (tools/install-deps.sh installs it)";
    ASSERT_EQ(PcapExport::write(media, dir / "out.pcap", kStart).error, "");
    // tshark rewrites the classic capture as pcapng, so the import meets a second file format
    // holding the same datagrams.
    ASSERT_EQ(run({"tshark", "-r", dir / "out.pcap", "-F", "pcapng", "-w", dir / "out.pcapng"}), 0);
    // Confirms that the file really begins with a pcapng block and is not a copy of the classic
    // format.
    ASSERT_EQ(slurp(dir / "out.pcapng").substr(0, 4), std::string("\x0a\x0d\x0d\x0a", 4));
    PcapImport::Result r = PcapImport::import(dir / "out.pcapng", dir / "ng.kiv");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.data_packets, (std::vector<size_t>{2, 2}));
    EXPECT_EQ(r.control_packets, (std::vector<size_t>{1, 0}));
    // Timestamps survive the conversion: b's second packet still lands at 30 ms.
    EXPECT_EQ(read_recording(dir / "ng_rtp_2")[1].hdr.ts, 30u);
}

TEST_F(PcapTest, ImportNeverOverwritesAndWritesNothingWithoutRtp) {
    ASSERT_EQ(PcapExport::write(media, dir / "out.pcap", kStart).error, "");
    // An existing second recording under the target name must stop the import before anything is
    // written.
    write_recording(dir / "taken_rtp_2", {rec(0, KIV_CH_DATA, "old")});
    PcapImport::Result r = PcapImport::import(dir / "out.pcap", dir / "taken.kiv");
    EXPECT_EQ(r.error, "the recording " + (dir / "taken_rtp_2") + ".rec/.idx exists already");
    struct stat st;
    // The first recording was not created either, so every target is checked before any writing
    // starts.
    EXPECT_NE(stat((dir / "taken_rtp_1.idx").c_str(), &st), 0);  // nothing half-imported
    EXPECT_NE(stat((dir / "taken.kiv").c_str(), &st), 0);
    EXPECT_EQ(read_recording(dir / "taken_rtp_2")[0].data, "old");

    // An existing session file is refused the same way and left unchanged.
    spit(dir / "exists.kiv", "mine");
    r = PcapImport::import(dir / "out.pcap", dir / "exists.kiv");
    EXPECT_EQ(r.error, "the session file " + (dir / "exists.kiv") + " exists already");
    EXPECT_EQ(slurp(dir / "exists.kiv"), "mine");
    EXPECT_NE(stat((dir / "exists_rtp_1.idx").c_str(), &st), 0);

    r = PcapImport::import(dir / "out.pcap", dir / "no/such/dir.kiv");
    // A directory that does not exist fails at the first recording, and the message names that
    // recording's prefix.
    EXPECT_EQ(r.error, "cannot create the recording " + (dir / "no/such/dir_rtp_1") + " (40)");

    r = PcapImport::import(dir / "missing.pcap", dir / "x.kiv");
    // A missing file and a plain text file both fail in the reader, and no session file is left
    // behind.
    EXPECT_EQ(r.error.rfind("cannot read the capture: ", 0), 0u) << r.error;
    spit(dir / "text.pcap", "this is not a capture at all, just some text\n");
    r = PcapImport::import(dir / "text.pcap", dir / "x.kiv");
    EXPECT_EQ(r.error.rfind("cannot read the capture: ", 0), 0u) << r.error;
    EXPECT_NE(stat((dir / "x.kiv").c_str(), &st), 0);
}

// A hand-made capture: two sources and RTCP on one destination, RTCP on
// the data port (multiplexed) on another, and datagrams that belong to no
// medium.
TEST(PcapImportGrouping, OneMediumPerRtpDestinationWithItsRtcp) {
    TempDir dir;
    // Three multicast destinations: g1 gets the first medium plus an unrelated port, g2 a medium
    // with RTCP on its own data port, and g9 only RTCP.
    const uint32_t g1 = 0xef4d0301, g2 = 0xef4d0302, g9 = 0xef4d0309;
    // pcap_file stamps frame i at i seconds after the first, which fixes the record times checked
    // below. The datagram to port 47200 belongs to no medium, as the expected warnings show.
    spit(dir / "mixed.pcap",
         pcap_file(1,
                   {
                       ether(ipv4(udp(47100, rtp(1, 0, 0xa)), 0, 17, 1, g1)),
                       ether(ipv4(udp(47101, rtcp(0xa)), 0, 17, 2, g1)),
                       ether(ipv4(udp(47100, rtp(9, 0, 0xb)), 0, 17, 3, g1)),
                       ether(ipv4(udp(47100, rtp(2, 160, 0xa, 8)), 0, 17, 4, g1)),
                       ether(ipv4(udp(47200, std::string("\x12\x34\x01\x00", 4) + std::string(20, 'q')), 0, 17, 5, g1)),
                       ether(ipv4(udp(47301, rtcp(0xc)), 0, 17, 6, g9)),
                       ether(ipv4(udp(47110, rtp(5, 0, 0xd, 96)), 0, 17, 7, g2)),
                       ether(ipv4(udp(47110, rtcp(0xd)), 0, 17, 8, g2)),
                   }));
    PcapImport::Result r = PcapImport::import(dir / "mixed.pcap", dir / "mixed.kiv");
    ASSERT_EQ(r.error, "");
    // Datagrams outside every medium are counted per destination and port and reported, not
    // imported.
    EXPECT_EQ(r.warnings,
              (std::vector<std::string>{"1 datagrams to 239.77.3.1 port 47200 are not RTP of a medium; skipped",
                                        "1 datagrams to 239.77.3.9 port 47301 are not RTP of a medium; skipped"}));
    ASSERT_EQ(r.session.media.size(), 2u);
    EXPECT_EQ(r.session.media[0].port, 47100);
    // Payload types appear in the order first seen on the medium: 0, then 8 from a later packet of
    // source 0xa.
    EXPECT_EQ(r.session.media[0].formats, (std::vector<int>{0, 8}));
    // The TTL is taken from the IPv4 header, which ipv4() fills with 9.
    EXPECT_EQ(r.session.media[0].ttl, 9);
    EXPECT_EQ(r.session.media[1].group, "239.77.3.2");
    // Medium 1 has two packets from 0xa and one from 0xb. Each medium has one RTCP packet,
    // counting the multiplexed one on g2.
    EXPECT_EQ(r.data_packets, (std::vector<size_t>{3, 1}));
    EXPECT_EQ(r.control_packets, (std::vector<size_t>{1, 1}));

    std::vector<Record> a = read_recording(dir / "mixed_rtp_1");
    ASSERT_EQ(a.size(), 4u);
    // Frames 0 to 3 fall at 0, 1, 2 and 3 seconds; 0xb's first packet is frame 2.
    const uint32_t ts[] = {0, 1000, 2000, 3000};
    const uint8_t channel[] = {KIV_CH_DATA, KIV_CH_SESSION, KIV_CH_DATA, KIV_CH_DATA};
    // Source 0xb's first packet gets all three flags again, while 0xa's switch from type 0 to 8
    // gives NEW_FMT alone.
    const uint8_t flags[] = {NEW_TS | NEW_SP | NEW_FMT, 0, NEW_TS | NEW_SP | NEW_FMT, NEW_FMT};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i].hdr.ts, ts[i]) << i;
        EXPECT_EQ(a[i].hdr.channel, channel[i]) << i;
        EXPECT_EQ(a[i].hdr.flags, flags[i]) << i;
    }
    std::vector<Record> b = read_recording(dir / "mixed_rtp_2");
    ASSERT_EQ(b.size(), 2u);
    // This is frame 6, so 6000 ms after the capture's first frame.
    EXPECT_EQ(b[0].hdr.ts, 6000u);  // one clock for the whole session
    // RTCP sent to the data port itself is told apart from RTP and stored on the session channel.
    EXPECT_EQ(b[1].hdr.channel, KIV_CH_SESSION);
    EXPECT_EQ(b[1].data, rtcp(0xd));
}

// tcpdump captures a GStreamer RTP stream (with RTCP) in the test
// namespace; the import finds the medium with all of its packets.
TEST(PcapCapture, TcpdumpCaptureOfAGStreamerStreamImports) {
    KIV_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(on_path("tcpdump")) << "tcpdump missing (tools/install-deps.sh installs it)";
    ASSERT_TRUE(on_path("gst-launch-1.0")) << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    TempDir dir;
    const std::string cap = dir / "live.pcap";
    // Immediate mode: otherwise tcpdump takes packets off the kernel in
    // blocks of up to a second, and stopping it drops the last block.
    pid_t dump = spawn({"tcpdump", "-i", "lo", "--immediate-mode", "-U", "-w", cap, "udp and dst host 239.77.2.1"},
                       "/dev/null", dir / "tcpdump.err");
    ASSERT_GT(dump, 0);
    // tcpdump writes the file header once it listens.
    for (int i = 0; i < 500 && slurp(cap).size() < 24; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(slurp(cap).size(), 24u) << slurp(dir / "tcpdump.err");
    // 50 buffers of 160 samples at 8000 Hz make one second and 50 RTP packets. RTCP goes to the
    // port above the data port, and ttl-mc=0 keeps the packets on this host.
    pid_t gst = spawn({"gst-launch-1.0",
                       "-q",
                       "rtpbin",
                       "name=rb",
                       "audiotestsrc",
                       "num-buffers=50",
                       "samplesperbuffer=160",
                       "!",
                       "audio/x-raw,rate=8000,channels=1",
                       "!",
                       "mulawenc",
                       "!",
                       "rtppcmupay",
                       "!",
                       "rb.send_rtp_sink_0",
                       "rb.send_rtp_src_0",
                       "!",
                       "udpsink",
                       "host=239.77.2.1",
                       "port=47110",
                       "ttl-mc=0",
                       "rb.send_rtcp_src_0",
                       "!",
                       "udpsink",
                       "host=239.77.2.1",
                       "port=47111",
                       "ttl-mc=0",
                       "sync=false",
                       "async=false"});
    // One second of sound; gst-launch with rtpbin now and then stays after
    // its end of stream, having sent everything, and is then ended.
    wait_child(gst, 10000);
    // Let tcpdump write the last datagrams (the file stops growing for a
    // second), then stop it.
    size_t size = 0;
    // Stops after ten 100 ms checks in a row without growth, or after 300 checks (30 s) in all.
    for (int still = 0, i = 0; still < 10 && i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = slurp(cap).size();
        still = now == size ? still + 1 : 0;
        size = now;
    }
    // SIGINT lets tcpdump finish the file and exit with status 0, which SIGKILL would not.
    kill(dump, SIGINT);
    EXPECT_EQ(wait_child(dump, 20000), 0);

    PcapImport::Result r = PcapImport::import(cap, dir / "live.kiv");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.session.media.size(), 1u);
    EXPECT_EQ(r.session.media[0].group, "239.77.2.1");
    EXPECT_EQ(r.session.media[0].port, 47110);
    EXPECT_EQ(r.session.media[0].formats, (std::vector<int>{0}));
    // One RTP packet per audio buffer.
    EXPECT_EQ(r.data_packets[0], 50u);
    EXPECT_GE(r.control_packets[0], 1u);  // at least the report with the BYE at the end
    std::vector<Record> recs = read_recording(dir / "live_rtp_1");
    // The recording holds every data and control packet that the import counted.
    EXPECT_EQ(recs.size(), r.data_packets[0] + r.control_packets[0]);
    EXPECT_EQ(recs[0].hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
    // Records taken from the capture come out in time order.
    for (size_t i = 1; i < recs.size(); ++i) EXPECT_LE(recs[i - 1].hdr.ts, recs[i].hdr.ts);
}

}  // namespace
