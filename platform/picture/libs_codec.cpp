// The picture codecs of the Linux build: libjpeg, libpng and libtiff.
#include "platform/picture/picture_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace platform::picture {

namespace {

// libjpeg reports fatal errors through a longjmp back to the encoder.
struct JpegError {
    // JpegErrorExit casts libjpeg's pointer to this member back to the whole struct, so it has to
    // stay the first one.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    // Holds the formatted text beyond jpeg_destroy_compress, after which JpegCompress still reads
    // it.
    char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, err->message);
    // libjpeg requires that its error handler does not return; the default one would end the
    // process.
    std::longjmp(err->jump, 1);
}

// Replaces the default handler, which prints to stderr. A JPEG that raises only warnings still
// counts as decoded.
void JpegSilence(j_common_ptr /*info*/, int /*level*/) {}

// On success `*buffer` holds `*size` bytes allocated by libjpeg, which the caller frees. No local
// with a destructor is made after setjmp, since a longjmp would skip it.
bool JpegCompress(const RgbPicture& picture, int quality, const JpegDensity& density,
                  const std::vector<std::uint8_t>& app1, unsigned char** buffer,
                  unsigned long* size, std::string* error) {
    jpeg_compress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegErrorExit;
    // Returns 0 on the first pass; a libjpeg error lands here again with 1. `info` starts zeroed,
    // so destroying it works even when creation itself failed.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&info);
        if (error != nullptr) *error = std::string("JPEG encoder: ") + err.message;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Picks its defaults from in_color_space, so that comes first. It also resets quality and
    // density, so those are set afterwards.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.density_unit = static_cast<UINT8>(std::clamp(density.unit, 0, 2));
    // The field has 16 bits: 70000 is limited to 65535, where the bare cast would wrap it to 4464;
    // 0 becomes 1.
    info.X_density = static_cast<UINT16>(std::clamp(density.x, 1, 65535));
    info.Y_density = static_cast<UINT16>(std::clamp(density.y, 1, 65535));
    // Writes SOI and the JFIF header with the density, so later changes to those fields would have
    // no effect.
    jpeg_start_compress(&info, TRUE);
    // The EXIF block follows the JFIF marker, ahead of the tables.
    if (!app1.empty()) {
        // Markers are accepted only between the start and the first scanline. A payload over 65533
        // bytes makes libjpeg raise an error, which ends at the setjmp above.
        jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(),
                          static_cast<unsigned int>(app1.size()));
    }
    const auto stride = static_cast<std::size_t>(picture.width) * 3u;
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter. At width
    // 4000 a row takes 12000 bytes and row 2 starts at 24000.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the remaining data and sets the final `*buffer` and `*size`.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Decodes straight into `out`, so a failure after the header can leave the size and some rows
// there.
bool JpegDecompress(const std::vector<std::uint8_t>& bytes, RgbPicture& out) {
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegErrorExit;
    err.mgr.emit_message = JpegSilence;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads from `bytes` in place, so the vector must stay unchanged until decoding ends.
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Has to stand between reading the header, which sets a default, and starting. A colour space
    // that libjpeg cannot convert to RGB ends in the error path.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    const auto stride = static_cast<std::size_t>(out.width) * 3u;
    out.pixels.assign(stride * static_cast<std::size_t>(out.height), 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + info.output_scanline * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// libpng calls this repeatedly with consecutive pieces; the io pointer is the vector given to
// png_set_write_fn.
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Must exist although it does nothing: given a null flush function, libpng falls back to its own,
// which takes the io pointer for a FILE.
void PngFlush(png_structp /*png*/) {}

}  // namespace

// Keeps the C buffer outside the function that calls setjmp, copies it to `out` only on success
// and frees it on both paths.
bool WriteJpeg(const RgbPicture& picture, int quality, const JpegDensity& density,
               const std::vector<std::uint8_t>& app1, std::vector<std::uint8_t>& out,
               std::string* error) {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool ok = JpegCompress(picture, quality, density, app1, &buffer, &size, error);
    if (ok) out.assign(buffer, buffer + size);
    std::free(buffer);
    return ok;
}

bool ReadJpeg(const std::vector<std::uint8_t>& bytes, RgbPicture& out) {
    if (bytes.empty()) return false;
    return JpegDecompress(bytes, out);
}

bool WritePng(const RgbPicture& picture, std::vector<std::uint8_t>& out, std::string* error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        // Accepts null for either pointer, so one call covers both failed allocations.
        png_destroy_write_struct(&png, &info);
        if (error != nullptr) *error = "PNG encoder: out of memory";
        return false;
    }
    out.clear();
    // With no error handler given, libpng's default one jumps back here. `png` and `info` are set
    // before this point and not changed after it, so they are still valid to destroy.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        if (error != nullptr) *error = "PNG encoder failed";
        return false;
    }
    png_set_write_fn(png, &out, PngWrite, PngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const auto stride = static_cast<std::size_t>(picture.width) * 3u;
    for (int y = 0; y < picture.height; ++y) {
        png_write_row(png, picture.pixels.data() + static_cast<std::size_t>(y) * stride);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool WriteTiff(const RgbPicture& picture, std::vector<std::uint8_t>& out, std::string* error) {
    // libtiff writes through a seekable file; a private temporary keeps memory
    // encoding simple and the caller still writes the result safely.
    std::FILE* scratch = std::tmpfile();
    if (scratch == nullptr) {
        if (error != nullptr) *error = "TIFF encoder: no temporary file";
        return false;
    }
    const int fd = fileno(scratch);
    // This setting is process-wide: it silences libtiff's warnings for other users of the library
    // too.
    TIFFSetWarningHandler(nullptr);
    // TIFFClose closes the descriptor it was given: hand it a duplicate.
    TIFF* tif = TIFFFdOpen(::dup(fd), "picture.tif", "w");
    bool ok = tif != nullptr;
    if (ok) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(picture.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(picture.height));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // Comes after the width, sample and compression tags, because libtiff derives the rows per
        // strip from the size of a scanline.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
        const auto stride = static_cast<std::size_t>(picture.width) * 3u;
        // TIFFWriteScanline takes a non-const buffer and may alter it, so each row is copied here
        // first.
        std::vector<std::uint8_t> row(stride);
        for (int y = 0; ok && y < picture.height; ++y) {
            std::memcpy(row.data(), picture.pixels.data() + static_cast<std::size_t>(y) * stride,
                        stride);
            ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
        }
        // Writes the last strip and the directory, so the file's size can be taken only after it.
        TIFFClose(tif);
    }
    if (ok) {
        std::fflush(scratch);
        // The duplicate shares its file offset with `fd`, so after measuring at the end the offset
        // must go back to 0 before reading. An empty file counts as a failure.
        const long size = lseek(fd, 0, SEEK_END);
        ok = size > 0 && lseek(fd, 0, SEEK_SET) == 0;
        if (ok) {
            out.resize(static_cast<std::size_t>(size));
            ok = ::read(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
        }
    }
    std::fclose(scratch);
    if (!ok && error != nullptr) *error = "TIFF encoder failed";
    return ok;
}

}  // namespace platform::picture
