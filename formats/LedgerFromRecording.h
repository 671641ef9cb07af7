#pragma once
// The quality ledger of a recording that has no sidecar file (made before
// the recorder kept one, or whose sidecar was lost), computed from its
// .rec/.idx files alone: every stored record is fed to a QualityLedger as
// if it had just arrived at its record time.
//
// What the files can and cannot tell:
// - Sources: RTP version 2 records carry the SSRC the recorder gave the
//   source (one per sender address and original SSRC), version 1 records
//   their 16-bit source id option, vat records only their conference id
//   (the sender's address is not stored, so all vat senders of a medium
//   are one source). Addresses are unknown, so SSRC changes of a sender
//   cannot be seen (0), nor datagrams lost in the receive buffer (null).
// - Loss and order come from the stored sequence numbers. The recorder
//   stores a duplicate only once and writes packets in time-stamp order
//   through its reorder queue, so duplicates and reordering that the
//   network caused are mostly not in the files.
// - Jitter: the recorder derives the record time of a packet of an active
//   source from its RTP time stamp, so the files keep no arrival jitter;
//   what the ledger shows is rounding and the re-anchoring after pauses.
// - Records that are no datagram of this system (too short for their
//   header, RTP version 3, an unknown record kind) count as malformed.

#include <string>

#include "media/QualityLedger.h"
#include "storage/KivFile.h"

class LedgerFromRecording {
public:
    // Reads the whole recording `prefix` (.rec/.idx) and gives its ledger
    // (from_files set, buffer drops unknown). KIV_OK, or the code with
    // which KivFile could not open the files or a read failed.
    static int compute(const std::string& prefix, MediumFigures* out);

    // One stored record (header and payload) into a ledger.
    static void feed(QualityLedger* ledger, const Kiv_Hdr& header, const uint8_t* data, size_t length);

    // The ledger of a recording: its sidecar file when there is a readable
    // one, else computed from the files. *source says which ("sidecar" or
    // "files"), and *note why the sidecar was not used when it exists but
    // cannot be read (empty otherwise). KIV_OK or the code of compute().
    static int ledger_for(const std::string& prefix, MediumFigures* out, std::string* source, std::string* note);
};
