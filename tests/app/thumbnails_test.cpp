/*
 * Checks that the fast thumbnail loader shows a picture where and how a full decode shows it, and
 * that an embedded EXIF preview replaces the picture only while it matches the picture data. Most
 * tests write JPEG files into a temporary folder, sometimes patching their bytes, then ask
 * ReadForThumbnail which source was used and compare the result with a full decode. The image
 * handlers are registered once for the suite, since saving and loading through wxImage depends on
 * them. The last test covers the folder scan, which goes by file names.
 */
#include "app/thumbnails.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/camera_app.h"
#include "app/thumbnail_thread.h"
#include "camera/jobs/jpeg_data_digest.h"
#include "camera/jobs/picture_files.h"
#include "thumbnail_checks.h"

namespace fs = std::filesystem;

namespace {

// Red grows to the right and green downwards, from 60 to at most 209, so a turned or shifted
// picture gives other colours. No pixel is near black, which lets PictureBox find the exact edges.
wxImage Gradient(int w, int h) {
    wxImage image(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            image.SetRGB(x, y, static_cast<unsigned char>(60 + (x * 150) / w),
                         static_cast<unsigned char>(60 + (y * 150) / h), 120);
        }
    }
    return image;
}

// Owns a fresh folder and deletes it with its contents at the end of the test. File() just joins
// the path; it creates nothing.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so the pattern needs a writable buffer.
        std::string pattern = (fs::temp_directory_path() / "lumacrest-thumbs-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Reads the raw stream buffer, so no byte is skipped or translated. A file that can't be opened
// gives an empty vector.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // function returns. An existing file is overwritten.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Where the embedded preview's JPEG starts in the file, and its length.
std::pair<size_t, size_t> PreviewSpan(const std::vector<std::uint8_t>& file) {
    const auto app1 = App1Of(file);
    std::vector<std::uint8_t> preview;
    if (!lumacrest::jobs::ReadExifPreview(app1.data(), app1.size(), preview)) return {0, 0};
    // ReadExifPreview hands out a copy without its position, so the preview is located by its
    // content. The search starts behind the file's own two-byte start marker.
    const auto at = std::search(file.begin() + 2, file.end(), preview.begin(), preview.end());
    return {static_cast<size_t>(at - file.begin()), preview.size()};
}

class Thumbnails : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { CameraApp::AddImageHandlers(); }
};

}  // namespace

TEST_F(Thumbnails, PlacementOfMakeThumbnail) {
    struct Case {
        int w, h;
        Box box;
    };
    // The longer side shrinks to 128 and smaller pictures keep their size. 200x150 becomes 128x96
    // and starts at row 64 - 96/2 = 16, ending at 111. 101x101 starts at 64 - 101/2 = 14, as the
    // half is rounded down.
    const Case cases[] = {
        {200, 150, {0, 16, 127, 111}},
        {150, 200, {16, 0, 111, 127}},
        {101, 101, {14, 14, 114, 114}},
        {640, 480, {0, 16, 127, 111}},
    };
    for (const auto& c : cases) {
        wxImage white(c.w, c.h);
        white.SetRGB(wxRect(0, 0, c.w, c.h), 255, 255, 255);
        const wxImage thumb = MakeThumbnail(white);
        ASSERT_EQ(thumb.GetWidth(), 128);
        ASSERT_EQ(thumb.GetHeight(), 128);
        const Box b = PictureBox(thumb);
        EXPECT_EQ(b.x0, c.box.x0) << c.w << "x" << c.h;
        EXPECT_EQ(b.y0, c.box.y0) << c.w << "x" << c.h;
        EXPECT_EQ(b.x1, c.box.x1) << c.w << "x" << c.h;
        EXPECT_EQ(b.y1, c.box.y1) << c.w << "x" << c.h;
        // The rows next to the picture must be black. 150x200 fills the full height, so it has no
        // such rows and row -1 would lie outside the image.
        if (c.box.y0 > 0) {
            EXPECT_EQ(thumb.GetRed(64, c.box.y0 - 1), 0);
            EXPECT_EQ(thumb.GetRed(64, c.box.y1 + 1), 0);
        }
    }
}

