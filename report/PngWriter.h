#pragma once
// PNG files of RgbImage pictures (8-bit RGB, no alpha) through libpng's
// simplified interface. A file is written whole under a temporary name in
// the same folder and renamed into place, so a reader never sees half a
// picture. Reading back serves the tests and the tools that compare
// pictures.

#include <string>

#include "report/RgbImage.h"

class PngWriter {
public:
    // Pictures beyond this many pixels a side are refused.
    static constexpr int kMaxSide = 1 << 15;

    // False and "PngWriter::write(): <file>: <reason>" in *error on failure
    // (no file and no temporary file left then).
    static bool write(const std::string& file, const RgbImage& image, std::string* error);
    // False and "PngWriter::read(): <file>: <reason>" when the file is no
    // PNG picture this side limit admits.
    static bool read(const std::string& file, RgbImage* out, std::string* error);
};
