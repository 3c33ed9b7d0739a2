// Scenes the simulated camera photographs: linear-light colour as a function of
// position. Built-in generated scenes and photos loaded from PNG/JPEG files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct LinearRgb {
    double r = 0, g = 0, b = 0;  // linear light, 1.0 = diffuse white
};

class Scene {
  public:
    virtual ~Scene() = default;
    virtual std::string Name() const = 0;
    // Colour at (u, v), both in [0, 1): u across, v down.
    virtual LinearRgb Sample(double u, double v) const = 0;

  protected:
    Scene() = default;
    Scene(const Scene&) = default;
    Scene& operator=(const Scene&) = default;
};

// Built-in scenes, by name: "colour-bars", "gradient", "resolution-chart",
// "skin-sky", "grey" (a uniform 18 % grey card) and "white".
std::vector<std::string> BuiltInSceneNames();
// Null for an unknown name.
std::shared_ptr<const Scene> MakeBuiltInScene(const std::string& name);

// A photo held as 8-bit sRGB pixels, sampled with bilinear interpolation in linear light.
class PhotoScene : public Scene {
  public:
    PhotoScene(std::string name, int width, int height, std::vector<std::uint8_t> rgb);
    std::string Name() const override { return name_; }
    LinearRgb Sample(double u, double v) const override;
    int Width() const { return width_; }
    int Height() const { return height_; }

  private:
    std::string name_;
    int width_;
    int height_;
    std::vector<float> linear_;  // 3 floats per pixel
};

// Loads one PNG or JPEG file (chosen by its content). Null with `error` set
// when the file cannot be read or decoded.
std::shared_ptr<const Scene> LoadPhotoScene(const std::string& path, std::string* error = nullptr);

// Loads every .png, .jpg and .jpeg file of a folder (not its subfolders), in
// name order. Files that fail to load are skipped and listed in `errors`.
std::vector<std::shared_ptr<const Scene>> LoadPhotoFolder(
    const std::string& folder, std::vector<std::string>* errors = nullptr);

double SrgbToLinear(std::uint8_t value);

}  // namespace sim
