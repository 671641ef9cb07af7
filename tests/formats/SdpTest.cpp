// SDP texts read into session descriptions and written back.

#include <gtest/gtest.h>

#include "formats/SdpReader.h"
#include "formats/SdpWriter.h"
#include "tests/formats/FormatsTestSupport.h"
#include "tests/support/Netns.h"

using namespace formats_test;

namespace {

// Each medium tests a different inheritance case. The first audio has no c= and takes the
// session's. The video brings its own c= with a TTL and an address count. The last audio repeats
// the name "audio". The u=, e=, a=recvonly and a=fmtp lines are there to be reported as unused.
const char* kTwoMedia =
    "v=0\r\n"
    "o=alice 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
    "s=Seminar = talk\r\n"
    "i=A talk about multicast\r\n"
    "u=http://www.example.com/seminars/sdp.pdf\r\n"
    "e=alice@example.com\r\n"
    "c=IN IP4 224.2.17.12/127\r\n"
    "t=2873397496 2873404696\r\n"
    "a=recvonly\r\n"
    "m=audio 49170 RTP/AVP 0 96\r\n"
    "i=voice\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=fmtp:96 useinbandfec=1\r\n"
    "m=video 51372 RTP/AVP 99\r\n"
    "c=IN IP4 224.2.17.14/15/3\r\n"
    "a=rtpmap:99 h263-1998/90000\r\n"
    "a=fmtp:99 profile=0\r\n"
    "m=audio 49180 RTP/AVP 8\r\n";

TEST(SdpReader, ReadsSessionAndMedia) {
    // parse fills a Result: ok with session and warnings on success, or error alone on failure.
    SdpReader::Result r = SdpReader::parse(kTwoMedia);
    ASSERT_TRUE(r.ok) << r.error;
    const SessionDescription& s = r.session;
    // The value keeps its " = ", so only the first '=' of a line separates the type letter from
    // the value.
    EXPECT_EQ(s.name, "Seminar = talk");
    EXPECT_EQ(s.desc, "A talk about multicast");
    EXPECT_EQ(s.origin_user, "alice");
    EXPECT_EQ(s.session_id, "2890844526");
    EXPECT_EQ(s.session_version, "2890842807");
    ASSERT_EQ(s.media.size(), 3u);

    const MediaDescription& a = s.media[0];
    EXPECT_EQ(a.name, "audio");
    EXPECT_EQ(a.desc, "voice");
    EXPECT_EQ(a.group, "224.2.17.12");  // from the session's c=
    // The TTL 127 comes from the "/127" suffix of the session-level c= address that this medium
    // inherits.
    EXPECT_EQ(a.ttl, 127);
    EXPECT_EQ(a.port, 49170);
    EXPECT_EQ(a.protocol, "RTP/AVP");
    // Formats keep the order of the m= line, "0 96", static before dynamic.
    EXPECT_EQ(a.formats, (std::vector<int>{0, 96}));
    // A mapped payload type takes its clock from a=rtpmap: "opus/48000/2" gives clock 48000 and 2
    // channels.
    EXPECT_EQ(a.clock_rate(96), 48000u);
    EXPECT_EQ(a.rtpmap.at(96).encoding, "opus");
    EXPECT_EQ(a.rtpmap.at(96).channels, 2u);
    EXPECT_EQ(a.clock_rate(0), 8000u);  // static type without rtpmap
    EXPECT_EQ(a.clock_rate(97), 0u);    // dynamic type nobody mapped

    const MediaDescription& v = s.media[1];
    EXPECT_EQ(v.name, "video");
    EXPECT_EQ(v.group, "224.2.17.14");  // its own c= wins
    EXPECT_EQ(v.ttl, 15);
    EXPECT_EQ(v.address_count, 3);
    EXPECT_EQ(v.clock_rate(99), 90000u);

    EXPECT_EQ(s.media[2].name, "audio_2");  // names stay unique
    // The third medium inherits the session's TTL 127, so the largest TTL of 127, 15 and 127 is
    // 127.
    EXPECT_EQ(s.max_ttl(), 127);

    // Each kind of unused line is reported once, with its first line.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"line 5: u= lines are not used", "line 6: e= lines are not used",
                                                    "line 9: a=recvonly lines are not used",
                                                    "line 13: a=fmtp lines are not used"}));
}

