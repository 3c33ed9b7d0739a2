// The viewer: fitting, navigation, the slideshow, rotation.
#include <functional>
#include <utility>
#include <vector>

#include <wx/button.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "app/command_ids.h"
#include "app/image_viewer.h"
#include "camera_fixture.h"
#include "thumbnail_checks.h"

namespace {

// Opens the viewer on a folder of made-up pictures and feeds it events directly, so that no test
// depends on the mouse or on real time passing.
class ViewerTest : public CameraWindowTest {
  protected:
    ImageViewer* Viewer() { return frame->viewer; }
    wxString Label(int id) { return Viewer()->FindWindow(id)->GetLabel(); }
    // The event goes straight to the viewer's handlers. It does not pass through the button, so it
    // arrives even when the button is disabled.
    void Click(int id) {
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(Viewer()->FindWindow(id));
        Viewer()->ProcessWindowEvent(click);
    }
    // Runs the handler of the slideshow timer at once, whether or not the timer is running and
    // whatever its interval.
    void Tick() {
        wxTimerEvent tick(Viewer()->SlideshowTimer());
        Viewer()->ProcessWindowEvent(tick);
    }
    // The files are on disk before the window opens and the folder is selected. The size given for
    // a GIF is ignored, since its bytes are fixed.
    void OpenFolder(const std::vector<std::pair<std::string, wxSize>>& files) {
        MakeFolder(Pictures("album"));
        for (const auto& [name, size] : files) {
            // The explicit length is needed because the data contains zero bytes, at which a plain
            // literal would end. The literal is also split before the D, which would otherwise be
            // read as another hex digit of the escape in front of it.
            if (name.ends_with(".gif")) {
                // A one-pixel GIF: the formats we never write back.
                WriteText(Pictures("album") + "/" + name,
                          std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00"
                                      "\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00"
                                      "\x00\x01\x00\x01\x00\x00\x02\x02"
                                      "D\x01\x00;",
                                      43));
            } else {
                WritePicture(Pictures("album") + "/" + name, size.x, size.y);
            }
        }
        OpenWithCamera(0);
        SelectFolder("album");
        frame->ShowViewer(true);
        Pump();
    }
};

TEST_F(ViewerTest, BuiltHiddenWithItsControls) {
    OpenWithCamera(0);
    ASSERT_NE(Viewer(), nullptr);
    EXPECT_FALSE(Viewer()->IsShown());
    EXPECT_EQ(Viewer()->GetTitle(), "PIXAVERA Slideshow");
    // -1 stands for no picture shown; ShowImage(-1) below brings the viewer back to that state.
    EXPECT_EQ(Viewer()->CurrentIndex(), -1);
    EXPECT_FALSE(Viewer()->FindWindow(vwid::Snapshot)->IsShown());
    EXPECT_EQ(Label(vwid::StartStop), "Start Slideshow");
    EXPECT_EQ(Label(vwid::SpeedText), "2.0 sec/image");
    // Each slider step is half a second: 4 gives 2.0 s, and 10 gives 5.0 s in the slideshow test.
    EXPECT_EQ(static_cast<wxSlider*>(Viewer()->FindWindow(vwid::Speed))->GetValue(), 4);
    EXPECT_EQ(Viewer()->GetSize(), wxSize(780, 584));
}

TEST_F(ViewerTest, PicturesAreFittedIntoTheAreaAndCentred) {
    OpenFolder({{"a.jpg", {320, 240}}, {"b.jpg", {1280, 480}}, {"c.jpg", {640, 960}}});
    for (int i = 0; i < 3; ++i) {
        Viewer()->ShowImage(i);
        Pump();
        // Asked anew for each picture, so the expected size follows the real layout of the window
        // and not a fixed number.
        const wxRect area = Viewer()->PictureArea();
        wxImage file(frame->PicturePath(i));
        ASSERT_TRUE(Viewer()->ShownPicture().IsOk());
        EXPECT_EQ(Viewer()->ShownPicture().GetSize(),
                  FitPicture(file.GetWidth(), file.GetHeight(), area.width, area.height))
            << i;
        EXPECT_EQ(Label(vwid::Path), frame->PicturePath(i));
    }
    // A small picture is never enlarged, whatever the area.
    Viewer()->ShowImage(0);
    EXPECT_EQ(Viewer()->ShownPicture().GetSize(), wxSize(320, 240));
    // Clears both the picture and the path label.
    Viewer()->ShowImage(-1);
    EXPECT_FALSE(Viewer()->ShownPicture().IsOk());
    EXPECT_EQ(Label(vwid::Path), "");
    Viewer()->ShowImage(2);
    Pump();
    Screenshot(Viewer(), "viewer.png");
}

