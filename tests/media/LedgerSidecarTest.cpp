// The quality ledger's sidecar file: the exact text of the format, round
// trips through the file, atomic replacement, and damaged files that are
// refused with a clear message.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/LedgerSidecar.h"
#include "media/QualityLedger.h"
#include "tests/support/TempDir.h"

namespace {

using kiv_test::TempDir;

// Exercises LedgerSidecar's to_text and from_text, which turn a MediumFigures ledger into a fixed
// JSON text and back. It also exercises write and read, which put that text in a file named after
// the recording and load it again. Tests compare the exact bytes of the format, round-trip sample
// and live ledgers, and check that a write goes through a temporary file renamed into place.
// Damaged texts run through a parameterised suite; each error must start with the function and
// path and contain a given phrase. slurp and spit handle whole files in binary, so the bytes
// compared are the bytes on disk.
std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A small ledger with one source of each kind.
MediumFigures sample() {
    MediumFigures m;
    m.datagrams = 1203;
    m.bytes = 204511;
    m.malformed = 2;
    m.buffer_drops = 5;
    m.ssrc_changes = 1;
    m.untracked = 7;
    m.first_ms = 40;
    m.last_ms = 600040;
    m.longest_silence_ms = 12500;
    m.longest_silence_start_ms = 300020;
    SourceFigures rtp;
    rtp.source = {LedgerProtocol::kRtp, 0xdeadbeef, 0x0a000001, 0};
    rtp.packets = 1000;
    rtp.bytes = 172000;
    rtp.expected = 1010;
    rtp.lost = 12;
    rtp.duplicates = 2;
    rtp.out_of_order = 3;
    rtp.sequence_restarts = 0;
    rtp.jitter_ts = 4.5410;
    rtp.jitter_ms = 0.5676;
    rtp.clock_rate = 8000;
    rtp.first_ms = 40;
    rtp.last_ms = 600000;
    rtp.longest_silence_ms = 12500;
    rtp.longest_silence_start_ms = 300020;
    SourceFigures vat;
    // A vat source has no SSRC or address, so the text shows ssrc 0 and an empty addr, its confid
    // 0x4242 as 16962, and every field it leaves unset as 0.
    vat.source = {LedgerProtocol::kVat, 0, 0, 0x4242};
    vat.packets = 3;
    vat.bytes = 504;
    vat.first_ms = 1000;
    vat.last_ms = 1040;
    vat.longest_silence_ms = 20;
    vat.longest_silence_start_ms = 1000;
    // The vat source is listed first and stays first in the text, so "source 1" in the errors
    // below is the RTP source.
    m.sources = {vat, rtp};
    return m;
}

// The format, byte for byte: what the README documents.
TEST(LedgerSidecar, WritesTheDocumentedText) {
    // Jitter values are written with four decimals, so 4.5410 keeps its trailing zero. Fields come
    // in a fixed order, with one source per line.
    const std::string expected =
        "{\n"
        "  \"format\": 1,\n"
        "  \"kind\": \"kiv-quality-ledger\",\n"
        "  \"computed_from\": \"recording\",\n"
        "  \"medium\": {\n"
        "    \"datagrams\": 1203,\n"
        "    \"bytes\": 204511,\n"
        "    \"malformed\": 2,\n"
        "    \"buffer_drops\": 5,\n"
        "    \"ssrc_changes\": 1,\n"
        "    \"untracked\": 7,\n"
        "    \"first_ms\": 40,\n"
        "    \"last_ms\": 600040,\n"
        "    \"longest_silence_ms\": 12500,\n"
        "    \"longest_silence_start_ms\": 300020\n"
        "  },\n"
        "  \"sources\": [\n"
        "    {\"protocol\": \"vat\", \"ssrc\": 0, \"addr\": \"\", \"confid\": 16962, \"packets\": 3, \"bytes\": 504, "
        "\"expected\": 0, \"lost\": 0, \"duplicates\": 0, \"out_of_order\": 0, \"sequence_restarts\": 0, "
        "\"jitter_ts\": 0.0000, \"jitter_ms\": 0.0000, \"clock_rate\": 0, \"first_ms\": 1000, \"last_ms\": 1040, "
        "\"longest_silence_ms\": 20, \"longest_silence_start_ms\": 1000},\n"
        "    {\"protocol\": \"rtp\", \"ssrc\": 3735928559, \"addr\": \"10.0.0.1\", \"confid\": 0, \"packets\": 1000, "
        "\"bytes\": 172000, \"expected\": 1010, \"lost\": 12, \"duplicates\": 2, \"out_of_order\": 3, "
        "\"sequence_restarts\": 0, \"jitter_ts\": 4.5410, \"jitter_ms\": 0.5676, \"clock_rate\": 8000, "
        "\"first_ms\": 40, \"last_ms\": 600000, \"longest_silence_ms\": 12500, \"longest_silence_start_ms\": 300020}\n"
        "  ]\n"
        "}\n";
    EXPECT_EQ(LedgerSidecar::to_text(sample()), expected);
    // name_for appends .quality.json to the recording prefix.
    EXPECT_EQ(LedgerSidecar::name_for("/rec/talk-audio"), "/rec/talk-audio.quality.json");
}

TEST(LedgerSidecar, RoundTripsThroughTheFile) {
    TempDir dir;
    const std::string file = dir / "talk.quality.json";
    std::string error;
    MediumFigures original = sample();
    ASSERT_TRUE(LedgerSidecar::write(file, original, &error)) << error;
    MediumFigures back;
    ASSERT_TRUE(LedgerSidecar::read(file, &back, &error)) << error;
    EXPECT_EQ(back, original);

    // From the files: unknown buffer drops are null, and no sources.
    MediumFigures files;
    // from_files turns computed_from into "files", and a buffer_drops of -1 is written as null and
    // read back as -1.
    files.from_files = true;
    files.buffer_drops = -1;
    ASSERT_TRUE(LedgerSidecar::write(file, files, &error)) << error;
    EXPECT_NE(slurp(file).find("\"computed_from\": \"files\""), std::string::npos);
    EXPECT_NE(slurp(file).find("\"buffer_drops\": null"), std::string::npos);
    ASSERT_TRUE(LedgerSidecar::read(file, &back, &error)) << error;
    EXPECT_EQ(back, files);
    // Only the sidecar is left: the temporary file was renamed.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"talk.quality.json"});
}

TEST(LedgerSidecar, KeepsCountersUpToTheirLargestValue) {
    MediumFigures m = sample();
    // These are the largest values of each type, which a double could not hold exactly, so
    // equality after the round trip needs the full integers in the text.
    m.bytes = UINT64_MAX;
    m.buffer_drops = INT64_MAX;
    m.sources[1].source.ssrc = UINT32_MAX;
    m.sources[1].bytes = UINT64_MAX;
    MediumFigures back;
    std::string error;
    ASSERT_TRUE(LedgerSidecar::from_text(LedgerSidecar::to_text(m), &back, &error)) << error;
    EXPECT_EQ(back, m);
}

TEST(LedgerSidecar, RoundTripsALiveLedgerToTheSameText) {
    QualityLedger ledger;
    const uint64_t arrivals_ms[] = {0, 20, 45, 60, 80};
    for (uint16_t i = 0; i < 5; ++i) {
        LedgerPacket p;
        p.source = {LedgerProtocol::kRtp, 99, 0x7f000001, 0};
        p.seq = static_cast<uint16_t>(i * 2);  // every second packet lost
        p.arrival_us = arrivals_ms[i] * 1000;
        // Timestamps advance 320 ticks, 40 ms at 8000 Hz, while arrivals advance by 15 to 25 ms,
        // so the transit time varies and jitter is not zero.
        p.rtp_ts = 320u * i;
        p.clock_rate = 8000;
        p.bytes = 100;
        ledger.add_data(p);
    }
    const std::string text = LedgerSidecar::to_text(ledger.figures());
    MediumFigures back;
    std::string error;
    ASSERT_TRUE(LedgerSidecar::from_text(text, &back, &error)) << error;
    // Writing the parsed ledger again gives the same text, so the four-decimal jitter read back
    // rounds to itself.
    EXPECT_EQ(LedgerSidecar::to_text(back), text);
    // Sequence numbers 0 to 8 in steps of 2 expect nine packets and five arrive, hence 4 lost.
    EXPECT_EQ(back.sources.at(0).lost, 4u);
    // The stored jitter is rounded to four decimals, so it may differ from the live value by at
    // most half of 0.0001.
    EXPECT_NEAR(back.sources.at(0).jitter_ts, ledger.figures().sources.at(0).jitter_ts, 0.00005);
}

TEST(LedgerSidecar, ReplacesAnOlderFileAndLeavesItWhenWritingFails) {
    TempDir dir;
    const std::string file = dir / "a.quality.json";
    std::string error;
    spit(file, "old");
    ASSERT_TRUE(LedgerSidecar::write(file, sample(), &error)) << error;
    // The earlier contents "old" are replaced entirely, not appended to.
    EXPECT_EQ(slurp(file), LedgerSidecar::to_text(sample()));

    // The directory does not exist, so the write fails; the error begins with the function name
    // and path, followed by the system's reason.
    EXPECT_FALSE(LedgerSidecar::write(dir / "missing/a.quality.json", sample(), &error));
    EXPECT_EQ(error.rfind("LedgerSidecar::write(): " + (dir / "missing/a.quality.json") + ": ", 0), 0u) << error;
    // The failed write leaves no temporary file behind in the directory.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.quality.json"});
}

TEST(LedgerSidecar, EveryCutOfAValidFileIsRefusedWithoutACrash) {
    const std::string text = LedgerSidecar::to_text(sample());
    // n = 0 tries the empty text; the longest prefix tried still lacks the closing brace.
    for (size_t n = 0; n + 1 < text.size(); ++n) {  // all but the last line feed make it incomplete
        MediumFigures out;
        std::string error;
        EXPECT_FALSE(LedgerSidecar::from_text(text.substr(0, n), &out, &error)) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
}

// One damaged input for the parameterised suite: a test name, the text written to the file and a
// phrase the error must contain.
struct Damage {
    const char* name;
    std::string text;
    const char* message;  // part of the error text
};

// Lets gtest print a case by its name instead of its text, which can be very long.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class LedgerSidecarDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(LedgerSidecarDamage, IsRefusedWithAClearMessage) {
    TempDir dir;
    const std::string file = dir / "bad.quality.json";
    spit(file, GetParam().text);
    MediumFigures out;
    std::string error;
    EXPECT_FALSE(LedgerSidecar::read(file, &out, &error));
    // read must prefix every refusal with its name and the file path, whatever the fault.
    EXPECT_EQ(error.rfind("LedgerSidecar::read(): " + file + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Replaces the first occurrence of from in the sample text. If it does not occur, the result is
// empty; that error would not carry the case's phrase, so a mistyped case fails instead of passing
// quietly.
std::string with(const std::string& from, const std::string& to) {
    std::string text = LedgerSidecar::to_text(sample());
    const size_t at = text.find(from);
    return at == std::string::npos ? "" : text.replace(at, from.size(), to);
}

// An array of n zeros: n + 1 values.
std::string many_zeros(size_t n) {
    // The array itself counts as a value, so kMaxValues zeros make one value too many.
    std::string text = "[0";
    for (size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
}

// A 23-digit count overflows 64 bits, 4294967296 is one past the largest 32-bit SSRC, and 300 is
// not a valid IPv4 octet. The 200 nested brackets exceed the depth, and kMaxFileSize + 1 spaces
// are refused on their size.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerSidecarDamage,
    ::testing::Values(
        Damage{"empty", "", "unexpected end of text at byte 0"},
        Damage{"not_json", "MBONE", "unexpected character at byte 0"},
        Damage{"an_array", "[1, 2]", "not a JSON object"},
        Damage{"trailing_text", LedgerSidecar::to_text(sample()) + "x", "text after the end"},
        Damage{"newer_format", with("\"format\": 1", "\"format\": 2"), "format 2 is not known"},
        Damage{"other_kind", with("kiv-quality-ledger", "something"), "not a quality ledger"},
        Damage{"missing_field", with("\"lost\": 12, ", ""), "source 1: missing field \"lost\""},
        Damage{"negative_count", with("\"datagrams\": 1203", "\"datagrams\": -3"), "\"datagrams\" is not a whole"},
        Damage{"huge_number", with("\"bytes\": 204511", "\"bytes\": 99999999999999999999999"), "number too large"},
        Damage{"ssrc_out_of_range", with("3735928559", "4294967296"), "\"ssrc\" is not a whole number in range"},
        Damage{"bad_address", with("10.0.0.1", "10.0.0.300"), "not an IPv4 address"},
        Damage{"bad_protocol", with("\"vat\"", "\"nv\""), "not rtp, rtpv1 or vat"},
        Damage{"bad_escape", with("\"10.0.0.1\"", "\"\\q\""), "bad escape"},
        Damage{"control_character", with("\"10.0.0.1\"", std::string("\"\x01\"")), "control character"},
        Damage{"exponent", with("0.5676", "5.6e-1"), "exponents are not used"},
        Damage{"nested_too_deep", std::string(200, '[') + std::string(200, ']'), "nested too deep"},
        Damage{"too_many_values", many_zeros(LedgerSidecar::kMaxValues), "too many values"},
        Damage{"too_large", std::string(LedgerSidecar::kMaxFileSize + 1, ' '), "too large for a quality ledger"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(LedgerSidecar, AMissingFileSaysSo) {
    TempDir dir;
    MediumFigures out;
    std::string error;
    EXPECT_FALSE(LedgerSidecar::read(dir / "none.quality.json", &out, &error));
    // The error ends with the system's text for a missing file.
    EXPECT_EQ(error, "LedgerSidecar::read(): " + (dir / "none.quality.json") + ": No such file or directory");
}

TEST(LedgerSidecar, IgnoresFieldsItDoesNotKnow) {
    // An unknown field holding an array, an object and a word is inserted before "kind" and must
    // be skipped whole.
    const std::string text = with("\"kind\"", "\"added_later\": [1, {\"x\": null}, true], \"kind\"");
    MediumFigures out;
    std::string error;
    ASSERT_TRUE(LedgerSidecar::from_text(text, &out, &error)) << error;
    EXPECT_EQ(out, sample());
}

}  // namespace
