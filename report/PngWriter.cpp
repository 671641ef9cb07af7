/*
 * Saves an RgbImage as an 8-bit RGB PNG and loads one back, both through libpng's simplified
 * png_image interface. write first checks the picture's sides against its pixel buffer, then
 * encodes to a temporary name that carries the process id, and finally renames that file over the
 * target. read takes the header first and enforces the side limit. It then decodes straight into a
 * freshly sized RgbImage, which replaces *out only on success.
 */
#include "report/PngWriter.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool PngWriter::write(const std::string& file, const RgbImage& image, std::string* error) {
    const std::string where = "PngWriter::write(): " + file + ": ";
    // Refuses an empty picture, a side over kMaxSide, or a buffer that is not exactly
    // width*height*3 bytes. For example, a 4x2 picture needs 24 bytes, so a 23-byte buffer fails
    // here before libpng reads past its end.
    if (image.width < 1 || image.height < 1 || image.width > kMaxSide || image.height > kMaxSide ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
        *error = where + "no picture to write";
        return false;
    }
    png_image png;
    // The simplified API expects a zeroed png_image with only the version set before use.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    // The temporary file sits beside the target, so the rename stays within one file system. The
    // process id keeps two processes saving the same file from sharing a temporary.
    const std::string temp = file + ".tmp" + std::to_string(::getpid());
    // The row stride is width*3 because RgbImage rows carry no padding.
    if (!png_image_write_to_file(&png, temp.c_str(), 0, image.pixels.data(), image.width * 3, nullptr)) {
        *error = where + (png.message[0] != '\0' ? png.message : "cannot write");
        png_image_free(&png);
        ::unlink(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        *error = where + "cannot rename the temporary file: " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool PngWriter::read(const std::string& file, RgbImage* out, std::string* error) {
    const std::string where = "PngWriter::read(): " + file + ": ";
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str())) {
        *error = where + (png.message[0] != '\0' ? png.message : "cannot read");
        png_image_free(&png);
        return false;
    }
    // Only the header has been read here, so an oversized file is refused before anything is
    // allocated for its pixels.
    if (png.width < 1 || png.height < 1 || png.width > kMaxSide || png.height > kMaxSide) {
        *error = where + "picture too large";
        png_image_free(&png);
        return false;
    }
    // Setting the format after begin_read asks libpng to convert whatever the file holds into
    // 8-bit RGB.
    png.format = PNG_FORMAT_RGB;
    RgbImage image(static_cast<int>(png.width), static_cast<int>(png.height), Rgb{});
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), image.width * 3, nullptr)) {
        *error = where + (png.message[0] != '\0' ? png.message : "cannot read");
        png_image_free(&png);
        return false;
    }
    *out = std::move(image);
    return true;
}
