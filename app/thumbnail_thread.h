#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/event.h>

#include "app/browser_state.h"
#include "app/stoppable_thread.h"
#include "app/thumbnails.h"

// Applies the loader's results to the picture list. Runs on the main thread
// only: the thumbnail thread posts each step here in the order it makes them.
class PictureListUpdater {
  public:
    // showImage: the viewer's ShowImage (index; -1 clears the viewer).
    PictureListUpdater(BrowserState& state, std::function<void(int)> showImage);

    // Empties the list and gives it new, empty image lists.
    void Reset();
    // Inserts every name with a grey placeholder (thumbnail mode) and the page icon.
    void InsertNames(const std::vector<std::string>& names);
    // Puts a finished thumbnail in place of the placeholder of image `index`
    // (the index the folder read gave the picture's item).
    void SetThumbnail(long index, const ThumbnailPixels& pixels);
    // Appends one picture at the end of the list and scrolls it into view,
    // unless an item of that name is in the list now.
    void Append(const std::string& name, const ThumbnailPixels& pixels);
    void DirectoryNotFound(const wxString& folderPath);

  private:
    void HandImageLists();
    // The item showing image `image`; -1 when it was deleted.
    long ItemShowingImage(int image) const;
    bool Listed(const wxString& label) const;

    BrowserState& state_;
    std::function<void(int)> showImage_;
};

// Fills the picture list: reads a folder's names, shows them at once with
// placeholders, then replaces the placeholders by thumbnails one by one; or
// appends single pictures. A whole-folder request that arrives while it works
// makes it start over; appends wait for their turn.
class ThumbnailThread : public StoppableThread {
  public:
    ThumbnailThread(BrowserState& state, wxEvtHandler& mainWindow, PictureListUpdater& updater);

    // Drops every update of this thread that has not reached the list yet
    // (main thread; used when the list is about to show something else).
    void Abandon() { abandoned_->store(true); }

  protected:
    ExitCode Entry() override;

  private:
    bool Stopping();
    void LoadWholeFolder(const std::string& folderPath);
    void AppendOne(const AppendRequest& request);
    template <typename F>
    void Post(F&& apply);

    BrowserState& state_;
    wxEvtHandler& mainWindow_;
    PictureListUpdater& updater_;
    std::shared_ptr<std::atomic<bool>> abandoned_;
};

// The file patterns of the picture list, in the order they are read.
const std::vector<std::string>& PicturePatterns();

// Names of the visible picture files of a folder (patterns above), sorted in
// ascending byte order. Empty on a stop, which `stop` reports.
std::vector<std::string> ScanPictureNames(const std::string& folderPath,
                                          const std::function<bool()>& stop, bool* opened);
