// The EXIF thumbnail block of the Linux build, through libexif.
#include "platform/picture/picture_codec.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <libexif/exif-data.h>

namespace platform::picture {

namespace {

struct ExifDataFree {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataFree>;

// The entry `tag` of `ifd`, made with its standard format and default value
// when missing.
ExifEntry* EntryOf(ExifData* data, ExifIfd ifd, ExifTag tag) {
    if (ExifEntry* found = exif_content_get_entry(data->ifd[ifd], tag)) return found;
    ExifEntry* entry = exif_entry_new();
    if (entry == nullptr) return nullptr;
    exif_content_add_entry(data->ifd[ifd], entry);
    exif_entry_initialize(entry, tag);
    exif_entry_unref(entry);  // the IFD holds it now
    return exif_content_get_entry(data->ifd[ifd], tag);
}

bool SetNumber(ExifData* data, ExifIfd ifd, ExifTag tag, unsigned value) {
    ExifEntry* entry = EntryOf(data, ifd, tag);
    if (entry == nullptr || entry->data == nullptr || entry->components != 1) return false;
    const ExifByteOrder order = exif_data_get_byte_order(data);
    if (entry->format == EXIF_FORMAT_SHORT && value <= 0xFFFF) {
        exif_set_short(entry->data, order, static_cast<ExifShort>(value));
        return true;
    }
    if (entry->format == EXIF_FORMAT_LONG) {
        exif_set_long(entry->data, order, value);
        return true;
    }
    return false;
}

// ImageUniqueID is an ASCII entry of exactly 32 characters and its terminator.
constexpr std::size_t kUniqueIdLength = 32;

bool SetUniqueId(ExifData* data, const std::string& id) {
    if (id.size() != kUniqueIdLength) return false;
    // The tag came with Exif 2.2; the version libexif fills in is older.
    ExifEntry* version = EntryOf(data, EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION);
    if (version == nullptr || version->data == nullptr || version->size != 4) return false;
    std::memcpy(version->data, "0220", 4);
    ExifMem* mem = exif_mem_new_default();
    if (mem == nullptr) return false;
    ExifEntry* entry = exif_entry_new_mem(mem);
    exif_mem_unref(mem);  // the entry keeps its own reference
    if (entry == nullptr) return false;
    // The entry frees its data with the allocator it was made with.
    entry->data = static_cast<unsigned char*>(exif_mem_alloc(mem, kUniqueIdLength + 1));
    if (entry->data == nullptr) {
        exif_entry_unref(entry);
        return false;
    }
    std::memcpy(entry->data, id.data(), kUniqueIdLength);
    entry->data[kUniqueIdLength] = 0;
    entry->tag = EXIF_TAG_IMAGE_UNIQUE_ID;
    entry->format = EXIF_FORMAT_ASCII;
    entry->components = kUniqueIdLength + 1;
    entry->size = kUniqueIdLength + 1;
    exif_content_add_entry(data->ifd[EXIF_IFD_EXIF], entry);
    exif_entry_unref(entry);  // the IFD holds it now
    return true;
}

std::string UniqueIdOf(ExifData* data) {
    const ExifEntry* entry =
        exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_IMAGE_UNIQUE_ID);
    if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII || entry->data == nullptr ||
        entry->size < kUniqueIdLength) {
        return {};
    }
    return {reinterpret_cast<const char*>(entry->data), kUniqueIdLength};
}

}  // namespace

bool WriteExifThumbnailBlock(int fullWidth, int fullHeight,
                             const std::vector<std::uint8_t>& thumbnailJpeg,
                             std::vector<std::uint8_t>& app1, const std::string& uniqueId) {
    ExifDataPtr data(exif_data_new());
    if (!data) return false;
    exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_INTEL);
    exif_data_set_data_type(data.get(), EXIF_DATA_TYPE_COMPRESSED);
    // libexif frees the thumbnail with free().
    data->data = static_cast<unsigned char*>(std::malloc(thumbnailJpeg.size()));
    if (data->data == nullptr) return false;
    std::memcpy(data->data, thumbnailJpeg.data(), thumbnailJpeg.size());
    data->size = static_cast<unsigned int>(thumbnailJpeg.size());
    // The mandatory entries of every IFD (resolution, versions, colour space).
    exif_data_fix(data.get());
    // Picture and preview are stored upright; the preview is a JPEG.
    if (!SetNumber(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, 1) ||
        !SetNumber(data.get(), EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION,
                   static_cast<unsigned>(fullWidth)) ||
        !SetNumber(data.get(), EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION,
                   static_cast<unsigned>(fullHeight)) ||
        !SetNumber(data.get(), EXIF_IFD_1, EXIF_TAG_COMPRESSION, 6) ||
        (!uniqueId.empty() && !SetUniqueId(data.get(), uniqueId))) {
        return false;
    }
    // libexif writes the thumbnail's offset and length itself when it saves.
    for (const ExifTag tag :
         {EXIF_TAG_JPEG_INTERCHANGE_FORMAT, EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH}) {
        if (ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_1], tag)) {
            exif_content_remove_entry(data->ifd[EXIF_IFD_1], entry);
        }
    }
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data.get(), &bytes, &size);
    const bool made = bytes != nullptr;
    if (made) app1.assign(bytes, bytes + size);
    std::free(bytes);
    return made;
}

bool ReadExifThumbnailBlock(const std::uint8_t* app1, std::size_t size,
                            std::vector<std::uint8_t>& thumbnailJpeg, std::string* uniqueId) {
    ExifDataPtr data(exif_data_new());
    if (!data) return false;
    // Read the block as it is: no entries added, no maker note taken apart.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_option(data.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    exif_data_load_data(data.get(), app1, static_cast<unsigned int>(size));
    if (data->data == nullptr || data->size < 4) return false;
    thumbnailJpeg.assign(data->data, data->data + data->size);
    if (uniqueId != nullptr) *uniqueId = UniqueIdOf(data.get());
    return true;
}

}  // namespace platform::picture
