/*
 * Writes debugging output for the three colour planes: a text PPM with the capture values as
 * comment lines, a 24-bit BMP of a processing stage, and segment-style lettering drawn straight
 * into the planes. The two writers only read the planes, while the lettering overwrites pixels, so
 * text shows up in a picture only if it is drawn before that picture is written. A separate helper
 * turns a frame name into a file name for the raw dump. The functions share no state beyond the
 * planes passed in.
 */
#include "imaging/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pipeline {

namespace {

// Closes the stream on every return path. Copying is deleted because two owners would close the
// same FILE twice. Callers must test f, which is null when the open failed.
struct File {
    std::FILE* f;
    explicit File(const char* path) : f(std::fopen(path, "wb")) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

// Appends the low bytes of v, lowest first, whatever the host's byte order: 54 in 4 bytes becomes
// 54, 0, 0, 0.
void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool WriteRawDump(const char* path, const Planes& p, const RawDumpInfo& info) {
    File file(path);
    std::FILE* f = file.f;
    if (f == nullptr) return false;
    std::fputs("P3\n", f);
    std::fputs("# Tavrin Camera Technologies\n", f);
    std::fprintf(f, "# gammaCode        %d\n", info.gamma_code);
    std::fprintf(f, "# frame_rate       %f\n", info.frame_rate);
    std::fprintf(f, "# Tint             %d\n", info.tint);
    std::fprintf(f, "# shift log2(gain) %d\n", info.gain_shift);
    std::fprintf(f, "# image_average    %d\n", info.image_average);
    std::fprintf(f, "# firmware_version %d\n", info.firmware_version);
    std::fprintf(f, "# hardware_version %d\n", info.hardware_version);
    std::fprintf(f, "# serial_number    %d\n", info.serial_number);
    std::fprintf(f, "# saturation_count %d\n", info.saturation_count);
    std::fprintf(f, "# top_bin_count    %d\n", info.top_bin_count);
    std::fprintf(f, "# compression_per  %f\n", info.compression_per);
    std::fprintf(f, "# num_dark_columns %d\n", info.num_dark_columns);
    std::fprintf(f, "# sensor_type      %d\n", info.sensor_type);
    // The dark columns hold num_dark_columns values for each image row, so the array must have at
    // least that count times the height.
    if (info.dark_col != nullptr && info.num_dark_columns > 0) {
        const size_t count = static_cast<size_t>(info.num_dark_columns) * p.height;
        for (size_t i = 0; i < count; ++i) std::fprintf(f, "# darkCol %d\n", info.dark_col[i]);
    }
    // One value per image column is read here, so a non-null fpn_row needs at least width entries.
    if (info.fpn_row != nullptr)
        for (int i = 0; i < p.width; ++i) std::fprintf(f, "# fpnRow %d\n", info.fpn_row[i]);
    std::fprintf(f, "%d %d\n4095\n", p.width, p.height);
    const size_t n = p.Count();
    for (size_t i = 0; i < n; ++i) {
        // Breaks the line before every sixth pixel, the first included. PPM readers accept any
        // whitespace between samples.
        if (i % 6 == 0) std::fputc('\n', f);
        std::fprintf(f, "%u %u %u  ", static_cast<unsigned>(p.red[i]),
                     static_cast<unsigned>(p.green[i]), static_cast<unsigned>(p.blue[i]));
    }
    return std::ferror(f) == 0;
}

// Needs samples within 0..4095. Returns false before opening the path when cropping leaves no
// pixels, so an existing file there is not truncated.
bool WriteStagePicture(const char* path, const Planes& p) {
    const int w = p.width, h = p.height;
    // The border b is chosen by width alone but trimmed from all four sides; a comes off the right
    // and f off the bottom. A 642x483 frame gives b = 1, f = 1 and a 640x480 picture.
    const int b = (w == 642 || w == 322) ? 1 : 0;
    const int a = (w == 324 || w == 644 || w == 1924) ? 2 : 0;
    const int f = (h == 483 || h == 243) ? 1 : 0;
    const int pw = w - 2 * b - a;
    const int ph = h - 2 * b - f;
    if (pw <= 0 || ph <= 0) return false;
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and are stored as 16.
    const uint32_t row_bytes = (3u * static_cast<uint32_t>(pw) + 3u) & ~3u;

    std::vector<uint8_t> header;
    header.reserve(54);
    header.push_back('B');
    header.push_back('M');
    // 54 is the 14-byte file header plus the 40-byte info header, and also the offset of the pixel
    // data written below.
    PutLe(header, 54 + row_bytes * static_cast<uint32_t>(ph), 4);
    PutLe(header, 0, 2);
    PutLe(header, 0, 2);
    PutLe(header, 54, 4);
    PutLe(header, 40, 4);
    PutLe(header, static_cast<uint32_t>(pw), 4);
    PutLe(header, static_cast<uint32_t>(ph), 4);
    PutLe(header, 1, 2);
    PutLe(header, 24, 2);
    for (int i = 0; i < 6; ++i) PutLe(header, 0, 4);

    File file(path);
    if (file.f == nullptr) return false;
    std::fwrite(header.data(), 1, header.size(), file.f);
    std::vector<uint8_t> row(row_bytes, 0);
    // A positive BMP height means bottom-up storage, so the last kept row goes first. For height
    // 483 with b = f = 1, y runs from 480 down to 1.
    for (int y = h - b - f - 1; y >= b; --y) {
        const size_t base = static_cast<size_t>(y) * w + b;
        for (int x = 0; x < pw; ++x) {
            // BMP stores blue, green, red. The shift maps 12 bits to 8, so 4095 becomes 255; bytes
            // past 3 * pw keep their initial zero as padding.
            row[3 * x + 0] = static_cast<uint8_t>(p.blue[base + x] >> 4);
            row[3 * x + 1] = static_cast<uint8_t>(p.green[base + x] >> 4);
            row[3 * x + 2] = static_cast<uint8_t>(p.red[base + x] >> 4);
        }
        std::fwrite(row.data(), 1, row.size(), file.f);
    }
    return std::ferror(file.f) == 0;
}

namespace {

// Each bit selects one stroke in DrawText, so the two must change together. '7' is 0x061: top bar,
// upper right and lower right. Letters ignore case, and unknown characters give 0, a blank that
// still advances the cursor.
int SegmentMask(char ch) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    switch (ch) {
        case '-':
            return 0x002;
        case '=':
            return 0x006;
        case '0':
            return 0x07D;
        case '1':
            return 0x060;
        case '2':
            return 0x037;
        case '3':
            return 0x067;
        case '4':
            return 0x06A;
        case '5':
            return 0x04F;
        case '6':
            return 0x05F;
        case '7':
            return 0x061;
        case '8':
            return 0x07F;
        case '9':
            return 0x06F;
        case 'A':
            return 0x07B;
        case 'B':
            return 0x05E;
        case 'C':
            return 0x01D;
        case 'D':
            return 0x076;
        case 'E':
            return 0x01F;
        case 'F':
            return 0x01B;
        case 'G':
            return 0x06F;
        case 'H':
            return 0x07A;
        case 'I':
            return 0x1800;
        case 'J':
            return 0x064;
        case 'K':
            return 0x518;
        case 'L':
            return 0x01C;
        case 'M':
            return 0x1F8;
        case 'N':
            return 0x4F8;
        case 'O':
            return 0x07D;
        case 'P':
            return 0x03B;
        case 'Q':
            return 0x47D;
        case 'R':
            return 0x43B;
        case 'S':
            return 0x04F;
        case 'T':
            return 0x1801;
        case 'U':
            return 0x07C;
        case 'V':
            return 0x318;
        case 'W':
            return 0x678;
        case 'X':
            return 0x780;
        case 'Y':
            return 0x1180;
        case 'Z':
            return 0x305;
        default:
            return 0;
    }
}

}  // namespace

// Text must be non-null and zero-terminated. A glyph is size wide and twice size tall, with (top,
// left) as its upper left corner.
void DrawText(const Planes& p, const char* text, int top, int left, int size) {
    const int s = size;
    // Clips each pixel separately, so text may start or run outside the picture. The 64-bit
    // coordinates let the cursor travel far past the edge without overflowing.
    auto put = [&p](int64_t y, int64_t x) {
        if (y < 0 || x < 0 || y >= p.height || x >= p.width) return;
        const size_t at = static_cast<size_t>(y) * p.width + static_cast<size_t>(x);
        p.red[at] = 4095;
        p.green[at] = 0;
        p.blue[at] = 4095;
    };
    int64_t y = top, x = left;
    for (const char* ch = text; *ch != '\0'; ++ch) {
        const int mask = SegmentMask(*ch);
        for (int i = 0; i < s; ++i) {
            if (mask & 0x001) put(y, x + i);
            if (mask & 0x002) put(y + s, x + i);
            if (mask & 0x004) put(y + 2 * s, x + i);
            if (mask & 0x008) put(y + i, x);
            if (mask & 0x010) put(y + s + i, x);
            if (mask & 0x020) put(y + i, x + s);
            if (mask & 0x040) put(y + s + i, x + s);
            // The diagonals move half a column per row, so over s rows they span half the glyph's
            // width and meet the centre line.
            if (mask & 0x080) put(y + i, x + i / 2);
            if (mask & 0x100) put(y + i, x + s - i / 2);
            if (mask & 0x200) put(y + s + i, x + s / 2 - i / 2);
            if (mask & 0x400) put(y + s + i, x + s / 2 + i / 2);
            if (mask & 0x800) put(y + i, x + s / 2);
            if (mask & 0x1000) put(y + s + i, x + s / 2);
        }
        if (*ch == '\r' || *ch == '\n') {
            y += 3 * s;
            x = left;
        } else {
            // The gap is a third of the size but at least 3 pixels: size 6 advances by 9, size 12
            // by 16.
            x += s + std::max(s / 3, 3);
        }
    }
}

// Distinct frame names can give the same result: "a/b" and "a_b" both become "a_b_raw.ppm". A null
// or empty name becomes "untitled_raw.ppm".
std::string RawDumpName(const char* frame_name) {
    std::string name;
    for (const char* c = frame_name; c != nullptr && *c != '\0' && name.size() < 255; ++c) {
        // Unsigned, so bytes above 127 compare as large values and fall outside the plain ranges;
        // a two-byte UTF-8 letter turns into two underscores.
        const unsigned char u = static_cast<unsigned char>(*c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                           (u >= '0' && u <= '9') || u == '_' || u == '-' || u == '.';
        name.push_back(plain ? static_cast<char>(u) : '_');
    }
    // ".." (or a name made only of dots) would step out of or name the folder.
    for (size_t pos = name.find(".."); pos != std::string::npos; pos = name.find("..", pos))
        name.replace(pos, 2, "__");
    if (name.empty()) name = "untitled";
    return name + "_raw.ppm";
}

}  // namespace pipeline