// The buttons stop at the first and last picture, unlike the slideshow, which wraps around.
TEST_F(ViewerTest, NavigationStopsAtTheEnds) {
    OpenFolder({{"a.jpg", {32, 32}}, {"b.jpg", {32, 32}}, {"c.jpg", {32, 32}}});
    Click(vwid::Last);
    EXPECT_EQ(Viewer()->CurrentIndex(), 2);
    Click(vwid::Next);
    EXPECT_EQ(Viewer()->CurrentIndex(), 2);
    Click(vwid::First);
    EXPECT_EQ(Viewer()->CurrentIndex(), 0);
    Click(vwid::Previous);
    EXPECT_EQ(Viewer()->CurrentIndex(), 0);
    Click(vwid::Next);
    EXPECT_EQ(Viewer()->CurrentIndex(), 1);
}

TEST_F(ViewerTest, SlideshowWrapsAndFollowsTheSpeed) {
    OpenFolder({{"a.jpg", {32, 32}}, {"b.jpg", {32, 32}}, {"c.jpg", {32, 32}}});
    Viewer()->ShowImage(0);
    Click(vwid::StartStop);
    EXPECT_EQ(Label(vwid::StartStop), "Stop Slideshow");
    EXPECT_TRUE(Viewer()->SlideshowTimer().IsRunning());
    EXPECT_EQ(Viewer()->SlideshowTimer().GetInterval(), 2000);
    // Saving is closed off while the slideshow runs and comes back when it stops.
    EXPECT_FALSE(Viewer()->FindWindow(vwid::SaveAs)->IsEnabled());
    std::vector<int> shown;
    for (int i = 0; i < 4; ++i) {
        Tick();
        shown.push_back(Viewer()->CurrentIndex());
    }
    // Starting from 0, the ticks show 1 and 2, wrap to 0 and go on to 1.
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 0, 1}));

    auto* slider = static_cast<wxSlider*>(Viewer()->FindWindow(vwid::Speed));
    slider->SetValue(10);
    // SetValue moves the slider without an event, so the scroll event of a drag is sent by hand.
    wxScrollEvent scroll(wxEVT_SCROLL_THUMBTRACK, vwid::Speed, 10);
    scroll.SetEventObject(slider);
    Viewer()->ProcessWindowEvent(scroll);
    EXPECT_EQ(Label(vwid::SpeedText), "5.0 sec/image");
    // The new speed reaches the running timer at once, without a restart of the slideshow: 10 *
    // 500 ms.
    EXPECT_EQ(Viewer()->SlideshowTimer().GetInterval(), 5000);

    // Hiding stops it; showing again offers a new start.
    frame->ShowViewer(false);
    EXPECT_FALSE(Viewer()->SlideshowTimer().IsRunning());
    frame->ShowViewer(true);
    EXPECT_EQ(Label(vwid::StartStop), "Start Slideshow");
    EXPECT_TRUE(Viewer()->FindWindow(vwid::SaveAs)->IsEnabled());

    // Started with nothing shown, the first tick shows the first picture.
    Viewer()->ShowImage(-1);
    Click(vwid::StartStop);
    Tick();
    EXPECT_EQ(Viewer()->CurrentIndex(), 0);
    Click(vwid::StartStop);
    EXPECT_FALSE(Viewer()->SlideshowTimer().IsRunning());
}

TEST_F(ViewerTest, EveryWayOfHidingItHidesIt) {
    OpenFolder({{"a.png", {40, 30}}});
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"Slideshow unticked",
         [&] {
             // Check only changes the mark and sends no command, so the menu event must follow
             // separately.
             frame->viewMenu->Check(cmd::Slideshow, false);
             SendMenu(cmd::Slideshow);
         }},
        {"Close button", [&] { Click(vwid::Close); }},
        {"close box", [&] { Viewer()->Close(); }},
    };
    for (const auto& [way, hide] : ways) {
        frame->ShowViewer(true);
        Pump();
        // Without this a viewer that failed to open would pass the checks below as hidden.
        ASSERT_TRUE(Viewer()->IsShown()) << way;
        hide();
        Pump();
        EXPECT_FALSE(Viewer()->IsShown()) << way;
        // The menu mark must follow the viewer, whichever way it was hidden.
        EXPECT_FALSE(frame->viewMenu->IsChecked(cmd::Slideshow)) << way;
    }
}

