#pragma once
// The states of a medium and the result codes of its operations and events.

// States of a medium (and of the session); the values are fixed.
enum media_states {
    MEDIA_INVALID = 0,  // construction failed; the medium is unusable
    MEDIA_STOPPED = 1,
    MEDIA_PLAYING = 2,
    MEDIA_RECORDING = 3,
    MEDIA_FORWARDING = 4,
    MEDIA_REWINDING = 5,
};

// Results of medium operations and the codes passed to the event callback.
enum media_rcs {
    MRC_OK_LAST = 1,           // success; the record read was the last of the data file
    MRC_OK = 2,                // success
    MRC_START_OF_FILE = 11,    // the start of the recording was reached
    MRC_END_OF_FILE = 12,      // the end of the recording was reached
    MRC_BAD_STATE = 22,        // the requested state is not one of 1..5
    MRC_FAILED = 23,           // a file operation failed
    MRC_DELETED = 31,          // event: the medium is being destroyed
    MRC_NOTHING_PENDING = 42,  // no packet is waiting to be sent
    MRC_TIME = 51,             // event: data of a source reached the given time stamp (ms)
    MRC_NOT_WRITABLE = 61,     // recording requested but the files are read-only
    MRC_NOT_FOUND = 71,        // no (further) index mark or blank of that kind
    MRC_BEYOND_END = 81,       // an index mark would lie after the end of the recording
    MRC_FIRST_DATA = 91,       // event: first data packet after recording was armed
    MRC_REC_TIMEOUT = 101,     // event: no data arrived for the record time-out
    MRC_WRITE_ERROR = 111,     // event: the recording files could not be written (disk full)
};
