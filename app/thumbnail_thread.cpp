/*
 * Fills the picture list from a worker thread that does not touch the list itself. Entry takes
 * queued requests out of the shared BrowserState, reads names, decodes pictures and posts the
 * results as closures to the main window, where PictureListUpdater applies them. Their order
 * matters: the list is reset, names go in with placeholders, then thumbnails replace those by
 * index. requestLock guards the queue and the busy flag, while restart cuts a folder load short
 * and the abandoned flag drops updates already posted.
 */
#include "app/thumbnail_thread.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <wx/bitmap.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/browser_rules.h"
#include "app/tree_icons.h"

namespace fs = std::filesystem;

// Spelling must match exactly, so "a.Jpg" fits no pattern. The suffixes are equally long and all
// different, so a name matches one at most and is never listed twice.
const std::vector<std::string>& PicturePatterns() {
    // Upper case first; on GTK the lower-case spellings are pictures too.
    static const std::vector<std::string> patterns = {
        ".BMP", ".JPG", ".PNG", ".GIF", ".PCX", ".PNM", ".TIF",
        ".bmp", ".jpg", ".png", ".gif", ".pcx", ".pnm", ".tif",
    };
    return patterns;
}

namespace {

// The length test must come first: for a name shorter than the suffix the subtraction would wrap
// round and compare would throw.
bool EndsWith(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> ScanPictureNames(const std::string& folderPath,
                                          const std::function<bool()>& stop, bool* opened) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error_code, a folder that cannot be opened is reported through `opened` instead of
    // an exception. An empty result with `opened` true can still mean a stop, so the caller has to
    // ask again.
    fs::directory_iterator it(fs::path(folderPath), ec);
    *opened = !ec;
    if (ec) return {};
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;  // hidden
        std::error_code typeError;
        // Links to regular files count too, as the check follows them. An entry whose type cannot
        // be read is left out.
        if (!entry.is_regular_file(typeError)) continue;
        files.push_back(std::move(name));
    }
    std::vector<std::string> names;
    for (const auto& pattern : PicturePatterns()) {
        if (stop()) return {};
        for (const auto& name : files) {
            if (EndsWith(name, pattern)) names.push_back(name);
        }
    }
    // The names were gathered pattern by pattern; sorting mixes the types again.
    SortAscendingBytes(names);
    return names;
}

PictureListUpdater::PictureListUpdater(BrowserState& state, std::function<void(int)> showImage)
    : state_(state), showImage_(std::move(showImage)) {}

// SetImageList does not take ownership, so the lists in state_ must live as long as the control
// uses them.
void PictureListUpdater::HandImageLists() {
    state_.list->SetImageList(state_.largeImages.get(), wxIMAGE_LIST_NORMAL);
    state_.list->SetImageList(state_.smallImages.get(), wxIMAGE_LIST_SMALL);
}

void PictureListUpdater::Reset() {
    state_.list->DeleteAllItems();
    auto large = std::make_unique<wxImageList>(kThumbnailSize, kThumbnailSize, false);
    auto small = std::make_unique<wxImageList>(16, 16, true);
    // The control gets the new lists before the assignments below free the old ones, so it never
    // points at a destroyed list.
    state_.list->SetImageList(large.get(), wxIMAGE_LIST_NORMAL);
    state_.list->SetImageList(small.get(), wxIMAGE_LIST_SMALL);
    state_.largeImages = std::move(large);
    state_.smallImages = std::move(small);
}

void PictureListUpdater::InsertNames(const std::vector<std::string>& names) {
    if (!state_.largeImages || !state_.smallImages) Reset();
    // The last argument makes wxImage use the placeholder bytes in place without freeing them, so
    // they must cover the full square at three bytes per pixel.
    const wxBitmap placeholder(wxImage(kThumbnailSize, kThumbnailSize,
                                       const_cast<unsigned char*>(state_.placeholder.data()),
                                       true));
    const wxBitmap page = TreeIcon(TreeIconKind::Page);
    state_.list->Freeze();
    for (size_t i = 0; i < names.size(); ++i) {
        const long index = static_cast<long>(i);
        // Both image lists grow by one per name, so item i shows image i in either view. This
        // needs the lists to be empty at the start, which the Reset posted before ensures.
        state_.largeImages->Add(placeholder);
        state_.smallImages->Add(page);
        state_.list->InsertItem(index, wxString::FromUTF8(names[i]), static_cast<int>(index));
    }
    state_.list->Thaw();
    HandImageLists();
    if (!names.empty()) {
        if (state_.viewer && showImage_) showImage_(0);
    } else if (state_.viewer && showImage_) {
        showImage_(-1);
    }
}

void PictureListUpdater::SetThumbnail(long index, const ThumbnailPixels& pixels) {
    // `index` counts image-list entries, which deleting items does not remove.
    if (!state_.largeImages || index < 0 || index >= state_.largeImages->GetImageCount()) return;
    state_.largeImages->Replace(static_cast<int>(index), wxBitmap(ThumbnailImage(pixels)));
    const long item = ItemShowingImage(static_cast<int>(index));
    if (item >= 0) state_.list->RefreshItem(item);
}

// Say five items were inserted and items 1 and 2 deleted, leaving images 0, 3, 4. Image 4 is
// sought from position min(4, 2) = 2 and found there. Image 2 is sought from position 2 as well,
// passes images 4 and 3, meets the smaller 0 and gives -1.
long PictureListUpdater::ItemShowingImage(int image) const {
    // Items keep the order of their images and only deletions move them, so
    // the item showing image i sits at position i or before it.
    for (long i = std::min<long>(image, state_.list->GetItemCount() - 1); i >= 0; --i) {
        wxListItem item;
        item.SetId(i);
        item.SetMask(wxLIST_MASK_IMAGE);
        if (!state_.list->GetItem(item)) return -1;
        if (item.GetImage() == image) return i;
        if (item.GetImage() < image) return -1;
    }
    return -1;
}

