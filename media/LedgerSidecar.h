#pragma once
// The quality ledger of one medium kept next to its recording, as a small
// JSON text file: <prefix>.quality.json beside <prefix>.rec and
// <prefix>.idx. Written whole when the recording closes (and again when
// more is appended); replaced atomically (a temporary file in the same
// folder, flushed to disk, then renamed over the old one), so a reader
// sees the old ledger or the new one, never half of one.
//
// Format 1, field by field. One object; numbers are decimal integers
// unless said otherwise; times are ms from the start of the recording.
//
//   "format"        1; a reader refuses other values. Fields may be added
//                   within format 1; readers ignore fields they do not know.
//   "kind"          "kiv-quality-ledger"
//   "computed_from" "recording" (heard live by the recorder) or "files"
//                   (computed afterwards from the .rec/.idx files)
//   "medium"        object, the whole medium:
//     "datagrams"        data and control datagrams that reached the ledger
//     "bytes"            their bytes
//     "malformed"        datagrams dropped as malformed
//     "buffer_drops"     datagrams lost in the socket's receive buffer;
//                        null when not known (computed from the files)
//     "ssrc_changes"     senders (by address) that went on with a new SSRC
//     "untracked"        data datagrams of sources beyond the ledger's
//                        limit of sources, counted for the medium only
//     "first_ms", "last_ms"                first and last datagram (or end)
//     "longest_silence_ms"                 longest time without a datagram
//     "longest_silence_start_ms"           where that silence began
//   "sources"       array of objects, one per source, in key order:
//     "protocol"         "rtp", "rtpv1" or "vat"
//     "ssrc"             SSRC (RTP version 1: the 16-bit source id; vat: 0).
//                        From the files: the id the recorder gave the source
//     "addr"             sender's IPv4 address as "a.b.c.d"; "" when unknown
//     "confid"           vat conference id (0 for RTP)
//     "packets", "bytes" data datagrams (duplicates included) and bytes
//     "expected"         packets expected from the sequence numbers
//     "lost"             expected - received (never below 0)
//     "duplicates"       packets received again
//     "out_of_order"     packets that arrived after a higher number
//     "sequence_restarts" times the sender restarted its numbering
//     "jitter_ts"        interarrival jitter (RTP), time-stamp units; a
//                        decimal number with 4 digits after the point
//     "jitter_ms"        the same in ms, 4 digits after the point
//     "clock_rate"       payload clock in Hz (0 when unknown)
//     "first_ms", "last_ms"                first and last packet
//     "longest_silence_ms", "longest_silence_start_ms"
//
// The writer always puts the fields in this order, two-space indented, one
// field per line (sources one per line), ending with a line feed, and
// writes no text in a locale's way: the same ledger gives the same bytes.
// The reader takes any JSON of this shape within kMaxFileSize, kMaxValues
// and kMaxDepth, and says what is wrong and where when it is not.

#include <string>

#include "media/QualityLedger.h"

class LedgerSidecar {
public:
    static constexpr int kFormat = 1;
    // A ledger holds at most QualityLedger::kMaxSources sources of about
    // 450 bytes each: anything much larger is not a sidecar. The value
    // budget bounds the memory of the parsed text the same way.
    static constexpr size_t kMaxFileSize = 4u << 20;
    static constexpr size_t kMaxValues = 200000;
    static constexpr int kMaxDepth = 16;

    // <prefix>.quality.json
    static std::string name_for(const std::string& prefix);

    // The text of a ledger, and a ledger from a text (false and a message
    // in *error, *out unspecified, when the text is not a format 1 ledger).
    static std::string to_text(const MediumFigures& figures);
    static bool from_text(const std::string& text, MediumFigures* out, std::string* error);

    // Replaces `file` atomically. False and a message in *error on failure,
    // which leaves an older file as it was and no temporary file behind.
    static bool write(const std::string& file, const MediumFigures& figures, std::string* error);
    // False and a message ("LedgerSidecar::read(): <file>: ...") when the
    // file is missing, unreadable, too large or not a format 1 ledger.
    static bool read(const std::string& file, MediumFigures* out, std::string* error);
};
