// Hostile picture files for the thumbnail loader: the header segments, the
// EXIF block and its preview, and the picture itself. Whatever it decodes has
// the size it reports, and a preview it takes covers the thumbnail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/browser_rules.h"
#include "app/jpeg_scaled.h"
#include "camera/jobs/exif_preview.h"

namespace {

void Wanted(int w, int h, int* minW, int* minH) {
    const ThumbnailPlacement place = PlaceThumbnail(w, h);
    *minW = place.width;
    *minH = place.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb")) {
        ScaledJpeg jpeg;
        if (DecodeJpegThumbnail(file, Wanted, jpeg)) {
            if (jpeg.rgb.size() != static_cast<std::size_t>(jpeg.width) * jpeg.height * 3u) {
                __builtin_trap();
            }
            int minW = 0, minH = 0;
            Wanted(jpeg.fullWidth, jpeg.fullHeight, &minW, &minH);
            if (jpeg.fromPreview &&
                (jpeg.width < minW || jpeg.height < minH ||
                 !lumacrest::jobs::PreviewMatches(jpeg.width, jpeg.height, jpeg.fullWidth,
                                                  jpeg.fullHeight))) {
                __builtin_trap();
            }
        }
        std::fclose(file);
    }
    // The EXIF block on its own, as the APP1 segment hands it over.
    std::vector<std::uint8_t> preview;
    lumacrest::jobs::ReadExifPreview(bytes.data(), bytes.size(), preview);
    return 0;
}