bool PictureListUpdater::Listed(const wxString& label) const {
    for (long i = 0; i < state_.list->GetItemCount(); ++i) {
        if (state_.list->GetItemText(i) == label) return true;
    }
    return false;
}

void PictureListUpdater::Append(const std::string& name, const ThumbnailPixels& pixels) {
    const wxString label = wxString::FromUTF8(name);
    // The folder read may have found the file already; what the list holds now
    // decides, as deletions and renames free names for new files.
    if (Listed(label)) return;
    if (!state_.largeImages || !state_.smallImages) Reset();
    const long m = state_.list->GetItemCount();
    // Deleted items leave their images behind, so the new image's index is
    // the image list's own, not the item's.
    const int image = state_.largeImages->Add(wxBitmap(ThumbnailImage(pixels)));
    // Each picture takes one entry in both lists, so that the same index serves the large and the
    // small view.
    state_.smallImages->Add(TreeIcon(TreeIconKind::Page));
    HandImageLists();
    state_.list->InsertItem(m, label, image);
    if (m == 0 && state_.viewer && showImage_) showImage_(0);
    state_.list->EnsureVisible(m);
    state_.list->RefreshItem(m);
}

void PictureListUpdater::DirectoryNotFound(const wxString& folderPath) {
    wxMessageBox(wxString::Format(_("Error: Directory \"%s\" not found"), folderPath), _("Message"),
                 wxOK | wxICON_NONE, nullptr);
}

ThumbnailThread::ThumbnailThread(BrowserState& state, wxEvtHandler& mainWindow,
                                 PictureListUpdater& updater)
    : state_(state),
      mainWindow_(mainWindow),
      updater_(updater),
      abandoned_(std::make_shared<std::atomic<bool>>(false)) {}

template <typename F>
void ThumbnailThread::Post(F&& apply) {
    // The closure shares ownership of the flag because it may run after this thread object is
    // gone. The flag is read when the closure runs, on the main thread, so Abandon also stops
    // updates already queued.
    mainWindow_.CallAfter([abandoned = abandoned_, apply = std::forward<F>(apply)]() mutable {
        if (!abandoned->load()) apply();
    });
}

// Used for folder loads only: a restart ends the load but not the thread, whose loop then picks up
// the newer request.
bool ThumbnailThread::Stopping() {
    return TestDestroy() || state_.restart.load();
}

wxThread::ExitCode ThumbnailThread::Entry() {
    for (;;) {
        LoadRequests work;
        {
            std::lock_guard<std::mutex> lock(state_.requestLock);
            // The queue is found empty and busy cleared under one lock, so a request queued under
            // that lock is either seen here or finds busy already false.
            if (TestDestroy() || state_.requests.Empty()) {
                state_.busy = false;
                return 0;
            }
            work = std::move(state_.requests);
            state_.requests = LoadRequests{};
            // Cleared while the batch is taken, so a restart asked for later still interrupts the
            // load below.
            state_.restart = false;
        }
        if (work.wholeFolder) LoadWholeFolder(work.folderPath);
        for (const auto& append : work.appends) {
            // Asks TestDestroy rather than Stopping, so a restart does not lose appends already
            // taken from the queue.
            if (TestDestroy()) break;
            AppendOne(append);
        }
    }
}

void ThumbnailThread::LoadWholeFolder(const std::string& folderPath) {
    // The closures capture this pointer instead of the thread, which they may outlive; the updater
    // itself must still exist when they run.
    PictureListUpdater* updater = &updater_;
    Post([updater] { updater->Reset(); });

    std::error_code ec;
    if (!fs::is_directory(fs::path(folderPath), ec)) {
        const wxString shown = wxString::FromUTF8(folderPath);
        Post([updater, shown] { updater->DirectoryNotFound(shown); });
        return;
    }
    bool opened = false;
    std::vector<std::string> names = ScanPictureNames(
        folderPath, [this] { return Stopping(); }, &opened);
    // A stop also yields an empty list of names. Posting that would look like an empty folder and
    // clear the viewer.
    if (!opened || Stopping()) return;
    Post([updater, names] { updater->InsertNames(names); });
    // Pictures are decoded on every processor; each thumbnail goes to the list
    // as soon as it is made.
    std::vector<std::string> paths;
    paths.reserve(names.size());
    // The parts are joined as they are, so folderPath must end with a separator. Paths keep the
    // order of names, which makes i below the image index too.
    for (const auto& name : names) paths.push_back(folderPath + name);
    MakeThumbnails(
        paths, ThumbnailWorkers(), [this] { return Stopping(); },
        [this, updater](size_t i, ThumbnailPixels&& pixels) {
            // This runs on several decoding threads at once, which CallAfter permits. Thumbnails
            // may arrive in a different order, as each carries its index, but all come after the
            // names posted above.
            Post([updater, i, p = std::move(pixels)] {
                updater->SetThumbnail(static_cast<long>(i), p);
            });
        });
}

void ThumbnailThread::AppendOne(const AppendRequest& request) {
    auto pixels = LoadThumbnail(request.folderPath + request.name);
    if (!pixels) return;  // nothing is appended
    PictureListUpdater* updater = &updater_;
    Post([updater, name = request.name, p = std::move(*pixels)] { updater->Append(name, p); });
}
