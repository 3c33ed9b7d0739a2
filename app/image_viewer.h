// The viewer: one picture of the listed folder, scaled down to fit, with its
// path, navigation, a slideshow, rotation and Save As.
#pragma once

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/gdicmn.h>
#include <wx/timer.h>

class MainFrame;
class wxButton;
class wxSlider;
class wxStaticBitmap;
class wxStaticText;
struct BrowserState;

namespace vwid {
enum : int {
    First = 10039,
    Previous = 10040,
    Next = 10041,
    Last = 10042,
    Snapshot = 10043,
    StartStop = 10044,
    SpeedLabel = 10045,
    Speed = 10046,
    SpeedText = 10047,
    Line = 10048,
    Picture = 10049,
    Path = 10050,
    SaveAs = 10051,
    RotateLeft = 10052,
    RotateRight = 10053,
    Close = 10054,
};
}  // namespace vwid

inline constexpr int kSlideshowTimerId = 1;

// The size a W x H picture is shown at in a w x h area: unchanged when it fits
// (pictures are never enlarged), else scaled down to fit, keeping its shape.
wxSize FitPicture(int W, int H, int w, int h);

class ImageViewer : public wxDialog {
  public:
    ImageViewer(MainFrame* mainWindow, BrowserState& browser, const wxString& title,
                const wxPoint& position);

    bool Show(bool show = true) override;
    void ShowImage(int index);

    int CurrentIndex() const { return current_; }
    bool SlideshowRunning() const;
    const wxBitmap& ShownPicture() const { return shown_; }
    wxTimer& SlideshowTimer() { return timer_; }
    // The picture area: position and size in the window.
    wxRect PictureArea() const;

  private:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnTick(wxTimerEvent& event);
    void OnFirst(wxCommandEvent& event);
    void OnPrevious(wxCommandEvent& event);
    void OnNext(wxCommandEvent& event);
    void OnLast(wxCommandEvent& event);
    void OnSnapshot(wxCommandEvent& event);
    void OnStartStop(wxCommandEvent& event);
    void OnSpeed(wxScrollEvent& event);
    void OnSaveAs(wxCommandEvent& event);
    void OnRotateLeft(wxCommandEvent& event);
    void OnRotateRight(wxCommandEvent& event);
    void OnCloseButton(wxCommandEvent& event);

    int PictureCount() const;
    void EnableEditing(bool enable);

    MainFrame* mainWindow_;
    BrowserState& browser_;
    wxTimer timer_;
    wxBitmap shown_;
    int current_ = -1;

    wxButton* startStop_ = nullptr;
    wxSlider* speed_ = nullptr;
    wxStaticText* speedText_ = nullptr;
    wxStaticBitmap* area_ = nullptr;
    wxStaticText* path_ = nullptr;
    wxButton* saveAs_ = nullptr;
    wxButton* rotateLeft_ = nullptr;
    wxButton* rotateRight_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};
