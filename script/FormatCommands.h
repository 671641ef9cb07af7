#pragma once
// The window's commands for the format conversions and the SAP directory:
//
//   kiv_format import_sdp SDPFILE KIVFILE
//   kiv_format export_sdp KIVFILE SDPFILE
//   kiv_format export_pcap KIVFILE PCAPFILE ?MEDIUM?     (0 or none: all media)
//   kiv_format import_capture CAPTURE KIVFILE
//   kiv_format export_rtpdump KIVFILE MEDIUM RTPFILE
//   kiv_format import_rtpdump RTPFILE KIVFILE
//       each returns a dict: ok 0|1, message, warnings (a list), packets, media
//
//   kiv_sap start ?GROUP:PORT ...?   listen (the standard SAP groups by default)
//   kiv_sap stop | running | generation | list | problems | counts
//   kiv_sap sdp KEY                  the announced text of a listed session
//   kiv_sap import KEY KIVFILE       the listed session as a session file
//   kiv_sap announce KIVFILE ?GROUP:PORT?   announce a session (a replay), again
//                                    every 5 s, until `kiv_sap withdraw` sends
//                                    its deletion; `kiv_sap announcing` tells
//
// Arguments arrive as words and results leave as lists and dicts: nothing
// from a file or the network is ever evaluated.

#include <tcl.h>

// Creates the commands in `interp`; TCL_OK.
int register_format_commands(Tcl_Interp* interp);
