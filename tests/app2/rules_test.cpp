// Plain rules of the viewer, the configuration dialog and the firmware commands.
#include <gtest/gtest.h>

#include "app/camera_config_dialog.h"
#include "app/firmware_commands.h"
#include "app/image_viewer.h"

TEST(FitPicture, NeverEnlargesAndKeepsTheShape) {
    struct Case {
        int W, H, w, h;
        wxSize expected;
    } cases[] = {
        {320, 240, 640, 480, {320, 240}},   // fits: unchanged
        {640, 480, 640, 480, {640, 480}},   // exactly fits
        {1280, 480, 640, 240, {640, 240}},  // both fits agree: the tie takes (wFit, h)
        {640, 960, 640, 240, {160, 240}},   // too tall: height fitted
        {1600, 200, 640, 240, {640, 80}},   // too wide: width fitted
        {641, 480, 640, 480, {640, 479}},   // one column too wide
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitPicture(c.W, c.H, c.w, c.h), c.expected)
            << c.W << "x" << c.H << " in " << c.w << "x" << c.h;
    }
}

TEST(ConfigMapping, CameraValuesToChoicesAndBack) {
    EXPECT_EQ(BeepChoice(1), 0);
    EXPECT_EQ(BeepChoice(0), 1);
    EXPECT_EQ(BeepChoice(7), -1);  // left as it was
    EXPECT_EQ(ResolutionChoice(1), 0);
    EXPECT_EQ(ResolutionChoice(0), 1);
    EXPECT_EQ(ResolutionChoice(2), -1);
    EXPECT_EQ(LowLightChoice(0), 1);
    EXPECT_EQ(LowLightChoice(24), 0);
    EXPECT_EQ(LowLightChoice(3), 0);
    EXPECT_EQ(AutoShutoffChoice(0), 0);
    EXPECT_EQ(AutoShutoffChoice(20), 0);
    EXPECT_EQ(AutoShutoffChoice(40), 1);
    EXPECT_EQ(AutoShutoffChoice(21), 1);
    EXPECT_EQ(LowLightValue(0), 24);
    EXPECT_EQ(LowLightValue(1), 0);
    EXPECT_EQ(AutoShutoffValue(0), 0);  // "Short" sends 0, although 20 also shows "Short"
    EXPECT_EQ(AutoShutoffValue(1), 40);
}

TEST(FirmwareCommands, OptionsFollowTheFilterNotTheFileName) {
    EXPECT_EQ(FirmwareUpdateOptions(false, 0), 0);
    EXPECT_EQ(FirmwareUpdateOptions(false, 1), 2);
    EXPECT_EQ(FirmwareUpdateOptions(true, 0), 8);
    EXPECT_EQ(FirmwareUpdateOptions(true, 1), 10);
    EXPECT_EQ(FirmwareFileFilter(), "PIXAVERA RAW (*.rom)|*.rom|PIXAVERA packed (*.pack)|*.pack");
}
