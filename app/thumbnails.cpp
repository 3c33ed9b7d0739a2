/*
 * Turns picture files into square thumbnails of one fixed size, held as plain RGB bytes that can
 * pass between threads. LoadThumbnail tries a scaled JPEG decode first and falls back to wxImage's
 * handlers; both routes fit the picture onto a black canvas and copy out its pixels.
 * MakeThumbnails runs this over a list of paths, with the calling thread and its helpers drawing
 * indexes from one shared counter.
 */
#include "app/thumbnails.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <wx/log.h>

#include "app/jpeg_scaled.h"

#include <algorithm>

namespace {

wxImage PlaceOnCanvas(const wxImage& picture, const ThumbnailPlacement& place) {
    wxImage scaled = picture;
    if (picture.GetWidth() != place.width || picture.GetHeight() != place.height) {
        scaled = picture.Scale(place.width, place.height);
    }
    wxImage canvas(kThumbnailSize, kThumbnailSize, true);
    canvas.Paste(scaled, place.x, place.y);
    return canvas;
}

// Passed to the JPEG decoder as the least size it should deliver: the size the picture will take
// on the canvas.
void WantedForThumbnail(int fullW, int fullH, int* minW, int* minH) {
    const ThumbnailPlacement place = PlaceThumbnail(fullW, fullH);
    *minW = place.width;
    *minH = place.height;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The file's own reading buffer: the header segments (and the preview in
// them) usually arrive with the first read.
constexpr size_t kReadBuffer = 32 * 1024;

}  // namespace

wxImage MakeThumbnail(const wxImage& picture) {
    if (!picture.IsOk() || picture.GetWidth() <= 0 || picture.GetHeight() <= 0) {
        return wxImage(kThumbnailSize, kThumbnailSize, true);
    }
    return PlaceOnCanvas(picture, PlaceThumbnail(picture.GetWidth(), picture.GetHeight()));
}

// Copies a fixed number of bytes without looking at the image's size, so the image must be a full
// thumbnail canvas.
ThumbnailPixels PixelsOf(const wxImage& thumbnail) {
    ThumbnailPixels out;
    const size_t n = static_cast<size_t>(kThumbnailSize) * kThumbnailSize * 3;
    out.rgb.assign(thumbnail.GetData(), thumbnail.GetData() + n);
    return out;
}

wxImage ThumbnailImage(const ThumbnailPixels& pixels) {
    wxImage image(kThumbnailSize, kThumbnailSize, false);
    std::memcpy(image.GetData(), pixels.rgb.data(), pixels.rgb.size());
    return image;
}

std::optional<ThumbnailPixels> LoadThumbnailFullDecode(const std::string& path) {
    wxLogNull quiet;
    wxImage picture;
    if (!picture.LoadFile(wxString::FromUTF8(path), wxBITMAP_TYPE_ANY) || !picture.IsOk()) {
        return std::nullopt;
    }
    return PixelsOf(MakeThumbnail(picture));
}

std::optional<ThumbnailPixels> LoadThumbnail(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    // setvbuf has to come before the first read on the stream.
    std::setvbuf(file.get(), nullptr, _IOFBF, kReadBuffer);
    std::uint8_t start[4] = {};
    const size_t got = std::fread(start, 1, sizeof start, file.get());
    ScaledJpeg jpeg;
    // The test has used up the first bytes, so the file is rewound for the decoder.
    if (LooksLikeJpeg(start, got) && std::fseek(file.get(), 0, SEEK_SET) == 0 &&
        DecodeJpegThumbnail(file.get(), WantedForThumbnail, jpeg) && jpeg.width > 0 &&
        jpeg.height > 0) {
        // Wraps the decoded rows without a copy; scaling makes a new image.
        const wxImage decoded(jpeg.width, jpeg.height, jpeg.rgb.data(), true);
        // Placement follows the full size: the sides of a reduced decode are rounded and could
        // shift the proportions.
        return PixelsOf(PlaceOnCanvas(decoded, PlaceThumbnail(jpeg.fullWidth, jpeg.fullHeight)));
    }
    file.reset();
    // Other formats, and JPEGs libjpeg will not take, go through the handlers.
    return LoadThumbnailFullDecode(path);
}

unsigned ThumbnailWorkers() {
    // hardware_concurrency may return 0 when the number is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

void MakeThumbnails(const std::vector<std::string>& paths, unsigned workers,
                    const std::function<bool()>& stop,
                    const std::function<void(size_t, ThumbnailPixels&&)>& done) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    // Only the calling thread asks `stop`, and the helpers follow the shared flag, so `stop` need
    // not be thread-safe. `done` must be, as each thread calls it.
    const auto work = [&](bool asks) {
        for (;;) {
            if (asks && stop()) stopped = true;
            if (stopped) return;
            const size_t i = next.fetch_add(1);
            if (i >= paths.size()) return;
            // A picture that cannot be loaded is passed over without a call to `done`.
            if (auto pixels = LoadThumbnail(paths[i])) done(i, std::move(*pixels));
        }
    };
    // The caller counts as a worker: 3 paths and 8 workers give min(3, 8) - 1 = 2 helpers. With no
    // paths nothing is subtracted, since 0 - 1 would wrap round.
    const size_t helpers =
        std::min<size_t>(paths.size(), std::max(1u, workers)) - (paths.empty() ? 0 : 1);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < helpers; ++k) threads.emplace_back(work, false);
    work(true);
    // The helpers finish the picture they are on; the caller waits for them.
    for (auto& t : threads) t.join();
}