TEST_F(Thumbnails, ScaledJpegDecodeMatchesFullDecode) {
    TempFolder folder;
    for (const auto& size :
         {wxSize(640, 480), wxSize(480, 640), wxSize(2000, 1500), wxSize(100, 60)}) {
        const std::string path = folder.File("p.jpg");
        wxImage picture = Gradient(size.x, size.y);
        picture.SetOption(wxIMAGE_OPTION_QUALITY, 95);
        // The wxWidgets handler embeds no preview, so the fast loader has to scale the picture
        // itself.
        ASSERT_TRUE(picture.SaveFile(path, wxBITMAP_TYPE_JPEG));
        const auto fast = LoadThumbnail(path);
        const auto full = LoadThumbnailFullDecode(path);
        ASSERT_TRUE(fast && full);
        const wxImage a = ThumbnailImage(*fast);
        const wxImage b = ThumbnailImage(*full);
        const Box ba = PictureBox(a);
        const Box bb = PictureBox(b);
        // The edges must agree exactly; the colours below may differ a little, because the two
        // ways scale differently.
        EXPECT_EQ(ba.x0, bb.x0);
        EXPECT_EQ(ba.y0, bb.y0);
        EXPECT_EQ(ba.x1, bb.x1);
        EXPECT_EQ(ba.y1, bb.y1);
        long diff = 0;
        for (size_t i = 0; i < fast->rgb.size(); ++i) {
            diff += std::abs(static_cast<int>(fast->rgb[i]) - static_cast<int>(full->rgb[i]));
        }
        // Mean difference per colour value. With 128 * 128 * 3 = 49152 values the sum must stay
        // below 196608.
        EXPECT_LT(diff / static_cast<long>(fast->rgb.size()), 4) << size.x << "x" << size.y;
    }
}

TEST_F(Thumbnails, DownloadedJpegsShowTheirEmbeddedPreview) {
    TempFolder folder;
    struct Case {
        int w, h, previewW, previewH;
    };
    // The preview's longer side is 160: 640x480 is divided by 4 to give 160x120, and 2000x1500 by
    // 12.5 to give the same.
    const Case cases[] = {
        {640, 480, 160, 120}, {480, 640, 120, 160}, {2000, 1500, 160, 120}, {200, 150, 160, 120}};
    for (const auto& c : cases) {
        const std::string path = folder.File("IMG" + std::to_string(c.w) + ".JPG");
        WriteDownloadedJpeg(path, c.w, c.h);
        const ScaledJpeg jpeg = ReadForThumbnail(path);
        EXPECT_TRUE(jpeg.fromPreview) << path;
        EXPECT_EQ(jpeg.width, c.previewW) << path;
        EXPECT_EQ(jpeg.height, c.previewH) << path;
        // The full size is reported as well, although the pixels come from the preview.
        EXPECT_EQ(jpeg.fullWidth, c.w) << path;
        EXPECT_EQ(jpeg.fullHeight, c.h) << path;
        ExpectThumbnailAsFullDecode(path);
    }
    // A picture no larger than the preview box is its own preview.
    WriteDownloadedJpeg(folder.File("small.JPG"), 150, 100);
    EXPECT_FALSE(ReadForThumbnail(folder.File("small.JPG")).fromPreview);
    ExpectThumbnailAsFullDecode(folder.File("small.JPG"));
}

