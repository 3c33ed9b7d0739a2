/*
 * Checks how pictures get from a folder into the list: names come first with grey placeholders,
 * then thumbnails replace these one by one while the user may switch folders, delete, rename or
 * save new files. The tests write real files, select the folder, wait for the loader and read
 * pixels back from the list's image list. An item and its image are separate things: once an item
 * has been deleted, item positions and image positions no longer agree, so some tests go through
 * the item's own image index.
 */
#include <cstdlib>
#include <filesystem>

#include <wx/dcmemory.h>
#include <wx/dcscreen.h>

#include "app/command_ids.h"
#include "app/thumbnail_thread.h"
#include "gui_support.h"

namespace fs = std::filesystem;

namespace {

// Reads thumbnails back as single pixels; (64, 64) is the middle of a 128 x 128 thumbnail.
class PictureLoadingTest : public MainWindowTest {
  protected:
    // Centre pixel of the thumbnail shown for item `index`.
    wxColour ThumbnailCentre(long index) {
        wxImageList* large = frame->imageList->GetImageList(wxIMAGE_LIST_NORMAL);
        EXPECT_NE(large, nullptr);
        // A function that returns a value can't use ASSERT, so it records the failure above and
        // returns an invalid colour instead of using a null list.
        if (!large) return {};
        const wxImage image = large->GetBitmap(static_cast<int>(index)).ConvertToImage();
        return {image.GetRed(64, 64), image.GetGreen(64, 64), image.GetBlue(64, 64)};
    }

    // Centre pixel of the thumbnail that item `item` points at.
    wxColour ItemThumbnailCentre(long item) {
        wxListItem query;
        query.SetId(item);
        // Asks for the image index alone. After the first of three items is deleted, item 0 points
        // at image 1, so the item's position would lead to the wrong picture.
        query.SetMask(wxLIST_MASK_IMAGE);
        EXPECT_TRUE(frame->imageList->GetItem(query)) << item;
        return ThumbnailCentre(query.GetImage());
    }
};

// A lossless picture of one colour.
void WriteSolid(const std::string& path, const wxColour& colour) {
    // Scaling a single colour leaves it unchanged, so the thumbnail's centre can be compared with
    // the exact colour.
    wxImage image(40, 30);
    image.SetRGB(wxRect(0, 0, 40, 30), colour.Red(), colour.Green(), colour.Blue());
    ASSERT_TRUE(image.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG)) << path;
}

// A thumbnail that still has this colour at its centre has not been replaced by its picture.
const wxColour kPlaceholder(192, 192, 192);

}  // namespace