TEST(SdpReader, AcceptsBareLineEndsAndIpv6) {
    // Bare "\n" line ends and a trailing empty line are accepted, and a c= after the m= belongs to
    // that medium. For IP6 the single suffix "/2" is read as the address count, not as a hop
    // limit.
    SdpReader::Result r = SdpReader::parse("v=0\ns=six\nt=0 0\nm=audio 5004 RTP/AVP 0\nc=IN IP6 ff15::101/2\n\n");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.session.media.size(), 1u);
    EXPECT_TRUE(r.session.media[0].ipv6);
    EXPECT_EQ(r.session.media[0].group, "ff15::101");
    EXPECT_EQ(r.session.media[0].address_count, 2);
    // Every line here is used, so nothing is warned about.
    EXPECT_TRUE(r.warnings.empty());
}

// IPv6 groups and the senders of source-specific media (RFC 4570), in
// both directions; a session-level filter applies to the media of its group.
TEST(SdpReader, ReadsSourceFiltersAndIpv6HopLimits) {
    // The session-level filter names group 232.3.4.5. The second medium filters with "*", which
    // matches its own group. The last medium uses an excl filter.
    SdpReader::Result r = SdpReader::parse(
        "v=0\ns=ssm\nt=0 0\n"
        "a=source-filter: incl IN IP4 232.3.4.5 10.1.1.1 10.1.1.2\n"
        "m=audio 5004 RTP/AVP 0\nc=IN IP4 232.3.4.5/15\n"
        "m=video 5006 RTP/AVP 96\nc=IN IP4 232.3.4.6/15\n"
        "a=source-filter: incl IN IP4 * 10.1.1.9\na=rtpmap:96 H264/90000\n"
        "m=audio 5008 RTP/AVP 0\nc=IN IP6 ff3e::8000:1\na=source-filter: incl IN IP6 ff3e::8000:1 2001:db8::5\n"
        "m=audio 5010 RTP/AVP 0\nc=IN IP6 ff05::1:3\n"
        "m=audio 5012 RTP/AVP 0\nc=IN IP6 ff02::1:3\na=source-filter: excl IN IP6 * fe80::1\n");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.session.media.size(), 5u);
    const auto& m = r.session.media;
    // The first medium's group equals the session filter's group, so it takes that filter's two
    // senders.
    EXPECT_EQ(m[0].sources, (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
    EXPECT_EQ(m[1].sources, (std::vector<std::string>{"10.1.1.9"}));  // its own filter wins
    EXPECT_EQ(m[2].sources, (std::vector<std::string>{"2001:db8::5"}));
    // ff05::1:3 has no filter at either level, so it has no senders.
    EXPECT_TRUE(m[3].sources.empty());
    // The excl filter is not used, so this medium is left without senders rather than given an
    // exclusion list.
    EXPECT_TRUE(m[4].sources.empty());
    // Hop limits from the IPv6 scopes: global, site, link.
    EXPECT_EQ(m[2].ttl, 127);
    EXPECT_EQ(m[3].ttl, 15);
    EXPECT_EQ(m[4].ttl, 1);
    // Only the excl filter is unused; every other line of the text is consumed.
    EXPECT_EQ(r.warnings, std::vector<std::string>{"line 18: a=source-filter excl lines are not used"});

    // The writer emits each filter after the c= of its medium, with the concrete group. The
    // session-level filter therefore reappears under the first medium.
    const std::string text = SdpWriter::write(r.session);
    EXPECT_NE(text.find("c=IN IP4 232.3.4.5/15\r\na=source-filter: incl IN IP4 232.3.4.5 10.1.1.1 10.1.1.2\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("c=IN IP6 ff3e::8000:1\r\na=source-filter: incl IN IP6 ff3e::8000:1 2001:db8::5\r\n"),
              std::string::npos)
        << text;
    // Reading the written text back must give no warnings, so the writer emits no excl filter. It
    // must also restore every group, family, sender list and hop limit.
    SdpReader::Result back = SdpReader::parse(text);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_TRUE(back.warnings.empty());
    for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(back.session.media[i].group, m[i].group);
        EXPECT_EQ(back.session.media[i].ipv6, m[i].ipv6);
        EXPECT_EQ(back.session.media[i].sources, m[i].sources);
        EXPECT_EQ(back.session.media[i].ttl, m[i].ttl);
    }
}

// One malformed text: name labels the test case, and error is the exact message expected back.
struct BadSdp {
    const char* name;
    const char* text;
    const char* error;
};
// Lets googletest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const BadSdp& b, std::ostream* os) {
    *os << b.name;
}

