#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/string.h>

class ImageViewer;

// One picture to append to the list.
struct AppendRequest {
    std::string folderPath;  // full path with trailing separator
    std::string name;
};

// What the picture loader is asked to do next. A whole-folder load replaces
// every append asked before it, because re-reading the folder finds them.
struct LoadRequests {
    bool wholeFolder = false;
    std::string folderPath;  // of the whole-folder load, trailing separator
    std::vector<AppendRequest> appends;

    bool Empty() const { return !wholeFolder && appends.empty(); }
};

// State of the image browser, shared by the main window and the thumbnail thread.
// The thread reads only `requests` (under `requestLock`); the list control
// and its image lists are touched on the main thread only.
struct BrowserState {
    explicit BrowserState(wxListCtrl* pictureList);

    wxListCtrl* list;
    ImageViewer* viewer = nullptr;
    wxString imageFolder;
    wxString snapshotFolder;
    wxString currentFolder;
    wxString pendingFile;
    wxString separator = "/";
    std::vector<std::uint8_t> placeholder;  // 128 x 128 RGB, every byte 192

    // The list's present image lists (thumbnails, page icons); owned here.
    std::unique_ptr<wxImageList> largeImages;
    std::unique_ptr<wxImageList> smallImages;

    std::mutex requestLock;
    LoadRequests requests;  // guarded by requestLock
    bool busy = false;      // guarded by requestLock
    std::atomic<bool> restart{false};

    // imageFolder + separator + currentFolder + separator.
    wxString FolderPath() const;
    // FolderPath() + the label of the given item.
    wxString PicturePath(const wxString& label) const;
};