TEST_F(Thumbnails, DamagedOrStalePreviewFallsBackToThePicture) {
    TempFolder folder;
    const std::string good = folder.File("good.JPG");
    WriteDownloadedJpeg(good, 640, 480);
    const auto bytes = ReadBytes(good);
    const auto [at, length] = PreviewSpan(bytes);
    // PreviewSpan gives a length of 0 when there is no preview. The patches below also need room
    // inside it.
    ASSERT_GT(length, 100u);

    // The preview's own start is no JPEG.
    auto notJpeg = bytes;
    std::fill_n(notJpeg.begin() + static_cast<long>(at), 4, 'X');
    // The preview's data stops half way (an end marker in the middle).
    auto cut = bytes;
    cut[at + length / 2] = 0xFF;
    cut[at + length / 2 + 1] = 0xD9;
    // The preview's header claims a huge picture of the right shape.
    auto huge = bytes;
    const std::uint8_t sof[] = {0xFF, 0xC0};
    // The search stays within the preview, because the picture has a frame header of its own
    // further on.
    const auto frame = std::search(huge.begin() + static_cast<long>(at),
                                   huge.begin() + static_cast<long>(at + length), sof, sof + 2);
    ASSERT_NE(frame, huge.begin() + static_cast<long>(at + length));
    const std::uint8_t claimed[] = {0xAF, 0xC8, 0xEA, 0x60};  // 45000 rows, 60000 columns
    // Marker, length and sample precision take 5 bytes; the height and then the width follow, high
    // byte first. 60000x45000 is still 4:3 like 640x480, so the shape alone does not give it away.
    std::copy(claimed, claimed + 4, frame + 5);
    // A preview of another shape: the picture was turned without it.
    wxImage turned = Gradient(640, 480).Rotate90();
    turned.SetOption(wxIMAGE_OPTION_QUALITY, 95);
    ASSERT_TRUE(turned.SaveFile(folder.File("turned.jpg"), wxBITMAP_TYPE_JPEG));
    auto stale = ReadBytes(folder.File("turned.jpg"));
    // The length field at byte 4 counts itself, so adding it to 4 gives the end of the segment: a
    // length of 16 ends at byte 20.
    const size_t afterApp0 = 4 + ((static_cast<size_t>(stale[4]) << 8) | stale[5]);
    ASSERT_EQ(stale[3], 0xE0);  // the image handlers write JFIF first
    // The good file's EXIF block goes in right after it.
    const auto app1 = App1Of(bytes);
    // A segment's length includes its own two bytes but not the marker, hence the + 2.
    std::vector<std::uint8_t> segment = {0xFF, 0xE1,
                                         static_cast<std::uint8_t>((app1.size() + 2) >> 8),
                                         static_cast<std::uint8_t>((app1.size() + 2) & 0xFF)};
    segment.insert(segment.end(), app1.begin(), app1.end());
    stale.insert(stale.begin() + static_cast<long>(afterApp0), segment.begin(), segment.end());

    for (const auto& [name, content] :
         {std::pair{"notjpeg.JPG", notJpeg}, std::pair{"cut.JPG", cut}, std::pair{"huge.JPG", huge},
          std::pair{"stale.JPG", stale}}) {
        const std::string path = folder.File(name);
        WriteBytes(path, content);
        const ScaledJpeg jpeg = ReadForThumbnail(path);
        EXPECT_FALSE(jpeg.fromPreview) << name;
        // The turned picture is 480 wide, the others still 640. The std::string makes this a
        // comparison of text instead of pointers.
        EXPECT_EQ(jpeg.fullWidth, name == std::string("stale.JPG") ? 480 : 640) << name;
        ExpectThumbnailAsFullDecode(path);
    }
}

// `jpeg` with the payload of its first APP1 segment replaced by `app1`.
std::vector<std::uint8_t> WithApp1(const std::vector<std::uint8_t>& jpeg,
                                   const std::vector<std::uint8_t>& app1) {
    // Starts behind the start marker and hops from segment to segment, two marker bytes plus the
    // length each time. The input must have an APP1 segment ahead of its scan data.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xE1) {
        at += 2 + ((static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3]);
    }
    const std::size_t end = at + 2 + ((static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3]);
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<long>(at));
    out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>((app1.size() + 2) >> 8),
                           static_cast<std::uint8_t>((app1.size() + 2) & 0xFF)});
    out.insert(out.end(), app1.begin(), app1.end());
    // Everything behind the old block is copied unchanged, so a digest of the picture data still
    // holds.
    out.insert(out.end(), jpeg.begin() + static_cast<long>(end), jpeg.end());
    return out;
}

TEST_F(Thumbnails, PreviewStandsOnlyForThePictureDataItWasMadeFrom) {
    using namespace lumacrest::jobs;
    TempFolder folder;
    const std::string ours = folder.File("ours.JPG");
    WriteDownloadedJpeg(ours, 640, 480);
    const auto bytes = ReadBytes(ours);
    const auto app1 = App1Of(bytes);
    std::vector<std::uint8_t> previewJpeg;
    std::string digest;
    ASSERT_TRUE(ReadExifPreview(app1.data(), app1.size(), previewJpeg, &digest));
    ASSERT_EQ(digest.size(), kJpegDataDigestLength);
    RgbPicture picture;
    ASSERT_TRUE(DecodeJpeg(bytes, picture));

    // Another program negates the pixels and copies the EXIF block as it was.
    RgbPicture negated = picture;
    // Size and shape stay the same, so the digest is what must expose the old preview.
    for (auto& v : negated.pixels) v = static_cast<std::uint8_t>(255 - v);
    std::vector<std::uint8_t> edited;
    ASSERT_TRUE(platform::picture::WriteJpeg(negated, 90, {}, app1, edited, nullptr));
    // Written before the block held a digest: the same preview without one.
    std::vector<std::uint8_t> undigested;
    ASSERT_TRUE(BuildExifPreview(640, 480, previewJpeg, undigested));
    std::vector<std::uint8_t> older;
    ASSERT_TRUE(
        platform::picture::WriteJpeg(picture, kJpegQuality, {}, undigested, older, nullptr));
    // Only the metadata changed: a block with another preview and the same
    // digest; the bytes after it are as written.
    RgbPicture previewPixels;
    ASSERT_TRUE(DecodeJpeg(previewJpeg, previewPixels));
    std::vector<std::uint8_t> otherPreview;
    std::vector<std::uint8_t> retagged;
    ASSERT_TRUE(EncodeJpeg(previewPixels, 50, otherPreview));
    ASSERT_TRUE(BuildExifPreview(640, 480, otherPreview, retagged, digest));
    // If both blocks were equal, the retagged case would merely repeat the untouched one.
    ASSERT_NE(retagged, app1);

    const struct {
        const char* name;
        std::vector<std::uint8_t> content;
        bool fromPreview;
    } cases[] = {
        {"untouched.JPG", bytes, true},
        {"negated.JPG", edited, false},
        {"older.JPG", older, false},
        {"retagged.JPG", WithApp1(bytes, retagged), true},
    };
    for (const auto& c : cases) {
        const std::string path = folder.File(c.name);
        WriteBytes(path, c.content);
        const ScaledJpeg jpeg = ReadForThumbnail(path);
        EXPECT_EQ(jpeg.fromPreview, c.fromPreview) << c.name;
        EXPECT_EQ(jpeg.fullWidth, 640) << c.name;
        ExpectThumbnailAsFullDecode(path);
    }
}

