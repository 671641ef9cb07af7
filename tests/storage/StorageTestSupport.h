#pragma once
// Shared helpers of the recording file tests: a temporary directory removed
// at the end, whole-file reads and writes, packets with recognisable
// payloads, and a reader of the index file that does not use KivFile.

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/KivFile.h"
#include "tests/support/TempDir.h"

namespace storage_test {

using kiv_test::TempDir;

inline std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file by a new one (a new file rather than one truncated in
// place, which some file systems write back at once on close).
inline void spit(const std::string& file, const std::string& bytes) {
    ::unlink(file.c_str());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline Kiv_Hdr hdr(uint32_t ts, uint8_t channel = KIV_CH_DATA, uint8_t flags = 0, uint16_t len = 0,
                   uint16_t seq = 0) {
    Kiv_Hdr h;
    h.ts = ts;
    h.channel = channel;
    h.flags = flags;
    h.len = len;
    h.seq = seq;
    return h;
}

// A payload that names its packet: every byte derives from id and index.
inline std::string payload(uint32_t id, size_t len) {
    std::string p(len, '\0');
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<char>((id * 131u + i * 7u + (id >> 8)) & 0xff);
    return p;
}

// Writes a header with a payload of h.len bytes made by payload(id, len).
inline int put(KivFile& f, Kiv_Hdr h, uint32_t id) {
    std::string p = payload(id, h.len);
    return f.write(&h, h.len ? p.data() : nullptr);
}

// The index records of an index file, decoded by hand (whole records only).
inline std::vector<Kiv_Index> records_of(const std::string& idx_bytes) {
    std::vector<Kiv_Index> out;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(idx_bytes[i])); };
    for (size_t at = 20; at + 12 <= idx_bytes.size(); at += 12) {
        Kiv_Index r;
        r.ts = (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
        r.offset = (b(at + 4) << 24) | (b(at + 5) << 16) | (b(at + 6) << 8) | b(at + 7);
        r.len = static_cast<uint16_t>((b(at + 8) << 8) | b(at + 9));
        r.channel = static_cast<uint8_t>(b(at + 10));
        r.flags = static_cast<uint8_t>(b(at + 11));
        out.push_back(r);
    }
    return out;
}

inline std::string magic_head(const char* magic) { return std::string(magic) + '\x1b'; }

inline std::vector<uint32_t> stamps(const std::vector<Kiv_Index>& recs) {
    std::vector<uint32_t> t;
    for (const auto& r : recs) t.push_back(r.ts);
    return t;
}

// One record delivered by KivFile::read.
struct Delivered {
    Kiv_Hdr hdr;
    std::string data;
    int rc;
};

// Reads from the current record to the end (at most `limit` records).
inline std::vector<Delivered> read_all(KivFile& f, size_t limit = 1000000) {
    std::vector<Delivered> out;
    while (out.size() < limit) {
        Delivered d{};
        std::unique_ptr<char[]> buf;
        d.rc = f.read(&d.hdr, &buf);
        if (d.rc > KIV_OK && d.rc != KIV_END) break;
        if (d.hdr.channel == KIV_CH_NONE) break;  // the empty record of a file without records
        if (buf) d.data.assign(buf.get(), d.hdr.len);
        out.push_back(d);
        if (d.rc == KIV_END) break;
    }
    return out;
}

}  // namespace storage_test
