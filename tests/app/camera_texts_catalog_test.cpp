// The texts that the camera library hands to the window for display carry no
// catalog marks of their own; every one of them must still have a Japanese
// translation in the built catalog, or it appears in English.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/translation.h>

#include "camera/camera_state.h"
#include "camera/connection_check.h"
#include "camera/firmware_pack.h"

namespace {

class CameraTextsCatalog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The catalog loader asks the application object for its name.
        library = std::make_unique<wxInitializer>();
        ASSERT_TRUE(library->IsOk());
        const char* folder = std::getenv("LUMACREST_CATALOGS");
        ASSERT_NE(folder, nullptr) << "LUMACREST_CATALOGS names the built catalogs";
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(wxString::FromUTF8(folder));
        auto* translations = new wxTranslations;
        wxTranslations::Set(translations);
        translations->SetLanguage("jp");
        ASSERT_TRUE(translations->AddCatalog("photoalbum"));
    }
    static void TearDownTestSuite() {
        wxTranslations::Set(nullptr);
        library.reset();
    }

    // A text is translated when the catalog gives a non-empty text other than itself.
    static void ExpectTranslated(const char* text, const std::string& origin) {
        const wxString english = wxString::FromUTF8(text);
        const wxString shown = wxGetTranslation(english);
        EXPECT_FALSE(shown.empty()) << origin << ": " << text;
        EXPECT_NE(shown, english) << origin << " has no translation: " << text;
    }

    static inline std::unique_ptr<wxInitializer> library;
};

TEST_F(CameraTextsCatalog, EveryFirmwareStatusTextIsTranslated) {
    // The codes of the message table, and codes on both sides that fall to its default text.
    for (int code = -6; code <= 19; ++code) {
        ExpectTranslated(FirmwareStatusText(code), "status " + std::to_string(code));
    }
}

TEST_F(CameraTextsCatalog, EveryBatteryTextIsTranslated) {
    for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, -1}) {
        ExpectTranslated(BatteryText(code), "battery " + std::to_string(code));
    }
}

TEST_F(CameraTextsCatalog, EveryConnectionCheckTextIsTranslated) {
    namespace t = check_text;
    for (const char* text :
         {t::NOT_DETECTED, t::FLASH_CORRUPT, t::NOT_IN_LOADER, t::INCOMPATIBLE, t::NO_PACK,
          t::ROM_INVALID, t::RETRIEVE_FAILED, t::OUT_OF_SYNC, t::UPDATE_CAPTION, t::UPDATE_FAILED,
          t::UNKNOWN_ERROR, t::MESSAGE_CAPTION, t::REBOOT_FAILED, t::MUST_UPDATE}) {
        ExpectTranslated(text, "connection check");
    }
}

}  // namespace