TEST_F(ViewerTest, RotationRewritesJpegsAndLeavesOtherFormatsAlone) {
    OpenFolder({{"IMG0001.JPG", {64, 32}}, {"anim.gif", {64, 32}}});
    // Fixes which index is which for the calls below: 0 is the JPEG, 1 is the GIF.
    ASSERT_EQ(ListLabels(), (std::vector<wxString>{"IMG0001.JPG", "anim.gif"}));
    Viewer()->ShowImage(0);
    // The second argument is the index in the list; -1, used further down, takes the selected
    // picture instead. A quarter turn swaps the sides, so 64x32 becomes 32x64.
    EXPECT_NO_DIALOG(frame->RotatePicture(0, 0));
    wxImage rotated(frame->PicturePath(0));
    EXPECT_EQ(rotated.GetSize(), wxSize(32, 64));
    // The viewer shows the turned picture without another ShowImage.
    EXPECT_EQ(Viewer()->ShownPicture().GetSize(), wxSize(32, 64));
    Click(vwid::RotateLeft);
    EXPECT_EQ(wxImage(frame->PicturePath(0)).GetSize(), wxSize(64, 32));

    // The limit of 1 << 20 bytes is far above the 43 bytes of the GIF, so the whole file is
    // compared.
    const std::string gif = ReadHead(frame->PicturePath(1).utf8_string(), 1 << 20);
    EXPECT_NO_DIALOG(frame->RotatePicture(0, 1));
    EXPECT_EQ(ReadHead(frame->PicturePath(1).utf8_string(), 1 << 20), gif);

    // From the menu: only with exactly one picture selected.
    SelectItems({0, 1});
    // With two pictures selected nothing is turned, and no message appears either.
    EXPECT_NO_DIALOG(frame->RotatePicture(0, -1));
    EXPECT_EQ(wxImage(frame->PicturePath(0)).GetSize(), wxSize(64, 32));
    SelectItems({0});
    EXPECT_NO_DIALOG(frame->RotatePicture(0, -1));
    EXPECT_EQ(wxImage(frame->PicturePath(0)).GetSize(), wxSize(32, 64));
}

TEST_F(ViewerTest, RotationLeavesNoStalePreview) {
    MakeFolder(Pictures("album"));
    // Written with its own helper and not through OpenFolder, because this test is about the
    // preview stored inside the file.
    WriteDownloadedJpeg(Pictures("album") + "/IMG0001.JPG", 640, 480);
    OpenWithCamera(0);
    SelectFolder("album");
    frame->ShowViewer(true);
    Pump();
    Viewer()->ShowImage(0);
    EXPECT_NO_DIALOG(frame->RotatePicture(0, 0));
    const std::string path = frame->PicturePath(0).utf8_string();
    EXPECT_EQ(wxImage(frame->PicturePath(0)).GetSize(), wxSize(480, 640));
    ExpectNoStalePreview(path);
    // The turned picture carries a new preview of its own shape.
    ScaledJpeg shown = ReadForThumbnail(path);
    EXPECT_TRUE(shown.fromPreview);
    // 640x480 has a preview of 160x120, and the turned 480x640 one of 120x160. The sides must swap
    // together with those of the picture, and swap back after the second turn.
    EXPECT_EQ(wxSize(shown.width, shown.height), wxSize(120, 160));
    Click(vwid::RotateLeft);
    EXPECT_EQ(wxImage(frame->PicturePath(0)).GetSize(), wxSize(640, 480));
    ExpectNoStalePreview(path);
    shown = ReadForThumbnail(path);
    EXPECT_EQ(wxSize(shown.width, shown.height), wxSize(160, 120));
}

TEST_F(ViewerTest, AMissingFileIsReported) {
    OpenFolder({{"a.jpg", {32, 32}}});
    // Removed only after the list was filled, so the list still names a file that is gone.
    wxRemoveFile(frame->PicturePath(0));
    wxTEST_DIALOG(Viewer()->ShowImage(0),
                  Message("Error: Image \"" + frame->PicturePath(0) + "\" not found", wxOK, wxID_OK,
                          "Message"));
}

}  // namespace
