/*
 * Turns small character maps into the bitmaps for the folder tree. The caller's kind selects a
 * map, whose characters are painted as colours into an image, with one reserved colour marking the
 * see-through pixels. The image is then converted to a bitmap. Nothing is cached, so each request
 * paints its picture again.
 */
#include "app/tree_icons.h"

#include <wx/image.h>

namespace {

// Each picture is drawn from a 16 x 16 character map: '.' transparent,
// 'k' outline, 'y' folder body, 'l' folder front, 'w' paper, 'g' fold.
const char* const kClosedFolder[16] = {
    "................", "................", "..kkkkk.........", ".kyyyyyk........",
    "kyyyyyyykkkkkkk.", "kyyyyyyyyyyyyyyk", "kyyyyyyyyyyyyyyk", "kyyyyyyyyyyyyyyk",
    "kyyyyyyyyyyyyyyk", "kyyyyyyyyyyyyyyk", "kyyyyyyyyyyyyyyk", "kyyyyyyyyyyyyyyk",
    "kyyyyyyyyyyyyyyk", ".kkkkkkkkkkkkkk.", "................", "................",
};
const char* const kOpenFolder[16] = {
    "................", "................", "..kkkkk.........", ".kyyyyyk........",
    "kyyyyyyykkkkkk..", "kyyyyyyyyyyyyyk.", "kyykkkkkkkkkkkkk", "kyklllllllllllk.",
    "kyklllllllllllk.", "kklllllllllllk..", "kklllllllllllk..", "kllllllllllllk..",
    "klllllllllllk...", ".kkkkkkkkkkkk...", "................", "................",
};
const char* const kPage[16] = {
    "..kkkkkkkkk.....", "..kwwwwwwwkk....", "..kwwwwwwwkgk...", "..kwwwwwwwkggk..",
    "..kwwwwwwwkkkkk.", "..kwwwwwwwwwwwk.", "..kwkkkkkkkkwwk.", "..kwwwwwwwwwwwk.",
    "..kwkkkkkkkkwwk.", "..kwwwwwwwwwwwk.", "..kwkkkkkkkkwwk.", "..kwwwwwwwwwwwk.",
    "..kwkkkkkwwwwwk.", "..kwwwwwwwwwwwk.", "..kkkkkkkkkkkkk.", "................",
};

wxBitmap Draw(const char* const rows[16]) {
    wxImage image(16, 16);
    // This only names the transparent colour; the default case below must paint exactly the same
    // one, and no visible colour may equal it.
    image.SetMaskColour(255, 0, 255);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Row first, then column: in kClosedFolder, y = 3 and x = 1 give 'k', so pixel (1, 3)
            // becomes outline. Every row needs 16 characters, or this reads past its end.
            switch (rows[y][x]) {
                case 'k':
                    image.SetRGB(x, y, 64, 48, 0);
                    break;
                case 'y':
                    image.SetRGB(x, y, 240, 200, 80);
                    break;
                case 'l':
                    image.SetRGB(x, y, 255, 228, 140);
                    break;
                case 'w':
                    image.SetRGB(x, y, 255, 255, 255);
                    break;
                case 'g':
                    image.SetRGB(x, y, 200, 200, 200);
                    break;
                // An unknown letter also lands here and leaves a transparent hole.
                default:
                    image.SetRGB(x, y, 255, 0, 255);
                    break;
            }
        }
    }
    return wxBitmap(image);
}

}  // namespace

wxBitmap TreeIcon(TreeIconKind kind) {
    switch (kind) {
        case TreeIconKind::ClosedFolder:
            return Draw(kClosedFolder);
        case TreeIconKind::OpenFolder:
            return Draw(kOpenFolder);
        // Leaves the switch for the final return, which also serves values outside the enum.
        case TreeIconKind::Page:
            break;
    }
    return Draw(kPage);
}