// BROKEN.JPG is listed because its name is that of a picture; its contents matter only when the
// thumbnail is made. notes.txt is left out by its name. The files are written out of order to show
// that the list sorts them.
TEST_F(PictureLoadingTest, ThumbnailsReplacePlaceholdersButNotForCorruptFiles) {
    const std::string folder = MakeFolder(Pictures("2004-01-05"));
    WritePicture(folder + "/IMG0002.JPG", 640, 480);
    WritePicture(folder + "/IMG0001.JPG", 200, 150);
    WriteText(folder + "/BROKEN.JPG", "this is no picture");
    WritePicture(folder + "/small.png", 101, 101, wxBITMAP_TYPE_PNG);
    WritePicture(folder + "/IMG0003.bmp", 150, 200, wxBITMAP_TYPE_BMP);
    WriteText(folder + "/notes.txt", "skip me");
    OpenWindow();
    SelectFolder("2004-01-05");
    EXPECT_EQ(ListLabels(), (std::vector<wxString>{"BROKEN.JPG", "IMG0001.JPG", "IMG0002.JPG",
                                                   "IMG0003.bmp", "small.png"}));
    wxImageList* large = frame->imageList->GetImageList(wxIMAGE_LIST_NORMAL);
    wxImageList* small = frame->imageList->GetImageList(wxIMAGE_LIST_SMALL);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(large->GetImageCount(), 5);
    EXPECT_EQ(small->GetImageCount(), 5);
    int w = 0, h = 0;
    large->GetSize(0, w, h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    EXPECT_EQ(ThumbnailCentre(0), kPlaceholder);  // the corrupt picture keeps its placeholder
    for (long i = 1; i < 5; ++i) EXPECT_NE(ThumbnailCentre(i), kPlaceholder) << i;
    for (long i = 0; i < 5; ++i) {
        wxListItem item;
        item.SetId(i);
        item.SetMask(wxLIST_MASK_IMAGE);
        ASSERT_TRUE(frame->imageList->GetItem(item));
        // Holds for a fresh load only; deleting an item shifts the items but not the images.
        EXPECT_EQ(item.GetImage(), i);
    }
    // The 200 x 150 picture sits 16 rows down: black above it.
    const wxImage thumb = large->GetBitmap(1).ConvertToImage();
    // Scaled to a width of 128, the picture is 96 rows high, which leaves 32 rows, 16 above and 16
    // below. Row 15 is therefore the last black one, and row 17 lies inside the picture.
    EXPECT_EQ(thumb.GetRed(64, 15) + thumb.GetGreen(64, 15) + thumb.GetBlue(64, 15), 0);
    EXPECT_GT(thumb.GetRed(64, 17) + thumb.GetGreen(64, 17) + thumb.GetBlue(64, 17), 0);

    // A screenshot of the main window with its thumbnails.
    const char* shots = std::getenv("LUMACREST_SCREENSHOTS");
    if (shots) {
        // The shot is copied from the screen, so the window must be in front and fully painted;
        // the pause gives the display time for that.
        frame->Raise();
        frame->Refresh();
        frame->Update();
        Pump();
        wxMilliSleep(200);
        Pump();
        const wxRect rect = frame->GetScreenRect();
        wxBitmap shot(rect.width, rect.height);
        {
            // The block ends the life of the memory DC, which releases the bitmap before it is
            // saved.
            wxScreenDC screen;
            wxMemoryDC memory(shot);
            memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
        }
        fs::create_directories(shots);
        EXPECT_TRUE(
            shot.SaveFile(wxString::FromUTF8(shots) + "/main_window.png", wxBITMAP_TYPE_PNG));
    }
}

TEST_F(PictureLoadingTest, FolderWithoutPicturesGivesAnEmptyList) {
    MakeFolder(Pictures("empty"));
    WriteText(Pictures("empty") + "/readme.txt", "x");
    MakeFolder(Pictures("full"));
    WritePicture(Pictures("full") + "/A.JPG", 50, 50);
    OpenWindow();
    SelectFolder("full");
    EXPECT_EQ(frame->imageList->GetItemCount(), 1);
    // The full folder comes first, so that items left over from it would show up here.
    SelectFolder("empty");
    EXPECT_EQ(frame->imageList->GetItemCount(), 0);
}

TEST_F(PictureLoadingTest, SwitchingFoldersDuringALargeLoadShowsTheNewFolder) {
    const std::string big = MakeFolder(Pictures("big"));
    WritePicture(big + "/seed.JPG", 2400, 1800);
    for (int i = 0; i < 300; ++i) {
        fs::copy_file(big + "/seed.JPG", big + wxString::Format("/IMG%04d.JPG", i).utf8_string());
    }
    const std::string small = MakeFolder(Pictures("small"));
    WritePicture(small + "/ONE.JPG", 64, 48);
    WritePicture(small + "/TWO.JPG", 48, 64);
    OpenWindow();
    // Calls the window directly, because the fixture's SelectFolder would wait until the whole
    // folder is loaded and leave nothing to interrupt.
    ASSERT_TRUE(frame->SelectFolderByName("big"));
    // Let the big folder's names arrive, then switch while thumbnails are made.
    ASSERT_TRUE(PumpUntil([this] { return frame->imageList->GetItemCount() > 0; }));
    // On a fast machine the load may already be over; the switch would then prove nothing, so the
    // test is skipped.
    if (!frame->thumbnailThread || !frame->thumbnailThread->IsRunning()) {
        GTEST_SKIP() << "the big folder finished loading before the switch";
    }
    ASSERT_TRUE(frame->SelectFolderByName("small"));
    WaitForLoader();
    EXPECT_EQ(ListLabels(), (std::vector<wxString>{"ONE.JPG", "TWO.JPG"}));
    // Two images for two pictures: a late result from the big folder must neither add an image nor
    // replace one.
    EXPECT_EQ(frame->imageList->GetImageList(wxIMAGE_LIST_NORMAL)->GetImageCount(), 2);
    EXPECT_NE(ThumbnailCentre(0), kPlaceholder);
    EXPECT_NE(ThumbnailCentre(1), kPlaceholder);
}

TEST_F(PictureLoadingTest, EveryAppendedPictureShowsUpOnce) {
    const std::string folder = MakeFolder(Pictures("2004-01-05"));
    for (int i = 0; i < 60; ++i) {
        WritePicture(folder + wxString::Format("/OLD%02d.JPG", i).utf8_string(), 320, 240);
    }
    OpenWindow();
    ASSERT_TRUE(frame->SelectFolderByName("2004-01-05"));
    // Pictures saved while the folder still loads, each announced once; two of
    // them exist before the folder is read, so the read finds them too.
    std::vector<wxString> added;
    for (int i = 0; i < 5; ++i) {
        const wxString name = wxString::Format("NEW%02d.JPG", i);
        WritePicture(folder + "/" + name.utf8_string(), 80, 60);
        frame->LoadFolder(name);
        added.push_back(name);
    }
    WaitForLoader();
    const auto labels = ListLabels();
    // The 60 old pictures and the 5 new ones. A picture found by the folder read and also
    // announced must not count twice.
    EXPECT_EQ(labels.size(), 65u);
    for (const auto& name : added) {
        EXPECT_EQ(std::count(labels.begin(), labels.end(), name), 1) << name;
    }
    // An append after the load lands at the end with its thumbnail.
    WritePicture(folder + "/LAST.JPG", 90, 90);
    frame->LoadFolder("LAST.JPG");
    WaitForLoader();
    ASSERT_EQ(frame->imageList->GetItemCount(), 66);
    EXPECT_EQ(frame->imageList->GetItemText(65), "LAST.JPG");
    EXPECT_NE(ThumbnailCentre(65), kPlaceholder);
    // A file that does not load is not appended.
    WriteText(folder + "/BAD.JPG", "no picture");
    frame->LoadFolder("BAD.JPG");
    WaitForLoader();
    // Unlike a corrupt file found by a folder read, which keeps a placeholder, a corrupt file that
    // is announced gets no item.
    EXPECT_EQ(frame->imageList->GetItemCount(), 66);
}

TEST_F(PictureLoadingTest, AppendFromAnotherThreadReachesTheList) {
    const std::string folder = MakeFolder(Pictures("2004-01-05"));
    WritePicture(folder + "/A.JPG", 60, 40);
    OpenWindow();
    SelectFolder("2004-01-05");
    WritePicture(folder + "/B.JPG", 60, 40);
    std::thread saver([this] { frame->LoadFolder("B.JPG"); });
    saver.join();
    // WaitForLoader returns at once when no loader is running, so the new item is awaited first.
    ASSERT_TRUE(PumpUntil([this] { return frame->imageList->GetItemCount() == 2; }));
    WaitForLoader();
    EXPECT_EQ(ListLabels(), (std::vector<wxString>{"A.JPG", "B.JPG"}));
}

TEST_F(PictureLoadingTest, AppendsAfterDeletingOrRenamingShowTheirOwnPictures) {
    const std::string folder = MakeFolder(Pictures("2004-01-05")) + "/";
    WriteSolid(folder + "A.png", *wxRED);
    WriteSolid(folder + "B.png", *wxGREEN);
    WriteSolid(folder + "C.png", *wxBLUE);
    OpenWindow();
    SelectFolder("2004-01-05");
    SelectItems({0});
    wxTEST_DIALOG(SendMenu(cmd::Delete),
                  Message("Are you sure you want to delete selected 1 image(s)?",
                          wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, wxID_YES));
    // Deleting A.png and renaming B.png to B2.png frees both names. The new A.png and B.png have
    // other colours, so a thumbnail taken from the old files would be noticed.
    EditPictureLabel(0, "B2");
    ASSERT_EQ(ListLabels(), (std::vector<wxString>{"B2.png", "C.png"}));
    // New files under the freed names and under a new one; the last is
    // announced twice and listed once.
    const wxColour yellow(255, 255, 0), magenta(255, 0, 255), cyan(0, 255, 255);
    WriteSolid(folder + "A.png", yellow);
    frame->LoadFolder("A.png");
    WriteSolid(folder + "B.png", magenta);
    frame->LoadFolder("B.png");
    WriteSolid(folder + "D.png", cyan);
    frame->LoadFolder("D.png");
    frame->LoadFolder("D.png");
    WaitForLoader();
    EXPECT_EQ(ListLabels(), (std::vector<wxString>{"B2.png", "C.png", "A.png", "B.png", "D.png"}));
    const wxColour shown[] = {*wxGREEN, *wxBLUE, yellow, magenta, cyan};
    // Stops at the shorter of the list and the five colours, so a wrong item count doesn't lead to
    // reads past either end.
    for (long i = 0; i < frame->imageList->GetItemCount() && i < 5; ++i) {
        EXPECT_EQ(ItemThumbnailCentre(i), shown[i]) << i;
    }
}

TEST_F(PictureLoadingTest, ThumbnailArrivingAfterADeletionReachesItsItem) {
    OpenWindow();
    WaitForLoader();
    // The loader's steps in the order a folder read makes them, with the
    // user deleting the first picture before the last thumbnail is in.
    PictureListUpdater updater(*frame->browser, nullptr);
    updater.Reset();
    updater.InsertNames({"A.JPG", "B.JPG", "C.JPG"});
    wxImage red(kThumbnailSize, kThumbnailSize);
    red.SetRGB(wxRect(0, 0, kThumbnailSize, kThumbnailSize), 255, 0, 0);
    updater.SetThumbnail(0, PixelsOf(red));
    // Removes the item but not its image: the items B and C stay at positions 0 and 1 and still
    // point at images 1 and 2.
    frame->imageList->DeleteItem(0);
    wxImage blue(kThumbnailSize, kThumbnailSize);
    blue.SetRGB(wxRect(0, 0, kThumbnailSize, kThumbnailSize), 0, 0, 255);
    // The index is the picture's place in the folder read, not its place in the list now. Image 2
    // belongs to C.JPG, which has become item 1; B.JPG never got a thumbnail and keeps its
    // placeholder.
    updater.SetThumbnail(2, PixelsOf(blue));
    ASSERT_EQ(ListLabels(), (std::vector<wxString>{"B.JPG", "C.JPG"}));
    EXPECT_EQ(ItemThumbnailCentre(0), kPlaceholder);
    EXPECT_EQ(ItemThumbnailCentre(1), *wxBLUE);
    // An index past the image list is refused.
    updater.SetThumbnail(3, PixelsOf(red));
    // Valid indexes are 0 to 2. The count is still 3, because the deleted item's image remains.
    EXPECT_EQ(frame->imageList->GetImageList(wxIMAGE_LIST_NORMAL)->GetImageCount(), 3);
}
