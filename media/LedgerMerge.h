#pragma once
// Two ledgers of one medium made one after the other (a recording and what
// was appended to it later) added up into the ledger of the whole, as the
// recorder keeps it in the sidecar file when it appends.
//
// Counts add up; first times are the earlier, last times the later; the
// longest silences are the longer of the two (with where it began); jitter
// and clock rate are those of the later part, being the receiver's latest
// estimate. The time between the two parts, when nothing was recorded, is
// no silence of the recording. A source of both parts (same key) is one
// source; sources stay in key order. Datagrams lost in the receive buffer
// stay unknown (-1) when either part does not know them, and the whole
// counts as computed from the files when either part was.

#include "media/QualityLedger.h"

namespace ledger_merge {

MediumFigures merged(const MediumFigures& earlier, const MediumFigures& later);

}  // namespace ledger_merge
