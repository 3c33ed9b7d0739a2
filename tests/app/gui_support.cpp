/*
 * Stands in for the user of the main window: it writes sample pictures and settings, builds the
 * window on them, sends the events that clicks and typing would cause, and reads back what the
 * tree and the list show. Results that other threads queue for the window take effect only while
 * Pump runs the event loop, so the helpers for menus, selection and label edits pump before they
 * return. SetUp must put the settings and the image folder in place before OpenWindow builds the
 * window, and TearDown closes the window before it removes the folder.
 */
#include "gui_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <wx/config.h>
#include <wx/stdpaths.h>

#include "app/command_ids.h"
#include "app/settings_dialogs.h"
#include "app/thumbnail_thread.h"

namespace fs = std::filesystem;

Answer<wxMessageDialog> Message(const wxString& text, long style, int reply,
                                const wxString& caption) {
    // Captures by value, because the answer is called after this function has returned.
    return Answer<wxMessageDialog>([=](wxMessageDialog* box) {
        EXPECT_EQ(box->GetMessage(), text);
        const long shown = box->GetMessageDialogStyle();
        // Compares only the requested bits, so a box with further style bits still passes.
        EXPECT_EQ(shown & style, style) << "style " << std::hex << shown;
        if (!caption.empty()) {
            EXPECT_EQ(box->GetCaption(), caption);
        }
        return reply;
    });
}

int Press(wxDialog* dialog, int buttonId) {
    wxCommandEvent click(wxEVT_BUTTON, buttonId);
    click.SetEventObject(dialog->FindWindow(buttonId));
    dialog->ProcessWindowEvent(click);
    return buttonId;
}

std::string MakeFolder(const std::string& path) {
    fs::create_directories(path);
    return path;
}

void WritePicture(const std::string& path, int w, int h, wxBitmapType type) {
    wxImage image(w, h);
    // Red climbs from left to right and green from top to bottom: at width 200 red runs from 40 to
    // 239, so it fits a byte. No channel falls below 40, which sets the picture apart from black
    // margins.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            image.SetRGB(x, y, static_cast<unsigned char>(40 + (x * 200) / w),
                         static_cast<unsigned char>(40 + (y * 200) / h),
                         static_cast<unsigned char>(((x / 16 + y / 16) % 2) ? 220 : 60));
        }
    }
    ASSERT_TRUE(image.SaveFile(wxString::FromUTF8(path), type)) << path;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
    return fs::exists(path);
}

std::string ReadHead(const std::string& path, size_t n) {
    // A file shorter than n gives a shorter string, and one that can't be opened gives an empty
    // string, because gcount is then 0.
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

// Several rounds, because handling one event may queue another.
void Pump() {
    for (int i = 0; i < 3; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
}

bool PumpUntil(const std::function<bool()>& done, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ResetSettings(const std::vector<std::pair<wxString, wxString>>& keys) {
    // The old store goes first: deleting it can write pending values to the file, which would
    // bring the file back if it were removed earlier.
    delete wxConfigBase::Set(nullptr);
    const wxString file =
        wxStandardPaths::Get().GetUserConfigDir() + "/" + wxTheApp->GetAppName() + ".conf";
    if (wxFileExists(file)) wxRemoveFile(file);
    wxConfigBase* config = wxConfigBase::Get();
    for (const auto& [key, value] : keys) config->Write(key, value);
    config->Flush();
}

wxString Setting(const wxString& key) {
    wxString value;
    wxConfigBase::Get()->Read(key, &value);
    return value;
}

wxString CatalogFolder() {
    const char* folder = std::getenv("LUMACREST_CATALOGS");
    return folder ? wxString::FromUTF8(folder) : wxString();
}

void MainWindowTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "lumacrest-gui-XXXXXX").string();
    root = mkdtemp(pattern.data());
    imageDir = MakeFolder(root + "/images");
    ResetSettings({{kLanguageKey, "en"}, {kImageDirKey, wxString::FromUTF8(imageDir)}});
}

void MainWindowTest::OpenWindow() {
    frame = new MainFrame("PIXAVERA Photo Album", wxPoint(50, 50), wxSize(800, 600));
    frame->Show();
    Pump();
}

// Destroy only marks the window for deletion and idle processing deletes it, hence ProcessIdle.
// Clearing the pointer lets TearDown call this again after a test has closed the window itself.
void MainWindowTest::CloseWindow() {
    if (!frame) return;
    frame->Destroy();
    frame = nullptr;
    Pump();
    wxTheApp->ProcessIdle();
}

void MainWindowTest::TearDown() {
    CloseWindow();
    // A fresh object keeps one test's language out of the next.
    wxTranslations::Set(new wxTranslations);
    fs::remove_all(root);
}

void MainWindowTest::WaitForLoader() {
    ASSERT_TRUE(PumpUntil(
        [this] { return !frame->thumbnailThread || !frame->thumbnailThread->IsRunning(); }));
    // The loader's last results may still be queued when its thread has ended.
    Pump();
}

void MainWindowTest::SelectFolder(const wxString& name) {
    ASSERT_TRUE(frame->SelectFolderByName(name)) << name;
    Pump();
    WaitForLoader();
}

std::vector<wxString> MainWindowTest::TreeChildren() {
    std::vector<wxString> labels;
    wxTreeItemIdValue cookie;
    for (auto child = frame->folderTree->GetFirstChild(frame->rootItem, cookie); child.IsOk();
         child = frame->folderTree->GetNextChild(frame->rootItem, cookie)) {
        labels.push_back(frame->folderTree->GetItemText(child));
    }
    return labels;
}

std::vector<wxString> MainWindowTest::ListLabels() {
    std::vector<wxString> labels;
    for (long i = 0; i < frame->imageList->GetItemCount(); ++i) {
        labels.push_back(frame->imageList->GetItemText(i));
    }
    return labels;
}

void MainWindowTest::SelectItems(const std::vector<long>& indexes) {
    for (long i = 0; i < frame->imageList->GetItemCount(); ++i) {
        frame->imageList->SetItemState(i, 0, wxLIST_STATE_SELECTED);
    }
    for (long i : indexes) {
        frame->imageList->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    frame->imageList->SetFocus();  // as a click in the list would
    Pump();
}

void MainWindowTest::SendMenu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    frame->ProcessWindowEvent(event);
    Pump();
}

void MainWindowTest::EditPictureLabel(long index, const wxString& typed) {
    // Sends only the event that ends an edit; no edit field opens. The window's handler decides
    // the final label: typing "B2" over "B.png" gives "B2.png".
    wxListEvent end(wxEVT_LIST_END_LABEL_EDIT, cmd::PictureList);
    end.SetEventObject(frame->imageList);
    end.SetIndex(index);
    wxListItem item;
    item.SetId(index);
    item.SetText(typed);
    end.SetItem(item);
    frame->imageList->GetEventHandler()->ProcessEvent(end);
    Pump();
}
