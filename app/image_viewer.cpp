/*
 * Shows one picture of the browser's list at a time and lets the user step through, play, turn and
 * save them. Buttons, timer ticks and resizing lead to ShowImage, which records the list index,
 * loads the file, keeps a scaled copy and requests a repaint; OnPaint then draws that copy over
 * the place of a hidden control. Hiding the window keeps the index, and the picture is loaded
 * again when it is shown. Rotation is done by the main window, which rewrites the file, renews the
 * thumbnail and sends the index back to the viewer.
 */
#include "app/image_viewer.h"

#include <cmath>

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "app/browser_state.h"
#include "app/main_frame.h"
#include "app/save_formats.h"
#include "app/thumbnails.h"

// Each side is computed from the other at full width and at full height, and the one that stays
// inside wins. For 4000 x 3000 in 640 x 240, hFit is 480, over 240, so the result is 320 x 240.
// For 6000 x 1000 in 640 x 480, hFit is 106 and wFit 2880, so it is 640 x 106. Fractions are cut
// off, so a very thin picture can get a side of 0.
wxSize FitPicture(int W, int H, int w, int h) {
    if (H <= h && W <= w) return {W, H};
    const int hFit = static_cast<int>(static_cast<double>(w) * H / W);
    const int wFit = static_cast<int>(static_cast<double>(h) * W / H);
    if (hFit > h) return {wFit, h};
    if (wFit > w) return {w, hFit};
    if (static_cast<long long>(w) * hFit > static_cast<long long>(h) * wFit) return {w, hFit};
    return {wFit, h};
}

// clang-format off
wxBEGIN_EVENT_TABLE(ImageViewer, wxDialog)
    EVT_PAINT(ImageViewer::OnPaint)
    EVT_SIZE(ImageViewer::OnSize)
    EVT_CLOSE(ImageViewer::OnCloseWindow)
    EVT_TIMER(kSlideshowTimerId, ImageViewer::OnTick)
    EVT_BUTTON(vwid::First, ImageViewer::OnFirst)
    EVT_BUTTON(vwid::Previous, ImageViewer::OnPrevious)
    EVT_BUTTON(vwid::Next, ImageViewer::OnNext)
    EVT_BUTTON(vwid::Last, ImageViewer::OnLast)
    EVT_BUTTON(vwid::Snapshot, ImageViewer::OnSnapshot)
    EVT_BUTTON(vwid::StartStop, ImageViewer::OnStartStop)
    EVT_COMMAND_SCROLL(vwid::Speed, ImageViewer::OnSpeed)
    EVT_BUTTON(vwid::SaveAs, ImageViewer::OnSaveAs)
    EVT_BUTTON(vwid::RotateLeft, ImageViewer::OnRotateLeft)
    EVT_BUTTON(vwid::RotateRight, ImageViewer::OnRotateRight)
    EVT_BUTTON(vwid::Close, ImageViewer::OnCloseButton)
