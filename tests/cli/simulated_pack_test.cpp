// The simulated camera's firmware pack lives in a cache folder of its own: the
// simulated camera passes the firmware check from there, and a real camera is
// never compared with it.
#include "cli_test_rig.h"

#include "camera/connection_check.h"
#include "camera/firmware_pack.h"
#include "sim/packaged_firmware.h"
#include "sim/simulated_pack.h"

#include <cstdlib>
#include <optional>

namespace {

// Points XDG_CACHE_HOME at a folder of the test for the scope's lifetime.
class CacheHome {
  public:
    explicit CacheHome(const fs::path& folder) {
        if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
        ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    }
    ~CacheHome() {
        if (old_) {
            ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
    }
    CacheHome(const CacheHome&) = delete;
    CacheHome& operator=(const CacheHome&) = delete;

  private:
    std::optional<std::string> old_;
};

bool Contains(const std::ostringstream& s, const std::string& text) {
    return s.str().find(text) != std::string::npos;
}

}  // namespace

TEST(CliSimulatedPack, SimulatedCameraPassesTheCheckWithNoPackInTheProgramFolder) {
    Rig rig(0);
    rig.programCamera = true;
    const CacheHome cache(rig.folder / "cache");
    const fs::path pack = rig.folder / "cache/lumacrest/simulated-camera" / PackFileName(0x35, 5);
    EXPECT_EQ(sim::SimulatedPackFolder(), pack.parent_path().string());

    for (const char* camera : {"sim", "auto"}) {
        SCOPED_TRACE(camera);
        ASSERT_EQ(rig.Run({"--camera", camera, "firmware", "check"}), 0) << rig.err.str();
        EXPECT_TRUE(Contains(rig.out, "Pack: " + pack.string())) << rig.out.str();
        EXPECT_TRUE(Contains(rig.out, "Camera already contains the specified firmware"));
        EXPECT_FALSE(Contains(rig.err, check_text::NO_PACK)) << rig.err.str();
    }
    ASSERT_EQ(rig.Run({"--camera", "sim", "download"}), 0) << rig.err.str();
    EXPECT_FALSE(Contains(rig.err, check_text::NO_PACK)) << rig.err.str();
    EXPECT_FALSE(Files(rig.Download()).empty());

    EXPECT_TRUE(fs::is_regular_file(pack));
    // Nothing was written where a real camera's pack is looked up.
    EXPECT_FALSE(fs::exists(rig.folder / PackFileName(0x35, 5)));
}

TEST(CliSimulatedPack, RealCameraNeverUsesTheSimulatedCamerasPack) {
    // A camera reached as a real one (its session names no simulated pack folder)
    // with the simulated camera's pack present in its cache folder.
    Rig rig(1);
    const CacheHome cache(rig.folder / "cache");
    ASSERT_NE(sim::InstallSimulatedFirmwarePack(), "");
    rig.model->With([](sim::ModelState& s) { sim::RunPackagedFirmware(s); });

    EXPECT_EQ(rig.Run({"firmware", "check"}), kExitFailure);
    EXPECT_TRUE(Contains(rig.out, "Pack: " + (rig.folder / PackFileName(0x35, 5)).string()))
        << rig.out.str();
    EXPECT_TRUE(Contains(rig.err, "Error: File not found")) << rig.err.str();

    ASSERT_EQ(rig.Run({"download"}), 0) << rig.err.str();
    EXPECT_TRUE(Contains(rig.err, check_text::NO_PACK)) << rig.err.str();
    EXPECT_EQ(rig.model->With([](sim::ModelState& s) { return s.firmwareWrites; }), 0);
}
