// The download's record and its worker thread. The worker waits for "Start
// Download", runs the shared download loop and posts every change of the
// dialog and of the picture list to the main thread, in the loop's order.
#pragma once

#include <string>

#include <wx/string.h>

#include "app/stoppable_thread.h"
#include "camera/jobs/download_runner.h"

class Camera;
class DownloadDialog;
class MainFrame;
class PictureSource;

struct DownloadJob {
    wxString imageFolder;
    wxString targetFolder;  // ends in the path separator
    Camera* camera = nullptr;
    PictureSource* pictures = nullptr;
    DownloadDialog* dialog = nullptr;
    MainFrame* mainWindow = nullptr;
    unsigned internalCount = 0;
    unsigned cardCount = 0;
    // The clock of the time estimate (tests replace it).
    lumacrest::jobs::MillisecondClock clock = lumacrest::jobs::SteadyClock();
};

class DownloadThread : public StoppableThread {
  public:
    // The job must outlive the thread; it is copied at the start of the run.
    explicit DownloadThread(const DownloadJob& job);

  protected:
    ExitCode Entry() override;

  private:
    void Prepare();
    bool WaitForStart();
    void Download();
    void Abandon();
    template <typename F>
    void Post(F&& update);

    DownloadJob job_;
};
