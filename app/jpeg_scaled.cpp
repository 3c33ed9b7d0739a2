#include "app/jpeg_scaled.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

#include "camera/jobs/exif_preview.h"
#include "camera/jobs/jpeg_data_digest.h"

namespace {

struct ErrorTrap {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void TrapError(j_common_ptr cinfo) {
    auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    std::longjmp(trap->jump, 1);
}

// A warning means damaged data (for example a truncated stream): such a
// picture counts as unreadable, like any other decoding error.
void TrapWarning(j_common_ptr cinfo, int level) {
    if (level < 0) TrapError(cinfo);
}

void Silent(j_common_ptr) {}

// Largest decoded size taken for a thumbnail: at 1/8 scale, a picture of
// more than a billion pixels.
constexpr long long kMostPixels = 16LL * 1024 * 1024;

void SetUpErrors(jpeg_decompress_struct* cinfo, ErrorTrap* trap) {
    cinfo->err = jpeg_std_error(&trap->mgr);
    trap->mgr.error_exit = TrapError;
    trap->mgr.emit_message = TrapWarning;
    trap->mgr.output_message = Silent;
}

bool Unsupported(const jpeg_decompress_struct* cinfo) {
    return cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
}

// A thumbnail needs no more precision than the fast integer transform gives,
// nor the smoother upsampling of the chroma.
void FastestOutput(jpeg_decompress_struct* cinfo) {
    cinfo->out_color_space = JCS_RGB;
    cinfo->dct_method = JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
    cinfo->do_block_smoothing = FALSE;
}

// Decodes the rest of a stream whose header has been read; destroys `cinfo`.
// The functions below that call libjpeg each set their own return point and
// hold only plain C objects, so leaving them by longjmp skips no destructor;
// `out` belongs to the caller.
bool DecodeRows(jpeg_decompress_struct* cinfo, ErrorTrap* trap, ScaledJpeg* out) {
    if (setjmp(trap->jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_start_decompress(cinfo);
    const int w = static_cast<int>(cinfo->output_width);
    const int h = static_cast<int>(cinfo->output_height);
    // A header may claim any size; a thumbnail source never needs this much.
    if (static_cast<long long>(w) * h > kMostPixels) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    out->width = w;
    out->height = h;
    out->rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = out->rgb.data() + static_cast<size_t>(cinfo->output_scanline) * w * 3;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    return true;
}

// Reads the header of the file's stream, keeping the APP1 segments.
// On failure `cinfo` is destroyed.
bool ReadFileHeader(jpeg_decompress_struct* cinfo, ErrorTrap* trap, std::FILE* file) {
    SetUpErrors(cinfo, trap);
    if (setjmp(trap->jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, file);
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);
    if (Unsupported(cinfo)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    return true;
}

// Chooses the smallest n/8 whose output still covers minW x minH.
bool ChooseScale(jpeg_decompress_struct* cinfo, ErrorTrap* trap, int minW, int minH) {
    if (setjmp(trap->jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    FastestOutput(cinfo);
    cinfo->scale_denom = 8;
    for (unsigned int num = 1; num <= 8; ++num) {
        cinfo->scale_num = num;
        jpeg_calc_output_dimensions(cinfo);
        if (static_cast<int>(cinfo->output_width) >= minW &&
            static_cast<int>(cinfo->output_height) >= minH) {
            break;
        }
    }
    return true;
}

// What a preview must be to stand for the picture: of its shape (a preview
// of another shape is stale, for example from before a rotation), covering
// the wanted size without enlarging, and no larger than the picture or than
// a preview ever needs to be.
struct PreviewRule {
    int fullW, fullH, minW, minH;
    bool Fits(int w, int h) const {
        return w >= minW && h >= minH && w <= fullW && h <= fullH && w <= kLargestPreview &&
               h <= kLargestPreview && lumacrest::jobs::PreviewMatches(w, h, fullW, fullH);
    }
    static constexpr int kLargestPreview = 1024;
};

// Decodes a whole JPEG held in memory (the embedded preview) when its size
// passes `rule`, checked before any pixel is decoded.
bool DecodePreview(jpeg_decompress_struct* cinfo, ErrorTrap* trap,
                   const std::vector<std::uint8_t>& bytes, const PreviewRule& rule,
                   ScaledJpeg* out) {
    SetUpErrors(cinfo, trap);
    if (setjmp(trap->jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(cinfo, TRUE);
    if (Unsupported(cinfo) ||
        !rule.Fits(static_cast<int>(cinfo->image_width), static_cast<int>(cinfo->image_height))) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    FastestOutput(cinfo);
    return DecodeRows(cinfo, trap, out);
}

bool ReadExactly(std::FILE* file, std::uint8_t* to, std::size_t size) {
    return std::fread(to, 1, size, file) == size;
}

// Moves `file` past the segment that holds the payload `exif`, walking the
// segments from the start of the stream. False when the stream has no such
// segment ahead of its scan.
bool SkipPastSegment(std::FILE* file, const jpeg_marker_struct& exif) {
    std::uint8_t head[4];
    if (std::fseek(file, 0, SEEK_SET) != 0 || !ReadExactly(file, head, 2) || head[0] != 0xFF ||
        head[1] != 0xD8) {
        return false;
    }
    std::vector<std::uint8_t> payload;
    while (ReadExactly(file, head, 4) && head[0] == 0xFF && head[1] != 0xDA) {
        const std::size_t length = (static_cast<std::size_t>(head[2]) << 8) | head[3];
        if (length < 2) return false;
        const std::size_t size = length - 2;
        if (head[1] == exif.marker && size == exif.data_length) {
            payload.resize(size);
            if (!ReadExactly(file, payload.data(), size)) return false;
            if (std::equal(payload.begin(), payload.end(), exif.data)) return true;
        } else if (std::fseek(file, static_cast<long>(size), SEEK_CUR) != 0) {
            return false;
        }
    }
    return false;
}

// True when `digest` is the digest of the file's bytes after the segment
// `exif`: the preview in it was made from the picture data the file holds.
// The file's position is restored for the decoder either way.
bool PreviewIsCurrent(std::FILE* file, const jpeg_marker_struct& exif, const std::string& digest) {
    if (digest.size() != lumacrest::jobs::kJpegDataDigestLength) return false;
    const long resume = std::ftell(file);
    if (resume < 0) return false;
    bool current = false;
    if (SkipPastSegment(file, exif)) {
        lumacrest::jobs::JpegDataDigest data;
        std::vector<std::uint8_t> chunk(64 * 1024);
        std::size_t got = 0;
        while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0)
            data.Add(chunk.data(), got);
        current = std::ferror(file) == 0 && data.Hex() == digest;
    }
    std::clearerr(file);
    return std::fseek(file, resume, SEEK_SET) == 0 && current;
}

// Decodes the preview that the header segments carry, when there is one that
// may stand for the picture: its digest must match the picture data that
// follows it, or the pixels were changed after it was made.
bool UsablePreview(const jpeg_decompress_struct* cinfo, std::FILE* file, const PreviewRule& rule,
                   ScaledJpeg* out) {
    std::vector<std::uint8_t> preview;
    std::string digest;
    jpeg_saved_marker_ptr exif = nullptr;
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 &&
            lumacrest::jobs::ReadExifPreview(m->data, m->data_length, preview, &digest)) {
            exif = m;
            break;
        }
    }
    if (exif == nullptr || !LooksLikeJpeg(preview.data(), preview.size()) ||
        !PreviewIsCurrent(file, *exif, digest)) {
        return false;
    }
    jpeg_decompress_struct previewInfo{};
    ErrorTrap trap{};
    return DecodePreview(&previewInfo, &trap, preview, rule, out);
}

}  // namespace

bool LooksLikeJpeg(const std::uint8_t* bytes, std::size_t size) {
    return size > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool DecodeJpegThumbnail(std::FILE* file,
                         void (*wanted)(int fullW, int fullH, int* minW, int* minH),
                         ScaledJpeg& out) {
    jpeg_decompress_struct cinfo{};
    ErrorTrap trap{};
    if (!ReadFileHeader(&cinfo, &trap, file)) return false;
    out.fullWidth = static_cast<int>(cinfo.image_width);
    out.fullHeight = static_cast<int>(cinfo.image_height);
    int minW = out.fullWidth;
    int minH = out.fullHeight;
    wanted(out.fullWidth, out.fullHeight, &minW, &minH);
    if (UsablePreview(&cinfo, file, PreviewRule{out.fullWidth, out.fullHeight, minW, minH}, &out)) {
        jpeg_destroy_decompress(&cinfo);  // the rest of the file is not needed
        out.fromPreview = true;
        return true;
    }
    out.fromPreview = false;
    if (!ChooseScale(&cinfo, &trap, minW, minH)) return false;
    return DecodeRows(&cinfo, &trap, &out);
}
