#pragma once
#include <cstddef>

// One script carried inside the program, byte for byte as it is in the
// source tree. Tables of these end with an entry whose name is null.
struct EmbeddedScript {
    const char* name;  // file name without directory and extension
    const char* data;  // the bytes, followed by one NUL
    std::size_t size;  // number of bytes without the NUL
};
