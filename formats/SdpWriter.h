#pragma once
// Writes a SessionDescription as SDP text that common receivers (ffmpeg,
// GStreamer, VLC) accept: one m= line per medium with its own c= line
// (group/TTL), and an a=rtpmap for every payload type whose mapping is
// known. Values are written on one line each (line ends become blanks).

#include <string>

#include "formats/SessionDescription.h"

class SdpWriter {
public:
    static std::string write(const SessionDescription& session);
};