TEST_F(Thumbnails, UnreadableFilesGiveNothing) {
    TempFolder folder;
    { std::ofstream(folder.File("junk.JPG")) << "this is not a picture"; }
    EXPECT_FALSE(LoadThumbnail(folder.File("junk.JPG")));
    EXPECT_FALSE(LoadThumbnail(folder.File("missing.JPG")));
    // A JPEG cut short falls back to the image handlers, which may or may not
    // take it; it never crashes or yields a wrong size.
    wxImage picture = Gradient(320, 240);
    ASSERT_TRUE(picture.SaveFile(folder.File("whole.jpg"), wxBITMAP_TYPE_JPEG));
    const auto bytes = fs::file_size(folder.File("whole.jpg"));
    fs::copy_file(folder.File("whole.jpg"), folder.File("cut.jpg"));
    fs::resize_file(folder.File("cut.jpg"), bytes / 2);
    // Either outcome is accepted for half a file, but a thumbnail that does come back must have
    // the full 128x128 size.
    if (auto cut = LoadThumbnail(folder.File("cut.jpg"))) {
        EXPECT_EQ(cut->rgb.size(), 128u * 128 * 3);
    }
    // Other formats go through the handlers.
    ASSERT_TRUE(Gradient(300, 100).SaveFile(folder.File("wide.png"), wxBITMAP_TYPE_PNG));
    const auto png = LoadThumbnail(folder.File("wide.png"));
    ASSERT_TRUE(png);
    const Box b = PictureBox(ThumbnailImage(*png));
    // 300x100 shrinks to 128x42, as 100 * 128 / 300 is rounded down. It covers rows 43 to 84.
    EXPECT_EQ(b.y0, 64 - 42 / 2);
    EXPECT_EQ(b.y1, 64 - 42 / 2 + 42 - 1);
}

TEST(ScanPictureNames, TakesVisiblePictureFilesInByteOrder) {
    TempFolder folder;
    // The contents are no pictures, so names alone decide. Left out are the hidden file, the text
    // file, the mixed-case "b.Jpg" and, below, a folder with a picture's name.
    for (const char* name : {"IMG0002.JPG", "IMG0001.JPG", "a.jpg", "b.Jpg", ".hidden.JPG",
                             "notes.txt", "c.tif", "D.PNM", "e.gif"}) {
        std::ofstream(folder.File(name)) << "x";
    }
    fs::create_directory(folder.File("dir.JPG"));
    bool opened = false;
    const auto names = ScanPictureNames(
        folder.Path() + "/", [] { return false; }, &opened);
    EXPECT_TRUE(opened);
    // Byte order puts capitals before small letters, so "D.PNM" and the IMG files precede "a.jpg".
    EXPECT_EQ(names, (std::vector<std::string>{"D.PNM", "IMG0001.JPG", "IMG0002.JPG", "a.jpg",
                                               "c.tif", "e.gif"}));
    const auto stopped = ScanPictureNames(
        folder.Path() + "/", [] { return true; }, &opened);
    EXPECT_TRUE(stopped.empty());
    ScanPictureNames(
        folder.File("nowhere") + "/", [] { return false; }, &opened);
    // The flag was true after the first scan, so a failed scan has to clear it itself.
    EXPECT_FALSE(opened);
}
