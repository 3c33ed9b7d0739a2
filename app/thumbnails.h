#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/image.h>

#include "app/browser_rules.h"

// 128 x 128 RGB pixels of one thumbnail, safe to hand from a worker thread to
// the main thread (no toolkit object inside).
struct ThumbnailPixels {
    std::vector<std::uint8_t> rgb;  // kThumbnailSize * kThumbnailSize * 3
};

// The thumbnail of a picture: 128 x 128, black around the picture, which is
// scaled to fit (plain scaling) and centred.
wxImage MakeThumbnail(const wxImage& picture);

// Reads a picture file and makes its thumbnail. JPEGs are decoded with DCT
// scaling close to the thumbnail size; other formats, and JPEGs libjpeg will
// not take, go through the image handlers. Nothing when the file does not load.
// Safe on any thread.
std::optional<ThumbnailPixels> LoadThumbnail(const std::string& path);

// The same without the JPEG shortcut: full decode, then MakeThumbnail.
std::optional<ThumbnailPixels> LoadThumbnailFullDecode(const std::string& path);

// Makes the thumbnails of `paths` with `workers` threads (the calling thread
// is one of them) and hands each one made to `done` (index, pixels), on the
// thread that made it. Files that do not load are skipped. `stop` is asked on
// the calling thread between pictures; once it says true no new picture starts.
void MakeThumbnails(const std::vector<std::string>& paths, unsigned workers,
                    const std::function<bool()>& stop,
                    const std::function<void(size_t, ThumbnailPixels&&)>& done);

// Workers for MakeThumbnails: one per processor.
unsigned ThumbnailWorkers();

wxImage ThumbnailImage(const ThumbnailPixels& pixels);
ThumbnailPixels PixelsOf(const wxImage& thumbnail);