wxEND_EVENT_TABLE()
    // clang-format on

    ImageViewer::ImageViewer(MainFrame* mainWindow, BrowserState& browser, const wxString& title,
                             const wxPoint& position)
    : wxDialog(mainWindow, wxID_ANY, title, position, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX),
      mainWindow_(mainWindow),
      browser_(browser),
      timer_(this, kSlideshowTimerId) {
    auto* column = new wxFlexGridSizer(1, 0, 0);
    column->AddGrowableCol(0);

    auto* top = new wxFlexGridSizer(2, 0, 0);
    top->AddGrowableCol(0);
    top->AddGrowableCol(1);
    auto* navigation = new wxBoxSizer(wxHORIZONTAL);
    navigation->Add(new wxButton(this, vwid::First, "<<", wxDefaultPosition, wxSize(40, 20)));
    navigation->Add(new wxButton(this, vwid::Previous, "<", wxDefaultPosition, wxSize(60, 20)));
    navigation->Add(new wxButton(this, vwid::Next, ">", wxDefaultPosition, wxSize(60, 20)));
    navigation->Add(new wxButton(this, vwid::Last, ">>", wxDefaultPosition, wxSize(40, 20)));
    auto* snapshot =
        new wxButton(this, vwid::Snapshot, _("Snapshot"), wxDefaultPosition, wxSize(20, 20));
    navigation->Add(snapshot);
    top->Add(navigation, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    auto* slideshow = new wxBoxSizer(wxHORIZONTAL);
    startStop_ = new wxButton(this, vwid::StartStop, _("Start Slideshow"), wxDefaultPosition,
                              wxSize(-1, 20));
    slideshow->Add(startStop_, 0, wxALIGN_CENTER_VERTICAL);
    slideshow->Add(
        new wxStaticText(this, vwid::SpeedLabel, _("Speed:"), wxDefaultPosition, wxSize(-1, 20)), 0,
        wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
    // GTK needs more than 20 pixels to draw a scale with ticks: the toolkit picks the height.
    speed_ = new wxSlider(this, vwid::Speed, 4, 2, 10, wxDefaultPosition, wxSize(100, -1),
                          wxSL_HORIZONTAL | wxSL_AUTOTICKS);
    slideshow->Add(speed_, 0, wxALIGN_CENTER_VERTICAL);
    // The slider counts half seconds: its start value 4 is the 2.0 shown here, and its range 2 to
    // 10 means 1 to 5 seconds. The two start values must be changed together.
    speedText_ = new wxStaticText(this, vwid::SpeedText, _("2.0 sec/image"), wxDefaultPosition,
                                  wxSize(-1, 20));
    slideshow->Add(speedText_, 0, wxALIGN_CENTER_VERTICAL);
    top->Add(slideshow, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 3);
    column->Add(top, 0, wxEXPAND);

    column->Add(new wxStaticLine(this, vwid::Line, wxDefaultPosition, wxSize(20, -1)), 0, wxEXPAND);
    wxImage placeholder(640, 480);
    placeholder.SetRGB(wxRect(0, 0, 640, 480), 0x80, 0x80, 0x80);
    area_ = new wxStaticBitmap(this, vwid::Picture, wxBitmap(placeholder), wxDefaultPosition,
                               wxSize(640, 240));
    // The area keeps its place while hidden: the window paints the picture there.
    column->Add(area_, wxSizerFlags(1).Expand().ReserveSpaceEvenIfHidden());
    // Rows count from 0: the controls, the line, then the picture, which takes up all spare
    // height.
    column->AddGrowableRow(2);
    path_ = new wxStaticText(this, vwid::Path, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    column->Add(path_, 0, wxEXPAND | wxALL, 3);
    column->Add(new wxStaticLine(this, vwid::Line, wxDefaultPosition, wxSize(20, -1)), 0, wxEXPAND);

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    saveAs_ = new wxButton(this, vwid::SaveAs, _("Save As..."), wxDefaultPosition, wxSize(-1, 20));
    rotateLeft_ =
        new wxButton(this, vwid::RotateLeft, _("Rotate Left"), wxDefaultPosition, wxSize(-1, 20));
    rotateRight_ =
        new wxButton(this, vwid::RotateRight, _("Rotate Right"), wxDefaultPosition, wxSize(-1, 20));
    bottom->Add(saveAs_, 0, wxALL, 3);
    bottom->Add(rotateLeft_, 0, wxALL, 3);
    bottom->Add(rotateRight_, 0, wxALL, 3);
    bottom->Add(new wxButton(this, vwid::Close, _("Close"), wxDefaultPosition, wxSize(-1, 20)), 0,
                wxALL, 3);
    column->Add(bottom, 0, wxALIGN_CENTER_HORIZONTAL);

    snapshot->Hide();
    SetSizer(column);
    // Fits the window to its controls first, so that the size read next is the smallest usable one
    // and becomes the lower limit for resizing.
    column->SetSizeHints(this);
    SetMinSize(GetSize());
    int displayW = 0;
    int displayH = 0;
    wxDisplaySize(&displayW, &displayH);
    if (displayW >= 1024 && displayH >= 768) {
        SetSize(780, 584);
    } else {
        // A smaller display leaves a margin: 800 x 600 asks for a window of 600 x 400.
        SetSize(displayW - 200, displayH - 200);
    }
}

// The button's label is the only record of the state, so code that changes the label must use the
// same translated text as this test.
bool ImageViewer::SlideshowRunning() const {
    return startStop_->GetLabel() != _("Start Slideshow");
}

// Valid while the control is hidden too, since the sizer keeps its space; the coordinates are
// those OnPaint draws in.
wxRect ImageViewer::PictureArea() const {
    return wxRect(area_->GetPosition(), area_->GetSize());
}

int ImageViewer::PictureCount() const {
    return browser_.list ? browser_.list->GetItemCount() : 0;
}

void ImageViewer::EnableEditing(bool enable) {
    saveAs_->Enable(enable);
    rotateRight_->Enable(enable);
    rotateLeft_->Enable(enable);
}

// The base class must show the window before ShowImage is called, which loads nothing for a hidden
// viewer. Showing it thus loads the index that was set in the meantime.
bool ImageViewer::Show(bool show) {
    if (!show) timer_.Stop();
    startStop_->SetLabel(_("Start Slideshow"));
    EnableEditing(true);
    const bool changed = wxDialog::Show(show);
    if (show && changed) ShowImage(current_);
    return changed;
}

void ImageViewer::ShowImage(int index) {
    current_ = index;
    // A hidden viewer only remembers the index: the picture is read when the
    // viewer is shown, and a hidden window raises no messages.
    if (!IsShown()) return;
    const int n = PictureCount();
    // An empty list or a negative index clears the viewer: the stored bitmap is dropped and the
    // grey control returns. The message about the folder is for an empty list, while a negative
    // index leaves the path blank.
    if (n < 1 || index < 0) {
        if (shown_.IsOk()) {
            shown_ = wxBitmap();
            area_->Show();
        }
        RefreshRect(PictureArea(), true);
        path_->SetLabel(index < 0 ? wxString() : _("No images in selected directory"));
        Layout();
        return;
    }
    // An index past the end leaves the picture and the path on screen as they were, though
    // current_ already holds the new index.
    if (index >= n) return;
    const wxString path = browser_.PicturePath(browser_.list->GetItemText(index));
    if (!wxFileExists(path)) {
        wxMessageBox(wxString::Format(_("Error: Image \"%s\" not found"), path), _("Message"),
                     wxOK | wxCENTRE);
        area_->Show();
        return;
    }
    wxImage image;
    {
        wxLogNull quiet;  // a file that does not decode shows nothing
        image.LoadFile(path, wxBITMAP_TYPE_ANY);
    }
    // Measured anew for each load, since the area changes with the window size.
    const wxRect area = PictureArea();
    if (image.IsOk()) {
        const wxSize fit = FitPicture(image.GetWidth(), image.GetHeight(), area.width, area.height);
        // Rescale needs positive sides, so a side that FitPicture cut down to 0 skips the scaling.
        if (fit != image.GetSize() && fit.x > 0 && fit.y > 0) image.Rescale(fit.x, fit.y);
        shown_ = wxBitmap(image);
    } else {
        shown_ = wxBitmap();
    }
    // The picture is painted on the dialog itself, so the control must be out of the way or it
    // would cover it. The refresh erases the background, which removes the edges of a larger
    // picture shown before.
    area_->Hide();
    RefreshRect(area, true);
    path_->SetLabel(path);
    Layout();
}

void ImageViewer::OnPaint(wxPaintEvent&) {
    // wxWidgets requires the paint DC to be created in a paint handler even when nothing is drawn,
    // so it comes before the test.
    wxPaintDC dc(this);
    if (!shown_.IsOk()) return;
    const wxRect area = PictureArea();
    // Centres the picture: one 320 wide in an area 640 wide starts 320 - 160 = 160 pixels from the
    // area's left edge.
    dc.DrawBitmap(shown_, area.x + area.width / 2 - shown_.GetWidth() / 2,
                  area.y + area.height / 2 - shown_.GetHeight() / 2, false);
}

// Layout comes first so that ShowImage measures the new area. The file is read again because the
// stored copy was already scaled for the old size.
void ImageViewer::OnSize(wxSizeEvent&) {
    Layout();
    ShowImage(current_);
    Refresh();
}

// A close that cannot be vetoed must destroy the window. Otherwise the close is refused and the
// main window is asked to hide the viewer, so the object and its index remain.
void ImageViewer::OnCloseWindow(wxCloseEvent& event) {
    if (!event.CanVeto()) {
        Destroy();
        return;
    }
    event.Veto();
    mainWindow_->ShowViewer(false);
}

void ImageViewer::OnTick(wxTimerEvent&) {
    const int n = PictureCount();
    if (n < 1) return;
    // Wraps from the last picture straight to the first.
    const int next = current_ + 1;
    ShowImage(next >= n ? 0 : next);
}

void ImageViewer::OnFirst(wxCommandEvent&) {
    ShowImage(0);
}

// At the first picture, or with no index set, it rings the bell and shows index 0.
void ImageViewer::OnPrevious(wxCommandEvent&) {
    int next = current_ - 1;
    if (next < 0) {
        next = 0;
        wxBell();
    }
    ShowImage(next);
}

// With 5 pictures and index 4, next becomes 5 and is set back to 4 with a bell. An empty list
// gives -1, which makes ShowImage clear the viewer.
void ImageViewer::OnNext(wxCommandEvent&) {
    const int n = PictureCount();
    int next = current_ + 1;
    if (next >= n) {
        next = n - 1;
        wxBell();
    }
    ShowImage(next);
}

// An empty list gives -1 here as well.
void ImageViewer::OnLast(wxCommandEvent&) {
    ShowImage(PictureCount() - 1);
}

void ImageViewer::OnSnapshot(wxCommandEvent&) {
    mainWindow_->TakeSnapshot();
}

void ImageViewer::OnStartStop(wxCommandEvent&) {
    if (SlideshowRunning()) {
        startStop_->SetLabel(_("Start Slideshow"));
        timer_.Stop();
        EnableEditing(true);
    } else {
        startStop_->SetLabel(_("Stop Slideshow"));
        // The timer takes milliseconds and repeats until stopped: slider value 4 gives 2000.
        timer_.Start(speed_->GetValue() * 500);
        EnableEditing(false);
    }
}

void ImageViewer::OnSpeed(wxScrollEvent&) {
    speedText_->SetLabel(wxString::Format(_("%1.1f sec/image"), speed_->GetValue() * 0.5));
    // Starting a running timer restarts it, so the current picture gets the full new interval;
    // value 5 shows 2.5 and waits 2500 ms. With the slideshow stopped, only the text changes.
    if (startStop_->GetLabel() == _("Stop Slideshow")) timer_.Start(speed_->GetValue() * 500);
}

void ImageViewer::OnSaveAs(wxCommandEvent&) {
    if (current_ >= 0) mainWindow_->SaveImageAs(current_);
}

void ImageViewer::OnRotateLeft(wxCommandEvent&) {
    // The test matters: RotatePicture takes -1 as "the picture selected in the list", so an unset
    // index would turn a picture that the viewer does not show.
    if (current_ >= 0) mainWindow_->RotatePicture(1, current_);
}

void ImageViewer::OnRotateRight(wxCommandEvent&) {
    if (current_ >= 0) mainWindow_->RotatePicture(0, current_);
}

void ImageViewer::OnCloseButton(wxCommandEvent&) {
    mainWindow_->ShowViewer(false);
}

// Direction 0 turns clockwise and 1 counterclockwise; other values change nothing. An index of -1
// stands for the selected picture and is accepted only when exactly one is selected.
void MainFrame::RotatePicture(int direction, long index) {
    if (index == -1) {
        if (imageList->GetSelectedItemCount() != 1) return;
        index = imageList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    }
    if (index < 0 || index >= imageList->GetItemCount()) return;
    const wxString path = PicturePath(index);
    wxImage image;
    {
        wxLogNull quiet;
        if (!image.LoadFile(path, wxBITMAP_TYPE_ANY)) {
            wxMessageBox(wxString::Format(_("Error opening image \"%s\""), path), _("Message"),
                         wxOK | wxCENTRE);
            return;
        }
    }
    if (direction != 0 && direction != 1) return;
    image = image.Rotate90(direction == 0);
    // The extension alone, in either letter case, decides the format that is written, whatever
    // format the loader found in the file.
    const wxString extension = path.AfterLast('.').Lower();
    wxBitmapType type;
    if (extension == "bmp") {
        type = wxBITMAP_TYPE_BMP;
    } else if (extension == "png") {
        type = wxBITMAP_TYPE_PNG;
    } else if (extension == "jpg") {
        type = wxBITMAP_TYPE_JPEG;
    } else if (extension == "tif") {
        type = wxBITMAP_TYPE_TIFF;
    } else if (extension == "pcx") {
        type = wxBITMAP_TYPE_PCX;
    } else if (extension == "pnm") {
        type = wxBITMAP_TYPE_PNM;
    } else {
        return;  // a format we do not write back: the file stays as it is
    }
    image.SetOption(wxIMAGE_OPTION_QUALITY, 95);
    // Written beside the picture and renamed over it, so a failed save
    // leaves the picture as it was.
    const wxString temporary = path + ".rotating";
    bool saved = false;
    {
        wxLogNull quiet;
        if (type == wxBITMAP_TYPE_JPEG) {
            // A new preview from the turned pixels replaces the old one.
            saved = SaveJpeg(image, path);
        } else {
            // The rename runs only after a complete save, and its last argument lets it replace
            // the existing picture. If either step fails, the next line removes the leftover file.
            saved = image.SaveFile(temporary, type) && wxRenameFile(temporary, path, true);
            if (!saved && wxFileExists(temporary)) wxRemoveFile(temporary);
        }
    }
    if (!saved) {
        wxMessageBox(wxString::Format(_("Error saving image \"%s\""), path), wxEmptyString,
                     wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
        return;
    }
    if (browser->largeImages) {
        wxListItem item;
        item.SetId(index);
        item.SetMask(wxLIST_MASK_IMAGE);
        // A negative image index means that the item has no thumbnail yet. Replacing in place
        // keeps the index, so the list item needs no change, and the thumbnail comes from the
        // turned pixels in memory.
        if (imageList->GetItem(item) && item.GetImage() >= 0) {
            browser->largeImages->Replace(item.GetImage(), wxBitmap(MakeThumbnail(image)));
        }
        wxRect icon;
        if (imageList->GetItemRect(index, icon, wxLIST_RECT_ICON)) imageList->RefreshRect(icon);
    }
    // The viewer still holds the unturned copy, so it must load the file again. This also makes
    // the turned picture its current one; a hidden viewer just notes the index.
    if (viewer) viewer->ShowImage(static_cast<int>(index));
}
