/*
 * Provides the light the simulated sensor sees, as linear colour at a position given in fractions
 * of the picture. Generated scenes work out their colour from the position on each call and keep
 * no pixels, while PhotoScene converts its pixels to linear light once and interpolates between
 * them. MakeBuiltInScene turns a name into a generated scene.
 */
#include "sim/scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

// Undoes the sRGB curve: values up to 10 fall on its straight part, higher ones on the power part.
// For example, 118 gives about 0.18.
double SrgbToLinear(std::uint8_t value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

namespace {

// Arguments must lie in 0..255, as the casts would wrap anything else.
LinearRgb FromSrgb(int r, int g, int b) {
    return {SrgbToLinear(static_cast<std::uint8_t>(r)), SrgbToLinear(static_cast<std::uint8_t>(g)),
            SrgbToLinear(static_cast<std::uint8_t>(b))};
}

class UniformScene : public Scene {
  public:
    UniformScene(std::string name, double level) : name_(std::move(name)), level_(level) {}
    std::string Name() const override { return name_; }
    LinearRgb Sample(double, double) const override { return {level_, level_, level_}; }

  private:
    std::string name_;
    double level_;
};

// Eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black.
class ColourBars : public Scene {
  public:
    std::string Name() const override { return "colour-bars"; }
    LinearRgb Sample(double u, double) const override {
        static const LinearRgb bars[8] = {{0.9, 0.9, 0.9},   {0.9, 0.9, 0.05},  {0.05, 0.9, 0.9},
                                          {0.05, 0.9, 0.05}, {0.9, 0.05, 0.9},  {0.9, 0.05, 0.05},
                                          {0.05, 0.05, 0.9}, {0.02, 0.02, 0.02}};
        // Position 0.5 gives index 4, magenta; the clamp keeps u = 1.0 on the last bar instead of
        // reading past the table.
        return bars[std::clamp(static_cast<int>(u * 8), 0, 7)];
    }
};

// Top half: a neutral ramp from black to white; bottom half: red, green and
// blue ramps in three bands.
class Gradient : public Scene {
  public:
    std::string Name() const override { return "gradient"; }
    LinearRgb Sample(double u, double v) const override {
        if (v < 0.5) return {u, u, u};
        // The lower half is 0.5 high, so the factor 6 makes three equal bands: v = 0.75 gives 1.5,
        // hence band 1, green.
        const int band = std::clamp(static_cast<int>((v - 0.5) * 6), 0, 2);
        if (band == 0) return {u, 0.02, 0.02};
        if (band == 1) return {0.02, u, 0.02};
        return {0.02, 0.02, u};
    }
};

// A zone plate in the middle, line pairs of rising frequency at the top and a
// Siemens star on the left: detail that shows aliasing and sharpening.
class ResolutionChart : public Scene {
  public:
    std::string Name() const override { return "resolution-chart"; }
    LinearRgb Sample(double u, double v) const override {
        double level;
        if (v < 0.2) {
            const double freq = 4 + u * 120;  // cycles across the chart
            // freq already grows with u and is multiplied by u again, so the phase is 4u + 120u²
            // cycles and the local rate 4 + 240u: 4 at the left edge, 124 in the middle, 244 at
            // the right.
            level = std::sin(2 * std::numbers::pi * freq * u) > 0 ? 0.85 : 0.05;
        } else if (u < 0.35) {
            const double dx = u - 0.175, dy = v - 0.6;
            const double angle = std::atan2(dy, dx);
            // 36 periods around the circle make 36 light and 36 dark wedges, which narrow towards
            // the centre.
            level = std::sin(36 * angle) > 0 ? 0.85 : 0.05;
            // The radius is measured in fractions of width and height, so the star is a circle on
            // a square picture and an ellipse on others.
            if (dx * dx + dy * dy > 0.16 * 0.16) level = 0.4;
        } else {
            const double dx = u - 0.675, dy = v - 0.6;
            // The phase grows with the squared distance, so the rings get finer outwards: about
            // 286 * r cycles per unit, or 86 at r = 0.3. The level stays within 0.05 to 0.85.
            level = 0.45 + 0.4 * std::cos(900 * (dx * dx + dy * dy));
        }
        return {level, level, level};
    }
};

// A sky gradient above a row of skin-tone patches and a foliage strip.
class SkinSky : public Scene {
  public:
    std::string Name() const override { return "skin-sky"; }
    LinearRgb Sample(double u, double v) const override {
        if (v < 0.45) {
            const double t = v / 0.45;  // deep blue at the top, pale at the horizon
            // Both ends are converted before they are mixed, so the blend is even in light rather
            // than in sRGB values.
            LinearRgb top = FromSrgb(70, 120, 200), low = FromSrgb(180, 210, 240);
            return {top.r + (low.r - top.r) * t, top.g + (low.g - top.g) * t,
                    top.b + (low.b - top.b) * t};
        }
        if (v < 0.8) {
            static const int tones[6][3] = {{255, 224, 196}, {234, 192, 160}, {214, 160, 120},
                                            {176, 120, 84},  {130, 86, 60},   {92, 60, 42}};
            // Six patches of equal width: u = 0.4 gives 2.4, hence the third tone.
            const int* t = tones[std::clamp(static_cast<int>(u * 6), 0, 5)];
            return FromSrgb(t[0], t[1], t[2]);
        }
        return FromSrgb(60, 110, 50);
    }
};

}  // namespace

// These names must match the comparisons in MakeBuiltInScene, or a listed scene comes back as
// null.
std::vector<std::string> BuiltInSceneNames() {
    return {"colour-bars", "gradient", "resolution-chart", "skin-sky", "grey", "white"};
}

std::shared_ptr<const Scene> MakeBuiltInScene(const std::string& name) {
    if (name == "colour-bars") return std::make_shared<ColourBars>();
    if (name == "gradient") return std::make_shared<Gradient>();
    if (name == "resolution-chart") return std::make_shared<ResolutionChart>();
    if (name == "skin-sky") return std::make_shared<SkinSky>();
    if (name == "grey") return std::make_shared<UniformScene>("grey", 0.18);
    if (name == "white") return std::make_shared<UniformScene>("white", 0.9);
    return nullptr;
}

// rgb must hold width * height * 3 bytes, row by row; Sample indexes by width and height without
// checking. The 256-entry table saves a power calculation per sample.
PhotoScene::PhotoScene(std::string name, int width, int height, std::vector<std::uint8_t> rgb)
    : name_(std::move(name)), width_(width), height_(height) {
    float table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<float>(SrgbToLinear(static_cast<std::uint8_t>(i)));
    linear_.resize(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) linear_[i] = table[rgb[i]];
}

LinearRgb PhotoScene::Sample(double u, double v) const {
    if (width_ <= 0 || height_ <= 0) return {};
    // Pixel centres lie at half positions, hence the shift by 0.5. With width 4, u = 0.5 gives x =
    // 1.5, an even mix of pixels 1 and 2, while u = 0.05 gives -0.3 and is held at pixel 0.
    const double x = std::clamp(u * width_ - 0.5, 0.0, width_ - 1.0);
    const double y = std::clamp(v * height_ - 0.5, 0.0, height_ - 1.0);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    // In the last column or row the neighbour is the pixel itself, so nothing is read beyond the
    // edge.
    const int x1 = std::min(x0 + 1, width_ - 1), y1 = std::min(y0 + 1, height_ - 1);
    const double fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy, int c) {
        return static_cast<double>(linear_[(static_cast<std::size_t>(yy) * width_ + xx) * 3 + c]);
    };
    double out[3];
    for (int c = 0; c < 3; ++c) {
        const double top = at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx;
        const double bottom = at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx;
        out[c] = top * (1 - fy) + bottom * fy;
    }
    return {out[0], out[1], out[2]};
}

}  // namespace sim
