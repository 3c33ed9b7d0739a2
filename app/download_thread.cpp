/*
 * Runs one download on a worker thread, from filling in the dialog to the closing messages. The
 * worker waits for Start or Cancel by polling the dialog's flags, then either runs the shared
 * download loop or gives up and has the empty folder removed. Changes to controls travel as
 * closures through the dialog's event queue and run on the main thread, so the dialog must outlive
 * the worker.
 */
#include "app/download_thread.h"

#include <chrono>
#include <thread>

#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/download_dialog.h"
#include "app/main_frame.h"
#include "app/picture_source.h"

namespace jobs = lumacrest::jobs;

namespace {

// Pads to at least three digits: 7 becomes "007", while 1234 stays "1234".
wxString Count3(unsigned n) {
    return wxString::Format("%03u", n);
}

// The dialog's side of the shared loop: every call posts its update.
class DialogView : public jobs::DownloadView {
  public:
    DialogView(std::function<void(std::function<void()>)> post, DownloadDialog& dialog,
               MainFrame& frame, wxThread& thread)
        : post_(std::move(post)), dialog_(dialog), frame_(frame), thread_(thread) {}

    void Started(unsigned total) override {
        // The closures in this class capture the dialog pointer and plain values, never the view
        // itself: they run later on the main thread, when the view may already be gone.
        post_([d = &dialog_, total] {
            d->totalGauge->SetRange(static_cast<int>(total));
            d->totalGauge->SetValue(0);
            d->count->SetLabel(wxString::FromUTF8(jobs::FormatCount(0, total)));
            d->internal->Disable();
            d->card->Disable();
            d->startButton->Disable();
            d->deleteAfterBox->Disable();
        });
    }
    void PictureProgress(int receivedKb, int expectedKb) override {
        post_([d = &dialog_, receivedKb, expectedKb] {
            d->currentGauge->SetRange(expectedKb);
            // A picture can turn out larger than expected, and a gauge value must not exceed its
            // range: 130 KB received of 120 expected shows as 120.
            d->currentGauge->SetValue(std::min(receivedKb, expectedKb));
        });
    }
    void PictureSaved(const jobs::DownloadStep& step) override {
        const wxString name = wxFileNameFromPath(wxString::FromUTF8(step.savedPath));
        // The step is captured by copy, since the caller's object need not exist any more when the
        // main thread gets here.
        post_([d = &dialog_, f = &frame_, step, name] {
            d->totalGauge->SetValue(static_cast<int>(step.done));
            d->count->SetLabel(wxString::FromUTF8(jobs::FormatCount(step.done, step.total)));
            d->timeLeft->SetLabel(wxString::FromUTF8(step.timeLeft));
            f->LoadFolder(name);
        });
    }
    // Two sources end the run: the user through the dialog's flag, and the owner through a request
    // to stop the thread.
    bool CancelRequested() override { return dialog_.cancelRequested || thread_.TestDestroy(); }

  private:
    std::function<void(std::function<void()>)> post_;
    DownloadDialog& dialog_;
    MainFrame& frame_;
    wxThread& thread_;
};

}  // namespace

DownloadThread::DownloadThread(const DownloadJob& job) : job_(job) {}

// CallAfter only queues the closure and returns. The worker must never wait for the main thread,
// because that thread may itself be waiting for the worker to end, and both would hang.
template <typename F>
void DownloadThread::Post(F&& update) {
    // Everything goes through the dialog's queue, so updates keep their order.
    job_.dialog->CallAfter(std::forward<F>(update));
}

wxThread::ExitCode DownloadThread::Entry() {
    Prepare();
    if (WaitForStart()) {
        Download();
    } else {
        Abandon();
    }
    return nullptr;
}

void DownloadThread::Prepare() {
    DownloadDialog* d = job_.dialog;
    // The flags are cleared before the update that shows the dialog is posted, so no click made in
    // the visible dialog is lost.
    d->startRequested = false;
    d->cancelRequested = false;
    const unsigned internal = job_.internalCount;
    const unsigned card = job_.cardCount;
    Post([d, internal, card] {
        d->internalCount->SetLabel(Count3(internal));
        d->cardCount->SetLabel(Count3(card));
        d->internal->Enable(internal > 0);
        d->internal->SetValue(internal > 0);
        // Ticking the box from code sends no click event, so the Start button has to be enabled
        // explicitly.
        d->startButton->Enable();
        d->cancelButton->Enable();
        d->deleteAfterBox->Enable();
        d->Show();
    });
}

bool DownloadThread::WaitForStart() {
    DownloadDialog* d = job_.dialog;
    while (!TestDestroy() && !d->cancelRequested && !d->startRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked again after the loop so that a cancel wins when both buttons were pressed within one
    // 10 ms pause.
    return !TestDestroy() && !d->cancelRequested;
}

void DownloadThread::Download() {
    DownloadDialog* d = job_.dialog;
    jobs::DownloadOptions options;
    options.targetFolder = job_.targetFolder.utf8_string();
    // Only ticked sources count: with 12 internal pictures ticked and 5 on an unticked card, the
    // total is 12.
    options.total =
        (d->internalTicked ? job_.internalCount : 0) + (d->cardTicked ? job_.cardCount : 0);
    options.deleteAfter = d->deleteAfter;
    job_.pictures->Begin(options.deleteAfter);
    DialogView view([this](std::function<void()> update) { Post(std::move(update)); }, *d,
                    *job_.mainWindow, *this);
    const jobs::DownloadResult result =
        jobs::RunDownload(*job_.pictures, view, options, job_.clock);

    MainFrame* frame = job_.mainWindow;
    const unsigned done = result.done;
    const unsigned total = result.total;
    // A picture that stays on the camera after its file was saved is reported
    // even when the count is complete.
    const bool deleteFailed = result.end == jobs::DownloadEnd::DeleteFailed;
    // Captures copies and no thread members, because the worker may have ended by the time this
    // runs. A cancelled run is reported too: stopping after 5 of 12 pictures shows the first
    // message. The dialog is hidden once the boxes are dismissed.
    Post([d, frame, done, total, deleteFailed] {
        if (done != total) {
            wxMessageBox(wxString::Format(_("Error: Only %d of %d images downloaded"),
                                          static_cast<int>(done), static_cast<int>(total)),
                         wxEmptyString, wxOK | wxICON_WARNING, frame);
        }
        if (deleteFailed) {
            wxMessageBox(_("Error deleting images from internal storage"), wxEmptyString,
                         wxOK | wxICON_WARNING, frame);
        }
        d->Hide();
    });
}

void DownloadThread::Abandon() {
    // The folder made for this download is still empty. When the window is closing there is
    // no browser left to update; otherwise the main thread removes the folder, so that the
    // thumbnail loader never finds it gone while listing it.
    if (TestDestroy()) {
        wxRmdir(job_.targetFolder);
        return;
    }
    DownloadDialog* d = job_.dialog;
    MainFrame* frame = job_.mainWindow;
    const wxString folder = job_.targetFolder;
    Post([d, frame, folder] {
        d->Hide();
        frame->RemoveAbandonedDownloadFolder(folder);
    });
}
