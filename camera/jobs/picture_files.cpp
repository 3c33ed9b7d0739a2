/*
 * Checks a picture, encodes it in memory and, for SavePicture, hands the finished bytes to
 * WriteFileSafely. EncodePicture picks the encoder by format. A JPEG takes one more step after
 * encoding, AddExifPreview, which calls the shorter EncodeJpeg again for the small preview
 * picture.
 */
#include "camera/jobs/picture_files.h"

#include "camera/jobs/exif_preview.h"
#include "camera/jobs/safe_file.h"

#include "platform/picture/picture_codec.h"

namespace lumacrest::jobs {

namespace {

bool Valid(const RgbPicture& picture, std::string* error) {
    // The rows carry no padding: a 2 x 2 picture needs exactly 12 bytes. A negative side turns
    // into a huge unsigned value here, which does no harm because the sign tests below reject the
    // picture first.
    const auto expected =
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3u;
    if (picture.width <= 0 || picture.height <= 0 || picture.pixels.size() != expected) {
        if (error != nullptr) *error = "the picture is empty or its size does not match";
        return false;
    }
    return true;
}

}  // namespace

bool EncodeJpeg(const RgbPicture& picture, int quality, std::vector<std::uint8_t>& out,
                std::string* error) {
    return EncodeJpeg(picture, quality, JpegDensity{}, out, error);
}

bool EncodeJpeg(const RgbPicture& picture, int quality, const JpegDensity& density,
                std::vector<std::uint8_t>& out, std::string* error) {
    // Checked before the encoder runs, since the encoder is given only the picture and no separate
    // buffer length.
    if (!Valid(picture, error)) return false;
    if (!platform::picture::WriteJpeg(picture, quality, density, {}, out, error)) return false;
    // Pictures larger than the preview carry it, so that browsers need not
    // decode the whole picture for a thumbnail; it is added once the picture
    // data is known, to store the digest that ties it to that data.
    AddExifPreview(picture, out);
    // Success does not depend on the preview: AddExifPreview reports nothing, and without a
    // preview the plain JPEG stands.
    return true;
}

bool DecodeJpeg(const std::vector<std::uint8_t>& bytes, RgbPicture& out) {
    return !bytes.empty() && platform::picture::ReadJpeg(bytes, out);
}

bool EncodePng(const RgbPicture& picture, std::vector<std::uint8_t>& out, std::string* error) {
    return Valid(picture, error) && platform::picture::WritePng(picture, out, error);
}

bool EncodeTiff(const RgbPicture& picture, std::vector<std::uint8_t>& out, std::string* error) {
    return Valid(picture, error) && platform::picture::WriteTiff(picture, out, error);
}

bool EncodePicture(const RgbPicture& picture, PictureFormat format, std::vector<std::uint8_t>& out,
                   std::string* error) {
    switch (format) {
        case PictureFormat::Jpeg:
            return EncodeJpeg(picture, kJpegQuality, out, error);
        case PictureFormat::Png:
            return EncodePng(picture, out, error);
        case PictureFormat::Tiff:
            return EncodeTiff(picture, out, error);
    }
    // Reached only by a value that is none of the enumerators; the switch has no default.
    return false;
}

bool SavePicture(const RgbPicture& picture, PictureFormat format, const std::string& path,
                 std::string* error) {
    std::vector<std::uint8_t> bytes;
    // The whole picture is encoded before the file is touched, so a failed encoding leaves an
    // existing file at path as it was.
    if (!EncodePicture(picture, format, bytes, error)) return false;
    return WriteFileSafely(path, bytes, error);
}

const char* PictureExtension(PictureFormat format) {
    switch (format) {
        case PictureFormat::Jpeg:
            return ".JPG";
        case PictureFormat::Png:
            return ".PNG";
        case PictureFormat::Tiff:
            return ".TIF";
    }
    return "";
}

}  // namespace lumacrest::jobs
