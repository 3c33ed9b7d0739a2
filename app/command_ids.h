#pragma once

// Command and pane ids of the main window. Menu items, the event table and the
// other windows that send commands to the main window all use these numbers.
namespace cmd {
enum : int {
    Exit = 1,
    View = 2,
    SaveAs = 3,
    Delete = 4,
    Rename = 5,
    SelectAll = 6,
    InvertSelection = 7,
    RotateRight = 8,
    RotateLeft = 9,
    ListMode = 10,
    ThumbnailMode = 12,
    Slideshow = 13,
    Refresh = 14,
    About = 15,
    Snapshot = 16,
    Download = 17,
    Configuration = 18,
    UpdateFirmware = 19,
    SramBoot = 20,
    DeleteFirmwareFile = 22,
    RebootCamera = 23,
    Language = 24,
    SaveImagesTo = 25,
    FolderTree = 26,
    PictureList = 27,
};
}  // namespace cmd

// The main window's poll timer, ticked while the connection check waits.
inline constexpr int kPollTimerId = 1;

// Controls of the two settings dialogs.
namespace dlgid {
enum : int {
    Message = 10010,
    LanguageChoice = 10055,
    FolderText = 10056,
    Browse = 10057,
    Cancel = 10058,
};
}  // namespace dlgid
