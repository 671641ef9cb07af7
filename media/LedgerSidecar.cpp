/*
 * Writes a medium's figures as indented JSON text and reads them back, checking every field.
 * to_text() builds the text from small append helpers, and write() stores it through a temporary
 * file that is synced, renamed over the target and followed by a sync of its folder. read() loads
 * a regular file of at most kMaxFileSize bytes. from_text() parses it with JsonReader under
 * kMaxValues and kMaxDepth, and read_ledger() and read_source() check format, kind and each
 * field's type and range before filling MediumFigures. Each failure leaves a message in *error and
 * returns false.
 */
#include "media/LedgerSidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "media/JsonReader.h"

namespace {

constexpr const char* kKind = "kiv-quality-ledger";

// ---- writing ----

void put_uint(std::string* out, uint64_t v) {
    // Twenty-four bytes hold the 20 digits of UINT64_MAX and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
    out->append(buf);
}

// A non-negative number with 4 digits after the point, built from integers
// so that no locale can turn the point into a comma.
void put_fixed4(std::string* out, double v) {
    // NaN and negative values fail v >= 0.0 and are written as 0. So is anything above 1e14, which
    // keeps v * 10000 within unsigned long long.
    if (!(v >= 0.0) || v > 1e14) v = 0.0;
    // Example: 1.23456 scales to 12345.6, rounds to 12346 and prints as "1.2346".
    const unsigned long long scaled = static_cast<unsigned long long>(std::llround(v * 10000.0));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%04llu", scaled / 10000, scaled % 10000);
    out->append(buf);
}

// Every field after the first is preceded by a comma and a newline, so the caller passes first
// only for the opening field of each object.
void put_field(std::string* out, const char* indent, const char* name, bool first) {
    if (!first) out->append(",\n");
    out->append(indent);
    out->push_back('"');
    out->append(name);
    out->append("\": ");
}

const char* protocol_word(LedgerProtocol p) {
    switch (p) {
    case LedgerProtocol::kRtp:
        return "rtp";
    case LedgerProtocol::kRtpV1:
        return "rtpv1";
    case LedgerProtocol::kVat:
        return "vat";
    }
    // Reached only for a value outside the three enumerators.
    return "rtp";
}

std::string addr_text(uint32_t addr) {
    // Address 0 is written as an empty string, which get_addr() reads back as 0.
    if (addr == 0) return "";
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
    return buf;
}

void put_source(std::string* out, const SourceFigures& s) {
    out->append("    {\"protocol\": \"");
    out->append(protocol_word(s.source.protocol));
    out->append("\", \"ssrc\": ");
    put_uint(out, s.source.ssrc);
    out->append(", \"addr\": \"");
    out->append(addr_text(s.source.addr));
    out->append("\", \"confid\": ");
    put_uint(out, s.source.confid);
    // These names must match those read_source() looks up; a name missing on reading fails the
    // whole ledger.
    const std::pair<const char*, uint64_t> counts[] = {
        {"packets", s.packets},
        {"bytes", s.bytes},
        {"expected", s.expected},
        {"lost", s.lost},
        {"duplicates", s.duplicates},
        {"out_of_order", s.out_of_order},
        {"sequence_restarts", s.sequence_restarts},
    };
    for (const auto& [name, value] : counts) {
        out->append(", \"").append(name).append("\": ");
        put_uint(out, value);
    }
    out->append(", \"jitter_ts\": ");
    put_fixed4(out, s.jitter_ts);
    out->append(", \"jitter_ms\": ");
    put_fixed4(out, s.jitter_ms);
    // clock_rate is written among the times, but on reading it is checked against UINT32_MAX
    // rather than 64 bits.
    const std::pair<const char*, uint64_t> times[] = {
        {"clock_rate", s.clock_rate},
        {"first_ms", s.first_ms},
        {"last_ms", s.last_ms},
        {"longest_silence_ms", s.longest_silence_ms},
        {"longest_silence_start_ms", s.longest_silence_start_ms},
    };
    for (const auto& [name, value] : times) {
        out->append(", \"").append(name).append("\": ");
        put_uint(out, value);
    }
    out->push_back('}');
}

// ---- reading ----

// Field readers: false with a message naming the field.
bool get_uint(const JsonValue& obj, const char* name, uint64_t max, uint64_t* out, std::string* error) {
    // A field that is missing, fractional, negative, not a number or above max is refused. The
    // caller's max keeps its later narrowing cast exact.
    const JsonValue* v = obj.field(name);
    if (v == nullptr) {
        *error = std::string("missing field \"") + name + "\"";
        return false;
    }
    if (v->type != JsonValue::kNumber || v->negative || v->frac_digits != 0 || v->int_part > max) {
        *error = std::string("field \"") + name + "\" is not a whole number in range";
        return false;
    }
    *out = v->int_part;
    return true;
}

bool get_fixed(const JsonValue& obj, const char* name, double* out, std::string* error) {
    const JsonValue* v = obj.field(name);
    // A fraction is accepted and converted by JsonValue::number(); only missing, non-numeric or
    // negative values are refused.
    if (v == nullptr || v->type != JsonValue::kNumber || v->negative) {
        *error = std::string("field \"") + name + "\" is missing or not a number";
        return false;
    }
    *out = v->number();
    return true;
}

bool get_addr(const JsonValue& obj, uint32_t* out, std::string* error) {
    const JsonValue* v = obj.field("addr");
    if (v == nullptr || v->type != JsonValue::kString) {
        *error = "field \"addr\" is missing or not a string";
        return false;
    }
    *out = 0;
    // An empty string is the written form of address 0.
    if (v->text.empty()) return true;
    unsigned a[4];
    char tail;
    // The trailing %c matches only when text follows the fourth number, which makes the count 5
    // and refuses it. Each part is then held to 255.
    if (std::sscanf(v->text.c_str(), "%3u.%3u.%3u.%3u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4 || a[0] > 255 ||
        a[1] > 255 || a[2] > 255 || a[3] > 255) {
        *error = "field \"addr\" is not an IPv4 address";
        return false;
    }
    *out = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
    return true;
}

bool read_source(const JsonValue& j, SourceFigures* s, std::string* error) {
    if (j.type != JsonValue::kObject) {
        *error = "a source is not an object";
        return false;
    }
    const JsonValue* proto = j.field("protocol");
    if (proto == nullptr || proto->type != JsonValue::kString) {
        *error = "field \"protocol\" is missing or not a string";
        return false;
    }
    if (proto->text == "rtp") {
        s->source.protocol = LedgerProtocol::kRtp;
    } else if (proto->text == "rtpv1") {
        s->source.protocol = LedgerProtocol::kRtpV1;
    } else if (proto->text == "vat") {
        s->source.protocol = LedgerProtocol::kVat;
    } else {
        *error = "field \"protocol\" is not rtp, rtpv1 or vat";
        return false;
    }
    uint64_t v = 0;
    // The 64-bit v is narrowed only after get_uint() has held it to the field's width.
    if (!get_uint(j, "ssrc", UINT32_MAX, &v, error)) return false;
    s->source.ssrc = static_cast<uint32_t>(v);
    if (!get_addr(j, &s->source.addr, error)) return false;
    if (!get_uint(j, "confid", UINT16_MAX, &v, error)) return false;
    s->source.confid = static_cast<uint16_t>(v);
    const std::pair<const char*, uint64_t*> counts[] = {
        {"packets", &s->packets},
        {"bytes", &s->bytes},
        {"expected", &s->expected},
        {"lost", &s->lost},
        {"duplicates", &s->duplicates},
        {"out_of_order", &s->out_of_order},
        {"sequence_restarts", &s->sequence_restarts},
        {"first_ms", &s->first_ms},
        {"last_ms", &s->last_ms},
        {"longest_silence_ms", &s->longest_silence_ms},
        {"longest_silence_start_ms", &s->longest_silence_start_ms},
    };
    // Each of these fields may use the full 64 bits; the first missing or bad one names itself in
    // *error.
    for (const auto& [name, field] : counts)
        if (!get_uint(j, name, UINT64_MAX, field, error)) return false;
    if (!get_uint(j, "clock_rate", UINT32_MAX, &v, error)) return false;
    s->clock_rate = static_cast<uint32_t>(v);
    return get_fixed(j, "jitter_ts", &s->jitter_ts, error) && get_fixed(j, "jitter_ms", &s->jitter_ms, error);
}

bool read_ledger(const JsonValue& root, MediumFigures* m, std::string* error) {
    if (root.type != JsonValue::kObject) {
        *error = "not a JSON object";
        return false;
    }
    uint64_t format = 0;
    if (!get_uint(root, "format", UINT32_MAX, &format, error)) return false;
    // A ledger with any other format number is refused before any of its fields are read.
    if (format != LedgerSidecar::kFormat) {
        *error = "format " + std::to_string(format) + " is not known (this program reads format 1)";
        return false;
    }
    const JsonValue* kind = root.field("kind");
    if (kind == nullptr || kind->type != JsonValue::kString || kind->text != kKind) {
        *error = "not a quality ledger (field \"kind\")";
        return false;
    }
    // computed_from has exactly two accepted spellings, and "files" sets from_files.
    const JsonValue* from = root.field("computed_from");
    if (from == nullptr || from->type != JsonValue::kString || (from->text != "recording" && from->text != "files")) {
        *error = "field \"computed_from\" is not \"recording\" or \"files\"";
        return false;
    }
    m->from_files = from->text == "files";
    const JsonValue* medium = root.field("medium");
    if (medium == nullptr || medium->type != JsonValue::kObject) {
        *error = "field \"medium\" is missing or not an object";
        return false;
    }
    const std::pair<const char*, uint64_t*> counts[] = {
        {"datagrams", &m->datagrams},
        {"bytes", &m->bytes},
        {"malformed", &m->malformed},
        {"ssrc_changes", &m->ssrc_changes},
        {"untracked", &m->untracked},
        {"first_ms", &m->first_ms},
        {"last_ms", &m->last_ms},
        {"longest_silence_ms", &m->longest_silence_ms},
        {"longest_silence_start_ms", &m->longest_silence_start_ms},
    };
    for (const auto& [name, field] : counts)
        if (!get_uint(*medium, name, UINT64_MAX, field, error)) return false;
    // buffer_drops may be null for unknown, which is stored as -1. An absent field is refused by
    // get_uint(), and a number is limited to INT64_MAX so that the signed cast keeps its value.
    const JsonValue* drops = medium->field("buffer_drops");
    if (drops != nullptr && drops->type == JsonValue::kNull) {
        m->buffer_drops = -1;
    } else {
        uint64_t v = 0;
        if (!get_uint(*medium, "buffer_drops", INT64_MAX, &v, error)) return false;
        m->buffer_drops = static_cast<int64_t>(v);
    }
    const JsonValue* sources = root.field("sources");
    if (sources == nullptr || sources->type != JsonValue::kArray) {
        *error = "field \"sources\" is missing or not an array";
        return false;
    }
    // The sources read replace whatever *m held before.
    m->sources.clear();
    for (size_t i = 0; i < sources->items.size(); ++i) {
        SourceFigures s;
        if (!read_source(sources->items[i], &s, error)) {
            *error = "source " + std::to_string(i) + ": " + *error;
            return false;
        }
        m->sources.push_back(s);
    }
    return true;
}

// Closes a non-negative descriptor when the scope ends; setting fd to -1 takes that close over for
// the caller.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string LedgerSidecar::name_for(const std::string& prefix) {
    return prefix + ".quality.json";
}

std::string LedgerSidecar::to_text(const MediumFigures& m) {
    std::string out = "{\n";
    put_field(&out, "  ", "format", true);
    put_uint(&out, kFormat);
    put_field(&out, "  ", "kind", false);
    out.append("\"").append(kKind).append("\"");
    put_field(&out, "  ", "computed_from", false);
    out.append(m.from_files ? "\"files\"" : "\"recording\"");
    put_field(&out, "  ", "medium", false);
    out.append("{\n");
    put_field(&out, "    ", "datagrams", true);
    put_uint(&out, m.datagrams);
    put_field(&out, "    ", "bytes", false);
    put_uint(&out, m.bytes);
    put_field(&out, "    ", "malformed", false);
    put_uint(&out, m.malformed);
    put_field(&out, "    ", "buffer_drops", false);
    if (m.buffer_drops < 0)
        out.append("null");
    else
        put_uint(&out, static_cast<uint64_t>(m.buffer_drops));
    put_field(&out, "    ", "ssrc_changes", false);
    put_uint(&out, m.ssrc_changes);
    put_field(&out, "    ", "untracked", false);
    put_uint(&out, m.untracked);
    put_field(&out, "    ", "first_ms", false);
    put_uint(&out, m.first_ms);
    put_field(&out, "    ", "last_ms", false);
    put_uint(&out, m.last_ms);
    put_field(&out, "    ", "longest_silence_ms", false);
    put_uint(&out, m.longest_silence_ms);
    put_field(&out, "    ", "longest_silence_start_ms", false);
    put_uint(&out, m.longest_silence_start_ms);
    out.append("\n  }");
    put_field(&out, "  ", "sources", false);
    out.append("[");
    for (size_t i = 0; i < m.sources.size(); ++i) {
        out.append(i == 0 ? "\n" : ",\n");
        put_source(&out, m.sources[i]);
    }
    // An empty list closes on the same line as its opening bracket.
    out.append(m.sources.empty() ? "]\n}\n" : "\n  ]\n}\n");
    return out;
}

bool LedgerSidecar::from_text(const std::string& text, MediumFigures* out, std::string* error) {
    JsonValue root;
    // The limits on values and depth bound the work and the recursion for any text.
    JsonReader reader(text, kMaxValues, kMaxDepth);
    if (!reader.parse(&root, error)) return false;
    return read_ledger(root, out, error);
}

bool LedgerSidecar::write(const std::string& file, const MediumFigures& figures, std::string* error) {
    const std::string text = to_text(figures);
    // The process id in the temporary name keeps two processes writing the same ledger from
    // sharing one temporary file.
    const std::string temp = file + ".tmp" + std::to_string(::getpid());
    // Builds the message from errno as it stands at the failure and removes the temporary file, so
    // no partial file is left beside the ledger.
    auto failed = [&](const char* what) {
        *error = "LedgerSidecar::write(): " + file + ": " + what + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    };
    {
        FdCloser f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (f.fd < 0) return failed("cannot create the temporary file");
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
            // An interrupted write is retried, and a short write resumes from done.
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure, so the loop cannot spin.
            if (n <= 0) return failed("cannot write");
            done += static_cast<size_t>(n);
        }
        // The data reach the disk before the rename makes them visible under the final name.
        if (::fsync(f.fd) != 0) return failed("cannot flush to disk");
        const int fd = f.fd;
        // The descriptor is taken from FdCloser before closing, so a close error is reported and
        // the descriptor is not closed twice.
        f.fd = -1;
        if (::close(fd) != 0) return failed("cannot close");
    }
    // rename() replaces any old ledger in one step, so a reader sees either the old text or the
    // new one.
    if (::rename(temp.c_str(), file.c_str()) != 0) return failed("cannot rename the temporary file");
    // The new name lasts through a power cut only once the folder is on
    // disk too; a folder that cannot be synced leaves the file as written.
    const size_t slash = file.rfind('/');
    // A name without a slash lies in the current folder, and "/name" lies in the root.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    FdCloser d{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A failed folder sync is ignored, and the result is still true.
    if (d.fd >= 0) ::fsync(d.fd);
    return true;
}

bool LedgerSidecar::read(const std::string& file, MediumFigures* out, std::string* error) {
    const std::string where = "LedgerSidecar::read(): " + file + ": ";
    FdCloser f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        *error = where + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Only a regular file is read, so a device or FIFO is refused before any read.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = where + "not a regular file";
        return false;
    }
    // The size is checked before reading and again while reading, since the file may grow in
    // between.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        *error = where + "too large for a quality ledger";
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = where + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxFileSize) {
            *error = where + "too large for a quality ledger";
            return false;
        }
    }
    // Parse errors get the same function and file prefix as the errors of opening and reading.
    std::string why;
    if (!from_text(text, out, &why)) {
        *error = where + why;
        return false;
    }
    return true;
}