class SdpReaderMalformed : public testing::TestWithParam<BadSdp> {};

// A failure discards everything read so far, so no partial session or warnings survive next to the
// error.
TEST_P(SdpReaderMalformed, NamesTheLineAndReturnsNothing) {
    SdpReader::Result r = SdpReader::parse(GetParam().text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, GetParam().error);
    EXPECT_TRUE(r.session.media.empty());
    EXPECT_TRUE(r.session.name.empty());
    EXPECT_TRUE(r.warnings.empty());
}

const BadSdp kBadSdp[] = {
    {"Empty", "", "line 0: the text is empty"},
    {"NoVersion", "s=x\n", "line 1: the first line must be v=0"},
    {"WrongVersion", "v=1\ns=x\n", "line 1: unknown SDP version \"1\""},
    {"SecondVersion", "v=0\ns=x\nv=0\n", "line 3: v= must be the first line"},
    {"NoEquals", "v=0\ns=x\nm audio\n", "line 3: not of the form <letter>=<value>: \"m audio\""},
    {"UpperType", "v=0\nS=x\n", "line 2: not of the form <letter>=<value>: \"S=x\""},
    {"NoName", "v=0\nt=0 0\n", "line 2: the description has no s= line"},
    {"ShortOrigin", "v=0\no=a b c\ns=x\n", "line 2: o= needs six fields: user id version IN IP4|IP6 address"},
    {"BadGroup", "v=0\ns=x\nc=IN IP4 224.2.300.1/15\n", "line 3: c= address \"224.2.300.1\" is not an IPv4 address"},
    {"BadTtl", "v=0\ns=x\nc=IN IP4 224.2.1.1/256\n", "line 3: c= TTL \"256\" is not a number from 0 to 255"},
    {"EmptyTtl", "v=0\ns=x\nc=IN IP4 224.2.1.1/\n", "line 3: c= TTL \"\" is not a number from 0 to 255"},
    {"ZeroCount", "v=0\ns=x\nc=IN IP4 224.2.1.1/15/0\n",
     "line 3: c= address count \"0\" is not a number from 1 to 255"},
    {"TooManyParts", "v=0\ns=x\nc=IN IP4 224.2.1.1/15/2/3\n", "line 3: c= address \"224.2.1.1/15/2/3\" is malformed"},
    {"WrongNet", "v=0\ns=x\nc=ATM NSAP 1\n", "line 3: c= network type \"ATM\" is not IN"},
    {"WrongAddrType", "v=0\ns=x\nc=IN IPX 1\n", "line 3: c= address type \"IPX\" is not IP4 or IP6"},
    {"FilterShort", "v=0\ns=x\na=source-filter: incl IN IP4 232.1.1.1\n",
     "line 3: a=source-filter needs incl|excl IN IP4|IP6 group source..."},
    {"FilterMode", "v=0\ns=x\na=source-filter: only IN IP4 232.1.1.1 10.0.0.1\n",
     "line 3: a=source-filter mode \"only\" is not incl or excl"},
    {"FilterNet", "v=0\ns=x\na=source-filter: incl XX IP4 232.1.1.1 10.0.0.1\n",
     "line 3: a=source-filter network type \"XX\" is not IN"},
    {"FilterType", "v=0\ns=x\na=source-filter: incl IN IPX 232.1.1.1 10.0.0.1\n",
     "line 3: a=source-filter address type \"IPX\" is not IP4 or IP6"},
    {"FilterGroup", "v=0\ns=x\na=source-filter: incl IN IP6 232.1.1.1 ::1\n",
     "line 3: a=source-filter group \"232.1.1.1\" is not an IPv6 address"},
    {"FilterSource", "v=0\ns=x\na=source-filter: incl IN IP4 232.1.1.1 10.0.0.1 host.example\n",
     "line 3: a=source-filter source \"host.example\" is not an IPv4 address"},
    {"ShortMedia", "v=0\ns=x\nm=audio 5004 RTP/AVP\n",
     "line 3: m= needs media, port, protocol and at least one format"},
    {"BadPort", "v=0\ns=x\nm=audio 70000 RTP/AVP 0\n", "line 3: m= port \"70000\" is not a number from 0 to 65535"},
    {"BadPayload", "v=0\ns=x\nm=audio 5004 RTP/AVP 128\n",
     "line 3: m= payload type \"128\" is not a number from 0 to 127"},
    {"NoConnection", "v=0\ns=x\nm=audio 5004 RTP/AVP 0\nm=video 5006 RTP/AVP 31\nc=IN IP4 224.1.1.1/1\n",
     "line 3: the medium has no connection address (c=)"},
    {"RtpmapOutside", "v=0\ns=x\na=rtpmap:96 L16/8000\n", "line 3: a=rtpmap before any m= line"},
    {"RtpmapNoClock", "v=0\ns=x\nc=IN IP4 224.1.1.1/1\nm=audio 5004 RTP/AVP 96\na=rtpmap:96 L16\n",
     "line 5: a=rtpmap \"L16\" is not encoding/clock[/channels]"},
    {"RtpmapZeroClock", "v=0\ns=x\nc=IN IP4 224.1.1.1/1\nm=audio 5004 RTP/AVP 96\na=rtpmap:96 L16/0\n",
     "line 5: a=rtpmap \"L16/0\" is not encoding/clock[/channels]"},
    {"RtpmapBadType", "v=0\ns=x\nc=IN IP4 224.1.1.1/1\nm=audio 5004 RTP/AVP 96\na=rtpmap:x L16/8000\n",
     "line 5: a=rtpmap needs a payload type from 0 to 127 and encoding/clock"},
};

