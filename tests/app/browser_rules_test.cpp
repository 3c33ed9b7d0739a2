/*
 * Checks the browser's naming, sorting and layout rules as plain functions, with no window open.
 * Tables of inputs and expected results sit on the boundaries where a rule changes its answer.
 */
#include "app/browser_rules.h"

#include <gtest/gtest.h>

TEST(MainWindowSize, FollowsTheDisplay) {
    struct Case {
        wxSize display;
        wxSize window;
    };
    // From 1024x768 up the window is 800x600. One pixel short in either direction switches to the
    // display size less 100 each way, so 1023x768 gives 923x668.
    const Case cases[] = {
        {{1024, 768}, {800, 600}}, {{1023, 768}, {923, 668}},  {{800, 600}, {700, 500}},
        {{1024, 767}, {924, 667}}, {{2560, 1440}, {800, 600}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainWindowSize(c.display), c.window) << c.display.x << "x" << c.display.y;
    }
}

TEST(RenamedPictureName, KeepsTheExtension) {
    struct Case {
        const char* old;
        const char* typed;
        const char* result;
    };
    // An extension that differs only in case counts as kept, so beach.jpg stays, while beach.png
    // gets the old .JPG appended. An old name without a dot has nothing to append.
    const Case cases[] = {
        {"IMG0001.JPG", "beach", "beach.JPG"},
        {"IMG0001.JPG", "beach.jpg", "beach.jpg"},
        {"IMG0001.JPG", "beach.png", "beach.png.JPG"},
        {"IMG0001.JPG", "IMG0001.JPG", "IMG0001.JPG"},
        {"noext", "other", "other"},
        {"a.b.JPG", "c.d", "c.d.JPG"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RenamedPictureName(c.old, c.typed), wxString(c.result)) << c.typed;
    }
}

TEST(IsPlainEntryName, RefusesNamesThatLeaveTheFolder) {
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs", "a\\b"}) {
        EXPECT_FALSE(IsPlainEntryName(bad)) << bad;
    }
    // Two dots are refused only as the whole name or in a path; inside a longer name they are
    // harmless.
    for (const char* good : {"beach.JPG", "2004-01-05", "..hidden", "a..b", "Snapshots"}) {
        EXPECT_TRUE(IsPlainEntryName(good)) << good;
    }
}

TEST(SortOrders, AreByteOrders) {
    std::vector<wxString> folders = {"2004-01-05", "Snapshots", "2004-01-06", "apple"};
    SortDescendingBytes(folders);
    // Lower-case letters have higher byte values than capitals, and capitals higher than digits,
    // hence apple, Snapshots, then the dates.
    EXPECT_EQ(folders, (std::vector<wxString>{"apple", "Snapshots", "2004-01-06", "2004-01-05"}));
    std::vector<std::string> files = {"IMG0002.JPG", "a.jpg", "IMG0001.JPG", "B.PNG"};
    SortAscendingBytes(files);
    EXPECT_EQ(files, (std::vector<std::string>{"B.PNG", "IMG0001.JPG", "IMG0002.JPG", "a.jpg"}));
}

TEST(StripTrailingSeparators, RemovesEveryTrailingSeparator) {
    EXPECT_EQ(StripTrailingSeparators("/home/u/pics///", "/"), "/home/u/pics");
    EXPECT_EQ(StripTrailingSeparators("/home/u/pics", "/"), "/home/u/pics");
    EXPECT_EQ(StripTrailingSeparators("///", "/"), "");
}

TEST(SaveAsDefaultName, IsTheLabelBeforeItsLastDot) {
    EXPECT_EQ(SaveAsDefaultName("IMG0001.JPG"), "IMG0001");
    EXPECT_EQ(SaveAsDefaultName("a.b.png"), "a.b");
    // Without a dot there is nothing before it, so the result is empty and not the whole label.
    EXPECT_EQ(SaveAsDefaultName("noext"), "");
    EXPECT_EQ(SaveAsDefaultName(".hidden"), "");
}

TEST(PlaceThumbnail, ScalesToFitAndCentres) {
    struct Case {
        int w, h;
        ThumbnailPlacement expected;
    };
    // The box is 128x128. For 200x150 the scale is 128/200, giving 128x96 and a top margin of (128
    // - 96) / 2 = 16. Smaller pictures are not enlarged: 101x101 keeps its size, and its margin of
    // 13.5 becomes 14. For 1x1000 the scaled width would fall below one pixel, so it is held at 1.
    const Case cases[] = {
        {200, 150, {128, 96, 0, 16}}, {150, 200, {96, 128, 16, 0}}, {101, 101, {101, 101, 14, 14}},
        {640, 480, {128, 96, 0, 16}}, {480, 640, {96, 128, 16, 0}}, {128, 128, {128, 128, 0, 0}},
        {129, 129, {128, 128, 0, 0}}, {1, 1000, {1, 128, 64, 0}},
    };
    for (const auto& c : cases) {
        const ThumbnailPlacement p = PlaceThumbnail(c.w, c.h);
        EXPECT_EQ(p.width, c.expected.width) << c.w << "x" << c.h;
        EXPECT_EQ(p.height, c.expected.height) << c.w << "x" << c.h;
        EXPECT_EQ(p.x, c.expected.x) << c.w << "x" << c.h;
        EXPECT_EQ(p.y, c.expected.y) << c.w << "x" << c.h;
    }
}

TEST(BrowsedImageFolder, RootsGetAFolderBelowThem) {
    EXPECT_EQ(BrowsedImageFolder("/", "/"), "/PIXAVERA");
    EXPECT_EQ(BrowsedImageFolder("C:\\", "\\"), "C:\\PIXAVERA");
    EXPECT_EQ(BrowsedImageFolder("/home/u/pics", "/"), "/home/u/pics");
}
