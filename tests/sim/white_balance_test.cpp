// The simulated camera's pictures must look to the colour pipeline like the
// camera's: a neutral scene, linearised through the sensor response, reaches
// the white balance with equal ratios and no snap to a reference illuminant.
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "imaging/white_balance.h"
#include "sim/sensor.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

std::string BalanceReport(const char* sceneName, int gammaCode, int gainShift, double brightness,
                          pipeline::WhiteBalanceGains& gains) {
    sim::Exposure e;
    e.gammaCode = gammaCode;
    e.gainShift = gainShift;
    e.brightness = brightness;
    const int h = 242, w = 322;
    const sim::Mosaic m = sim::RenderMosaic(*sim::MakeBuiltInScene(sceneName), w, h, e, {});
    auto frame = RawFrame::Create(h, w);
    frame->gammaCode = gammaCode;
    frame->gain_shift = gainShift;
    for (std::size_t i = 0; i < m.codes.size(); ++i) {
        frame->red[i] = frame->green[i] = frame->blue[i] = m.codes[i] * 16;
    }
    Linearise(*frame);
    char text[2048] = {};
    pipeline::DiagText diag(text, sizeof text);
    std::array<int64_t, 3 * 256> histogram{};
    gains = pipeline::BalanceWhiteAuto(MainPlanes(*frame), gainShift, false, histogram, diag);
    return diag.c_str();
}

}  // namespace

TEST(SimulatedPictures, NeutralScenesBalanceToUnityWithoutSnapping) {
    for (const char* scene : {"grey", "white", "gradient"}) {
        for (int gamma : {8, 16, 31}) {
            for (double brightness : {0.5, 1.0}) {
                pipeline::WhiteBalanceGains gains;
                const std::string report = BalanceReport(scene, gamma, 0, brightness, gains);
                EXPECT_EQ(report.find("BERMUDA"), std::string::npos) << scene << " " << gamma;
                EXPECT_NEAR(gains.red, 1.0, 0.03) << scene << " " << gamma << " " << report;
                EXPECT_NEAR(gains.green, 1.0, 0.03) << scene << " " << gamma;
                EXPECT_NEAR(gains.blue, 1.0, 0.03) << scene << " " << gamma;
            }
        }
    }
}

TEST(SimulatedPictures, LinearisedCodesAreProportionalToTheScenesLight) {
    // The top half of "gradient" is a neutral ramp: light rises linearly across.
    // Codes merely linear in light would be expanded by Linearise into a curve.
    const int h = 40, w = 400;
    for (int gamma : {5, 12, 16, 31}) {
        sim::Exposure e;
        e.gammaCode = gamma;
        const sim::Mosaic m = sim::RenderMosaic(*sim::MakeBuiltInScene("gradient"), w, h, e, {});
        auto frame = RawFrame::Create(h, w);
        frame->gammaCode = gamma;
        frame->gain_shift = 0;
        for (std::size_t i = 0; i < m.codes.size(); ++i) {
            frame->red[i] = frame->green[i] = frame->blue[i] = m.codes[i] * 16;
        }
        Linearise(*frame);
        const int row = 4;
        auto light = [&](int x) { return static_cast<double>(frame->green[row * w + x]); };
        const int ref = 319;  // u = 0.8
        for (int x : {39, 79, 159, 239}) {
            const double expected = (x + 0.5) / (ref + 0.5);
            EXPECT_NEAR(light(x) / light(ref), expected, 0.15 * expected) << gamma << " " << x;
        }
    }
}
