#pragma once
// The kiv_quality command: what the Sources and Timeline windows ask of
// the recordings, in Tcl terms only (no toolkit).
//
//   kiv_quality ledger <medium> <prefix>
//       The quality ledger of medium <medium> (1..n) whose recording is
//       <prefix>: live from the engine while it records, else its sidecar
//       file, else computed from the files (kept until the files change).
//       A dict: from (live, sidecar, files or none), note, medium (a dict
//       of the medium's figures) and sources (a list of dicts, one per
//       source), with the sidecar file's field names.
//   kiv_quality length <prefix> ...
//       The latest end (ms) of the recordings.
//   kiv_quality bins <prefix> <start_ms> <end_ms> <bins> <gap_ms>
//       A dict: packets, bytes, marks (per bin), gaps ({start end} pairs).
//   kiv_quality picture ?options? <prefix> ...
//       The timeline of the recordings as PPM (P6) bytes, for a photo image.
//   kiv_quality png <file> ?options? <prefix> ...
//       The same picture written as a PNG file.
//       Options: -width px -start ms -end ms (0: the recordings' end)
//       -gap ms -bytes 0|1 -position ms -played_from ms -played_to ms
//       (below 0: none).
//   kiv_quality time_at <width> <start_ms> <end_ms> <x>
//   kiv_quality x_of <width> <start_ms> <end_ms> <ms>
//       Between picture columns and times.
//   kiv_quality geometry
//       A dict of the picture's layout: margin, strip_height, strip_gap.
//
// Bad words give a Tcl error naming what is wrong; nothing is evaluated.

#include <tcl.h>

#include <functional>

#include "media/QualityLedger.h"

// Fills *out with the live ledger of medium n (1..n) and says true while
// that medium is recording; false otherwise.
using LiveLedgerSource = std::function<bool(int medium, MediumFigures* out)>;

void register_quality_commands(Tcl_Interp* interp, LiveLedgerSource live);
