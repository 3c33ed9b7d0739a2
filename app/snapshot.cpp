// The snapshot: the camera takes a picture at once; it is saved as the first
// free "SNAP%04d.JPG" in the image folder's "Snapshots" folder, which the
// browser then shows, and the viewer shows the new picture.
#include <chrono>
#include <thread>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/image_viewer.h"
#include "app/main_frame.h"
#include "app/picture_source.h"
#include "app/thumbnail_thread.h"
#include "camera/connection_check.h"
#include "camera/jobs/picture_naming.h"

namespace jobs = lumacrest::jobs;

// Prepares and selects the folder before using the camera, so a folder problem ends the command
// with no picture taken. The saved file then reaches the list through an ordinary folder load,
// which is waited for here because the viewer needs the item's position.
void MainFrame::TakeSnapshot() {
    wxWindow* button = viewer ? viewer->FindWindow(vwid::Snapshot) : nullptr;
    if (button) button->Disable();
    // Each way out below must call this, or the button would stay disabled.
    auto finish = [this, button] {
        if (button) button->Enable();
        selectionLocked = false;
    };
    auto warn = [this](const wxString& text) {
        wxMessageBox(text, wxEmptyString, wxOK | wxICON_WARNING, this);
    };

    if (!EnsureCamera(CHECK_ALL) || !pictureSource) return finish();
    const wxString folder = browser->snapshotFolder;
    if (!wxDirExists(folder)) {
        if (!wxMkdir(folder, 0777)) {
            warn(wxString::Format(_("Error creating directory \"%s\""), folder));
            return finish();
        }
        // The tree must learn of the new folder before it is selected by name below.
        BuildFolderTree();
    }
    if (!SelectFolderByName("Snapshots")) {
        warn(wxString::Format(_("Error changing to directory \"%s\""), "Snapshots"));
        return finish();
    }
    jobs::RgbPicture picture;
    if (!pictureSource->Capture(picture)) {
        warn(_("Error taking snapshot"));
        return finish();
    }
    const std::string name = jobs::NextSnapshotFileName(folder.utf8_string());
    const wxString fileName = wxString::FromUTF8(name);
    jobs::SavePicture(picture, jobs::PictureFormat::Jpeg,
                      jobs::JoinPath(folder.utf8_string(), name));

    selectionLocked = true;
    browser->currentFolder = "Snapshots";
    LoadFolder(fileName);
    {
        // The list fills from the event loop; no command or close may start meanwhile.
        wxWindowDisabler noInput;
        ++commandWaits;
        // The thread hands its results over as events for this window, so they must be processed
        // while waiting. The short sleep keeps the loop from using a whole processor.
        while (thumbnailThread && thumbnailThread->IsRunning()) {
            wxTheApp->ProcessPendingEvents();
            wxYield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The thread may post its last updates after the loop's final pass and then end; this pass
        // applies them before the list is searched.
        wxTheApp->ProcessPendingEvents();
        wxYield();
        --commandWaits;
    }
    selectionLocked = false;
    if (CloseIfAsked()) return finish();
    if (viewer) ShowViewer(true);
    // The list is in name order, so the new picture need not be last and is looked up by its
    // label.
    for (long i = 0; i < imageList->GetItemCount(); ++i) {
        if (imageList->GetItemText(i) == fileName) {
            if (viewer) {
                ShowViewer(true);
                viewer->ShowImage(static_cast<int>(i));
            }
        }
    }
    finish();
}
