#include "imaging/image_reply.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

constexpr std::size_t kHeaderSize = 41;  // bytes 0..40 of every header version
constexpr int kMaxRows = 1028;
constexpr int kMaxColumns = 1288;

// Reads the reply with every access checked against its size.
class Reply {
  public:
    Reply(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int u8(std::size_t at) const { return data_[at]; }
    int u16le(std::size_t at) const { return data_[at] | (data_[at + 1] << 8); }
    std::int32_t i32le(std::size_t at) const {
        const std::uint32_t v = static_cast<std::uint32_t>(data_[at]) |
                                (static_cast<std::uint32_t>(data_[at + 1]) << 8) |
                                (static_cast<std::uint32_t>(data_[at + 2]) << 16) |
                                (static_cast<std::uint32_t>(data_[at + 3]) << 24);
        return static_cast<std::int32_t>(v);
    }
    // True when bytes [at, at + count) lie inside the reply.
    bool holds(std::size_t at, std::size_t count) const {
        return at <= size_ && count <= size_ - at;
    }
    const std::uint8_t* at(std::size_t offset) const { return data_ + offset; }
    std::size_t size() const { return size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// One exposure record in the 9-byte layout of header versions 3 to 5.
struct Exposure {
    int config, tint_low, gamma_gain, average, top_bin, saturation, fine, divisor;
    int tint() const { return (config & 1) * 256 + tint_low; }
};
Exposure ReadExposure(const Reply& r, std::size_t at) {
    return {r.u8(at),     r.u8(at + 1), r.u8(at + 2),
            r.u8(at + 3), r.u8(at + 4), r.u8(at + 5) * 256 + r.u8(at + 6),
            r.u8(at + 7), r.u8(at + 8)};
}

void WriteExposureLine(std::FILE* f, const Exposure& e) {
    const int fine_tint = e.tint() * 8 + (e.fine & 7);
    std::fprintf(f,
                 "Tint=%d  gamma=%d  gain=%d  fps=%g  ave=%d  top_bin=%d  sat_count=%d  Tint=%d "
                 "0x%x  Config=0x%x\n",
                 e.tint(), e.gamma_gain & 0x1F, e.gamma_gain >> 5, 488.28125 / (e.divisor + 1),
                 e.average, e.top_bin, e.saturation, fine_tint, static_cast<unsigned>(fine_tint),
                 static_cast<unsigned>(e.config));
}

// The exposure history of the picture, written when the header asks for it.
void WriteAncillaryLog(const Reply& r, const RawFrame& frame, const char* path) {
    if (path == nullptr) return;
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return;
    std::fprintf(f, "IMAGE_SIZE: %d   SETTLE_TIME: %d   VERSION: %d   RESERVED: %d  4 %d\n",
                 r.u8(0), r.u8(1), r.u8(2), r.u8(3), r.u8(4));
    // Records of exposure settling from offset L, until an index of 0. A chain
    // that starts outside the reply or runs past it ends there.
    const std::int32_t start = r.i32le(8);
    if (start >= 0) {
        for (std::size_t at = static_cast<std::size_t>(start); r.holds(at, 10); at += 10) {
            const int index = r.u8(at);
            if (index == 0) break;
            std::fprintf(f, "%d: ", index);
            WriteExposureLine(f, ReadExposure(r, at + 1));
        }
    }
    std::fprintf(f, "end: ");
    WriteExposureLine(f, ReadExposure(r, 27));
    std::fprintf(f, "gammaCode=%d Tint=%d image_ave=%d gain=%d fps=%g\n", frame.gammaCode,
                 frame.Tint, frame.image_average, frame.gain_shift, frame.frame_rate);
    std::fclose(f);
}

struct Patch {
    int start, x, y, n;
};
// The thirteen 64 x 64 patches of a patch frame: where each starts in the pixel
// data, where it goes in the frame, and its source row pitch in units of 64.
constexpr Patch kPatches[] = {
    {0, 5, 5, 5},         {64, 121, 5, 5},      {128, 289, 5, 5},     {192, 457, 5, 5},
    {256, 573, 5, 5},     {20480, 25, 209, 3},  {20544, 289, 209, 3}, {20608, 553, 209, 3},
    {32768, 5, 413, 5},   {32832, 121, 413, 5}, {32896, 289, 413, 5}, {32960, 457, 413, 5},
    {33024, 573, 413, 5},
};
constexpr int kPatchSize = 64;

bool CopyPatches(const Reply& r, std::size_t data_offset, RawFrame& f) {
    const std::size_t plane =
        static_cast<std::size_t>(f.height) * static_cast<std::size_t>(f.width);
    if (plane > f.plane_capacity()) return false;
    for (const Patch& p : kPatches) {
        const std::size_t pitch = static_cast<std::size_t>(kPatchSize) * p.n;
        const std::size_t first = data_offset + static_cast<std::size_t>(p.start);
        if (!r.holds(first, pitch * (kPatchSize - 1) + kPatchSize)) return false;
        if (p.x + kPatchSize > f.width || p.y + kPatchSize > f.height) return false;
    }
    for (const Patch& p : kPatches) {
        const std::size_t pitch = static_cast<std::size_t>(kPatchSize) * p.n;
        for (int row = 0; row < kPatchSize; ++row) {
            const std::uint8_t* src =
                r.at(data_offset + static_cast<std::size_t>(p.start) + pitch * row);
            const std::size_t dst = static_cast<std::size_t>(p.y + row) * f.width + p.x;
            for (int col = 0; col < kPatchSize; ++col) {
                const int v = src[col] * 16;
                f.red[dst + col] = v;
                f.green[dst + col] = v;
                f.blue[dst + col] = v;
            }
        }
    }
    return true;
}

// Walks height stored rows of width samples: the first width - d of each row go
// to the planes, packed without gaps, the last d to darkCol.
void StoreSamples(const std::uint8_t* samples, int d, RawFrame& f) {
    const int keep = f.width - d;
    int* red = f.red.get();
    int* green = f.green.get();
    int* blue = f.blue.get();
    int* dark = f.darkCol.get();
    std::size_t out = 0;
    std::size_t dark_out = 0;
    for (int row = 0; row < f.height; ++row) {
        for (int col = 0; col < keep; ++col, ++out) {
            const int v = *samples++ * 16;
            red[out] = v;
            green[out] = v;
            blue[out] = v;
        }
        for (int col = 0; col < d; ++col) dark[dark_out++] = *samples++ * 16;
    }
}

bool ReadNoiseRow(const Reply& r, int version, std::uint8_t flags, std::size_t data_offset,
                  RawFrame& f) {
    const std::size_t width = static_cast<std::size_t>(f.width);
    // width ints plus 10 spare bytes, rounded up to whole ints.
    const std::size_t capacity =
        width + (RawFrame::kFpnRowSpareBytes + sizeof(int) - 1) / sizeof(int);
    f.fpnRow.reset(new (std::nothrow) int[capacity]());
    f.fpn_row_capacity = 0;
    if (!f.fpnRow) return false;
    f.fpn_row_capacity = capacity;
    int* row = f.fpnRow.get();
    if (flags & kReplyCompactNoiseRow) {
        // Version 2 keeps its exposure records and pixel data where the compact
        // row would be: such a reply is malformed.
        if (version == 2) return false;
        // Groups of four bytes give an even and an odd column; the odd one also
        // takes the second byte of the next group.
        const std::size_t bytes = 2 * width;
        if (!r.holds(kHeaderSize, bytes + 2)) return false;
        for (std::size_t g = 0, col = 0; g < bytes; g += 4, col += 2) {
            const std::size_t at = kHeaderSize + g;
            row[col] = 16 * ((r.u8(at) + r.u8(at + 2)) / 2);
            // An odd width ends on an even column: its group's other bytes, and the
            // next group's, are not there to read.
            if (col + 1 < width)
                row[col + 1] = 16 * (r.u8(at + 1) / 4 + r.u8(at + 3) / 2 + r.u8(at + 5) / 4);
        }
        return true;
    }
    std::size_t start = 0;
    if (version == 5) {
        if (data_offset < width) return false;
        start = data_offset - width;
    } else {
        start = data_offset + static_cast<std::size_t>(f.height) * width;
    }
    if (!r.holds(start, width)) return false;
    for (std::size_t i = 0; i < width; ++i) row[i] = 16 * r.u8(start + i);
    return true;
}

}  // namespace

bool DecodeImageReply(RawFrame* frame, std::unique_ptr<RawFrame>& current,
                      const std::uint8_t* reply, std::size_t reply_size, RawDecoder& decoder,
                      const char* ancillary_log_path) {
    if (reply == nullptr || reply_size < kHeaderSize) return false;
    const Reply r(reply, std::min(reply_size, kReplyBufferSize));

    // 1. Size from the image type.
    const int type = r.u8(0);
    int height = 0;
    int width = 0;
    switch (type) {
        case 1:
        case 16:
            height = 482;
            width = 642;
            break;
        case 2:
            height = 242;
            width = 322;
            break;
        case 6:
            height = 150;
            width = 642;
            break;
        case 255:
            height = std::min(r.u16le(12), kMaxRows);
            width = std::min(r.u16le(14), kMaxColumns);
            if (height == 0 || width == 0) return false;
            break;
        default:
            return false;
    }
    // Room for the two dark columns that may widen the stored rows.
    if (frame == nullptr) {
        if (!RawFrame::Reuse(current, height, width + 2)) return false;
        frame = current.get();
    } else if (!frame->EnsureCapacity(height, width + 2)) {
        return false;
    }
    RawFrame& f = *frame;
    f.height = height;
    f.width = width;

    // 2. Header version and metadata.
    f.frame_mode = 1;
    const int version = r.u8(2);
    if (version < 2 || version > 5) return false;
    const std::uint8_t flags = static_cast<std::uint8_t>(r.u8(3));
    std::size_t data_offset = 0;
    int d = 0;
    if (version == 2) {
        // Record k of the settling history, without the fine Tint byte.
        const std::size_t at = 5 + 9 * static_cast<std::size_t>(r.u8(1));
        if (!r.holds(at, 8)) return false;
        f.firmware_version = 4096;
        f.hardware_version = 2;
        f.serial_number = 0;
        f.gammaCode = r.u8(at + 2) & 0x1F;
        f.gain_shift = r.u8(at + 2) >> 5;
        f.Tint = (r.u8(at) & 1) * 256 + r.u8(at + 1);
        f.image_average = r.u8(at + 3);
        f.top_bin_count = r.u8(at + 4);
        f.saturation_count = r.u8(at + 5) * 256 + r.u8(at + 6);
        f.frame_rate = 488.28125 / (r.u8(at + 7) + 1);
        data_offset = 256;
        d = (flags & kReplyDarkColumns) ? 2 : 0;
    } else {
        f.firmware_version = r.u16le(4);
        f.hardware_version = r.u8(6);
        f.serial_number = r.u8(7);
        if (version == 5) f.frame_mode = r.u8(37) & 3;
        f.sensor_type = r.u8(36);
        f.gammaCode = r.u8(20) & 0x1F;
        f.gain_shift = r.u8(20) >> 5;
        f.Tint = (r.u8(18) & 1) * 256 + r.u8(19);
        f.image_average = r.u8(30);
        f.top_bin_count = r.u8(31);
        f.saturation_count = r.u8(32) * 256 + r.u8(33);
        f.frame_rate =
            f.sensor_type == 2 ? 486.38 / (4 * r.u8(26) + 4) : 488.28125 / (r.u8(26) + 1);
        data_offset = static_cast<std::size_t>(r.u16le(16));
        if (version == 3) {
            d = (flags & kReplyDarkColumns) ? 2 : 0;
        } else {
            d = r.u8(1) >> 4;
        }
    }
    // A picture of type 255 keeps its width; its dark columns come out of it.
    if (type == 255 && d >= width) return false;
    const int stored_width = (d > 0 && type != 255) ? width + 2 : width;
    const std::size_t stored =
        static_cast<std::size_t>(height) * static_cast<std::size_t>(stored_width);

    // 3. The samples: decompressed, or straight from the reply. A patch frame
    // takes its samples from the reply only, so nothing is decompressed for it.
    const std::uint8_t* samples = nullptr;
    if (flags & kReplyCompressed) {
        const double length = r.i32le(8);
        f.compression_per = (1.0 - length / (static_cast<double>(height) * width)) * 100.0;
        if (type != 16) {
            if (data_offset >= r.size()) return false;
            samples = decoder.Decode(r.at(data_offset), r.size() - data_offset, stored);
            if (samples == nullptr) return false;
        }
    } else {
        f.compression_per = 0.0;
        if (type != 16) {
            if (!r.holds(data_offset, stored)) return false;
            samples = r.at(data_offset);
        }
    }

    // 4. Dark columns.
    if (d > 0) {
        if (type != 255) f.width += 2;
        const std::size_t n = static_cast<std::size_t>(d) * static_cast<std::size_t>(height);
        f.darkCol.reset(new (std::nothrow) int[n]());
        f.dark_col_capacity = f.darkCol ? n : 0;
        if (!f.darkCol) return false;
    } else {
        f.darkCol.reset();
        f.dark_col_capacity = 0;
    }
    f.num_dark_columns = d;

    // 5. Ancillary log.
    if (flags & kReplyAncillaryLog) WriteAncillaryLog(r, f, ancillary_log_path);

    // 6. Fixed-pattern-noise row.
    if (flags & kReplyNoiseRow) {
        if (!ReadNoiseRow(r, version, flags, data_offset, f)) return false;
    } else {
        f.fpnRow.reset();
        f.fpn_row_capacity = 0;
    }

    // 7. Patch frame.
    if (type == 16) return CopyPatches(r, data_offset, f);

    // 8. Samples into the planes and darkCol.
    if (static_cast<std::size_t>(f.height) * static_cast<std::size_t>(f.width - d) >
        f.plane_capacity()) {
        return false;
    }
    StoreSamples(samples, d, f);
    f.width -= d;

    // 9. A single dark column of a 320-wide picture is corrected with the red
    // sample two columns from the row's end.
    if (d == 1 && f.width == 320) {
        for (int row = 0; row < f.height; ++row) {
            const int v = 2 * f.darkCol[row] - f.red[static_cast<std::size_t>(row) * 320 + 318];
            f.darkCol[row] = std::max(0, v);
        }
    }
    return true;
}