// Test names come from the name field, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Table, SdpReaderMalformed, testing::ValuesIn(kBadSdp),
                         [](const testing::TestParamInfo<BadSdp>& i) { return std::string(i.param.name); });

// Blank lines before v= are skipped but still counted.
TEST(SdpReader, SkipsBlankLinesBeforeTheVersion) {
    SdpReader::Result r = SdpReader::parse("\r\n\nv=0\ns=late start\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.session.name, "late start");
    EXPECT_EQ(SdpReader::parse("\n\n").error, "line 2: the text is empty");
}

// Every cut of a valid text either reads or fails with a line number, and
// never yields a medium that was not in the text.
TEST(SdpReader, CutsAtEveryLengthNeverInventMedia) {
    const std::string text = kTwoMedia;
    // n runs from 0 to the full length inclusive, so the empty text and the whole text are both
    // tried.
    for (size_t n = 0; n <= text.size(); ++n) {
        SdpReader::Result r = SdpReader::parse(text.substr(0, n));
        if (!r.ok) {
            // rfind with position 0 tests only whether the error begins with "line ".
            EXPECT_EQ(r.error.rfind("line ", 0), 0u) << n;
            EXPECT_TRUE(r.session.media.empty()) << n;
            continue;
        }
        ASSERT_LE(r.session.media.size(), 3u) << n;
        // A cut inside the last line leaves a shorter value of that line.
        auto starts = [](const std::string& whole, const std::string& part) {
            return !part.empty() && whole.compare(0, part.size(), part) == 0;
        };
        for (const MediaDescription& m : r.session.media) {
            EXPECT_TRUE(starts("224.2.17.12", m.group) || starts("224.2.17.14", m.group)) << n << " " << m.group;
            const std::string port = std::to_string(m.port);
            EXPECT_TRUE(starts("49170", port) || starts("51372", port) || starts("49180", port)) << n << " " << port;
        }
    }
}

TEST(SdpReader, RefusesNulAndOversizedText) {
    std::string nul = std::string("v=0\ns=a") + '\0' + "b\n";
    EXPECT_EQ(SdpReader::parse(nul).error, "line 2: the line holds a NUL byte");
    // The s= value alone is kMaxText long, so with v= and the line framing the text is over the
    // limit.
    std::string big = "v=0\ns=" + std::string(SdpReader::kMaxText, 'x') + "\n";
    EXPECT_FALSE(SdpReader::parse(big).ok);
}

TEST(SdpWriter, WritesWhatTheReaderReadsBack) {
    SdpReader::Result in = SdpReader::parse(kTwoMedia);
    ASSERT_TRUE(in.ok);
    in.session.name = "Two\nlines";  // a line end must not start a forged line
    std::string text = SdpWriter::write(in.session);
    SdpReader::Result back = SdpReader::parse(text);
    ASSERT_TRUE(back.ok) << back.error << "\n" << text;
    // The streamed warnings[0] is only evaluated when the check fails, that is, when at least one
    // warning exists.
    EXPECT_TRUE(back.warnings.empty()) << back.warnings[0];
    // The writer replaces the embedded line end with a space, so the name stays on its s= line.
    EXPECT_EQ(back.session.name, "Two lines");
    ASSERT_EQ(back.session.media.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const MediaDescription& a = in.session.media[i];
        const MediaDescription& b = back.session.media[i];
        EXPECT_EQ(a.group, b.group);
        EXPECT_EQ(a.ttl, b.ttl);
        EXPECT_EQ(a.address_count, b.address_count);
        EXPECT_EQ(a.port, b.port);
        EXPECT_EQ(a.formats, b.formats);
        EXPECT_EQ(a.desc, b.desc);
    }
    // The clock rates survive only if the writer emitted the a=rtpmap lines.
    EXPECT_EQ(back.session.media[0].clock_rate(96), 48000u);
    EXPECT_EQ(back.session.media[1].clock_rate(99), 90000u);
}

TEST(SdpWriter, WritesTheExpectedText) {
    SessionDescription s;
    s.name = "Demo";
    s.desc = "first\nsecond";
    s.session_id = "42";
    s.session_version = "7";
    MediaDescription m;
    m.media = "audio";
    m.group = "224.2.1.1";
    m.ttl = 15;
    m.port = 5004;
    m.protocol = "RTP/AVP";
    m.formats = {0, 97};
    m.rtpmap[97] = RtpMap{"L16", 8000, 1};
    s.media.push_back(m);
    EXPECT_EQ(SdpWriter::write(s),
              "v=0\r\no=- 42 7 IN IP4 127.0.0.1\r\ns=Demo\r\ni=first second\r\nt=0 0\r\n"
              "m=audio 5004 RTP/AVP 0 97\r\nc=IN IP4 224.2.1.1/15\r\n"
              "a=rtpmap:0 PCMU/8000\r\na=rtpmap:97 L16/8000\r\n");

    // A unicast address has no TTL.
    s.media[0].group = "127.0.0.1";
    const std::string text = SdpWriter::write(s);
    EXPECT_NE(text.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos) << text;
}

// ffmpeg receives a stream through a written SDP, which names a dynamic
// payload type that only the a=rtpmap line explains.
TEST(SdpReceive, FfmpegReceivesAStreamThroughTheWrittenDescription) {
    // Multicast is sent and joined inside a private network namespace, so no traffic leaves the
    // test.
    KIV_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(on_path("ffmpeg")) << "ffmpeg missing (tools/install-deps.sh installs it)";
    ASSERT_TRUE(on_path("gst-launch-1.0")) << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    SessionDescription s;
    s.name = "Receive me";
    MediaDescription m;
    m.media = "audio";
    m.group = "239.77.4.1";
    // A TTL of 0 keeps the group on this host; the sender below uses ttl-mc=0 to match.
    m.ttl = 0;
    m.port = 47120;
    m.protocol = "RTP/AVP";
    m.formats = {96};
    m.rtpmap[96] = RtpMap{"L16", 8000, 1};
    s.media.push_back(m);
    TempDir dir;
    spit(dir / "session.sdp", SdpWriter::write(s));

    // ffmpeg needs file, udp and rtp allowed to open an SDP file that points at an RTP stream. -t
    // 0.5 makes it stop after half a second, and its report goes to ffmpeg.err.
    pid_t ff = spawn({"ffmpeg", "-nostdin", "-hide_banner", "-protocol_whitelist", "file,udp,rtp", "-i",
                      dir / "session.sdp", "-t", "0.5", "-f", "null", "-"},
                     "/dev/null", dir / "ffmpeg.err");
    ASSERT_GT(ff, 0);
    // Thirty seconds of sound, live: ffmpeg joins within them, takes half a
    // second and ends; the sender is then stopped.
    pid_t gst = spawn({"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "num-buffers=1500",
                       "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1,format=S16BE", "!", "rtpL16pay",
                       "pt=96", "!", "udpsink", "host=239.77.4.1", "port=47120", "ttl-mc=0"});
    ASSERT_GT(gst, 0);
    // ffmpeg must exit 0 within the 30000 ms wait.
    EXPECT_EQ(wait_child(ff, 30000), 0);
    kill(gst, SIGTERM);
    wait_child(gst, 10000);
    const std::string err = slurp(dir / "ffmpeg.err");
    EXPECT_NE(err.find("title           : Receive me"), std::string::npos) << err;
    EXPECT_NE(err.find("Audio: pcm_s16be, 8000 Hz, mono"), std::string::npos) << err;
    // 0.5 s × 8000 samples/s × 2 bytes is 8000 bytes, which ffmpeg reports as 8kB.
    EXPECT_NE(err.find("audio:8kB"), std::string::npos) << err;  // half a second of 16-bit samples
}

}  // namespace
