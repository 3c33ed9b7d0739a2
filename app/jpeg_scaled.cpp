#include "app/jpeg_scaled.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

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

// Only plain C objects live in this frame, so leaving it by longjmp skips no
// destructor; `out` belongs to the caller.
bool Decode(jpeg_decompress_struct* cinfo, ErrorTrap* trap, const std::vector<std::uint8_t>& bytes,
            void (*wanted)(int, int, int*, int*), ScaledJpeg* out) {
    cinfo->err = jpeg_std_error(&trap->mgr);
    trap->mgr.error_exit = TrapError;
    trap->mgr.emit_message = TrapWarning;
    trap->mgr.output_message = Silent;
    if (setjmp(trap->jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(cinfo, TRUE);
    const int fullW = static_cast<int>(cinfo->image_width);
    const int fullH = static_cast<int>(cinfo->image_height);
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    int minW = fullW;
    int minH = fullH;
    wanted(fullW, fullH, &minW, &minH);
    cinfo->out_color_space = JCS_RGB;
    // A thumbnail needs no more precision than the fast integer transform gives.
    cinfo->dct_method = JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
    cinfo->do_block_smoothing = FALSE;
    cinfo->scale_denom = 8;
    // Smallest n/8 whose output still covers the wanted size.
    for (unsigned int num = 1; num <= 8; ++num) {
        cinfo->scale_num = num;
        jpeg_calc_output_dimensions(cinfo);
        if (static_cast<int>(cinfo->output_width) >= minW &&
            static_cast<int>(cinfo->output_height) >= minH) {
            break;
        }
    }
    jpeg_start_decompress(cinfo);
    const int w = static_cast<int>(cinfo->output_width);
    const int h = static_cast<int>(cinfo->output_height);
    out->fullWidth = fullW;
    out->fullHeight = fullH;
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

}  // namespace

bool LooksLikeJpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool DecodeJpegScaled(const std::vector<std::uint8_t>& bytes,
                      void (*wanted)(int fullW, int fullH, int* minW, int* minH), ScaledJpeg& out) {
    if (!LooksLikeJpeg(bytes)) return false;
    jpeg_decompress_struct cinfo{};
    ErrorTrap trap{};
    return Decode(&cinfo, &trap, bytes, wanted, &out);
}
