/*
 * Drives the main window's language and image folder settings through its dialogs and checks what
 * ends up stored. A test prepares the settings, opens the window or sends a menu command, and
 * passes the expected dialogs to wxTEST_DIALOG in the order they must appear. The callback for a
 * dialog inspects and fills its controls, then ends it with a button press, Escape or a plain
 * return code. Stored settings, menus, folder tree and picture list are checked afterwards.
 * Environment, install prefix and working directory belong to the whole process, so tests that
 * change them put them back.
 */
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>

#include "app/camera_app.h"
#include "app/command_ids.h"
#include "app/settings_dialogs.h"
#include "gui_support.h"

namespace fs = std::filesystem;

namespace {

class SettingsTest : public MainWindowTest {};

// The cast is unchecked: the id must belong to a text control, and FindWindow gives null when the
// dialog has no child with that id.
wxTextCtrl* FolderText(wxDialog* dialog) {
    return static_cast<wxTextCtrl*>(dialog->FindWindow(dlgid::FolderText));
}
wxChoice* LanguageChoice(wxDialog* dialog) {
    return static_cast<wxChoice*>(dialog->FindWindow(dlgid::LanguageChoice));
}

// The Escape key, as the dialog's key hook sees it.
int Escape(wxDialog* dialog) {
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(dialog);
    // The handlers run before this call returns, so whatever they store is already visible to the
    // checks after the dialog.
    dialog->ProcessWindowEvent(key);
    return wxID_CANCEL;
}

// Sets one environment variable for the life of the object.
class ScopedEnv {
  public:
    // Keeps the name pointer without copying the text, so the name must outlive the object; a
    // string literal does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // An empty old value is treated like an unset variable and removed. For LC_ALL both mean
        // that the other locale variables decide.
        if (old_.empty()) {
            unsetenv(name_);
        } else {
            setenv(name_, old_.c_str(), 1);
        }
    }

  private:
    const char* name_;
    std::string old_;
};

}  // namespace

TEST_F(SettingsTest, FirstStartAsksLanguageThenFolder) {
    ResetSettings({});
    const wxString home = wxGetHomeDir();
    // The doubled slash at the end must be gone from the stored value, the created folder and the
    // tree's root label.
    const wxString typed = wxString::FromUTF8(root) + "/pictures//";
    auto* app = static_cast<CameraApp*>(wxTheApp);
    // The qualified call runs CameraApp's own OnInit even if the running application object is of
    // a derived class that overrides it.
    wxTEST_DIALOG(app->CameraApp::OnInit(), Answer<LanguageDialog>([](LanguageDialog* dialog) {
                      // "en" is stored before the dialog shows, and preselected.
                      EXPECT_EQ(Setting(kLanguageKey), "en");
                      EXPECT_EQ(dialog->GetTitle(), "Select Language");
                      EXPECT_EQ(dialog->GetName(), "dialog");
                      EXPECT_EQ(LanguageChoice(dialog)->GetSelection(), 0);
                      EXPECT_EQ(LanguageChoice(dialog)->GetString(1), "Japanese");
                      return wxID_CANCEL;  // closing without OK keeps "en"
                  }),
                  Answer<ImageFolderDialog>([&](ImageFolderDialog* dialog) {
                      EXPECT_EQ(dialog->GetTitle(), "Save Images To");
                      EXPECT_EQ(FolderText(dialog)->GetValue(), home + "/PIXAVERA");
                      FolderText(dialog)->SetValue(typed);
                      return Press(dialog, wxID_OK);
                  }));
    // OnInit was called directly here instead of through OpenWindow, so the fixture's frame has to
    // be set by hand for the checks below.
    frame = app->frame;
    Pump();
    EXPECT_EQ(Setting(kLanguageKey), "en");
    EXPECT_EQ(Setting(kImageDirKey), wxString::FromUTF8(root) + "/pictures");
    EXPECT_TRUE(Exists(root + "/pictures"));
    EXPECT_EQ(frame->folderTree->GetItemText(frame->rootItem),
              wxString::FromUTF8(root) + "/pictures");
    // The settings live in the per-user XDG configuration folder.
    EXPECT_TRUE(Exists((wxString(std::getenv("XDG_CONFIG_HOME")) + "/PIXAVERA Digital Camera.conf")
                           .utf8_string()));
}

TEST_F(SettingsTest, FirstStartOnAJapaneseSystemShowsTheDialogInJapanese) {
    // The image folder is stored and exists, so the language is the one thing left to ask. No
    // language key is given, which leaves the choice to the system locale.
    ResetSettings(
        {{kImageDirKey, wxString::FromUTF8(imageDir)}, {kLanguageDirKey, CatalogFolder()}});
    // LC_ALL overrides the other locale variables. It must be set before the window opens, and it
    // stays set until the test ends.
    ScopedEnv lang("LC_ALL", "ja_JP.UTF-8");
    wxTEST_DIALOG(OpenWindow(), Answer<LanguageDialog>([](LanguageDialog* dialog) {
                      // The stored code is "jp", the name of the catalog's folder, although the
                      // locale calls the language "ja".
                      EXPECT_EQ(Setting(kLanguageKey), "jp");
                      EXPECT_EQ(LanguageChoice(dialog)->GetSelection(), 1);
                      EXPECT_EQ(dialog->GetTitle(), wxString::FromUTF8("言語の選択"));
                      auto* label = static_cast<wxStaticText*>(dialog->FindWindow(dlgid::Message));
                      EXPECT_EQ(label->GetLabel(), wxString::FromUTF8("言語を選択:"));
                      return Press(dialog, wxID_OK);
                  }));
    EXPECT_EQ(Setting(kLanguageKey), "jp");
    EXPECT_EQ(frame->GetMenuBar()->GetMenuLabel(1), wxString::FromUTF8("編集(&E)"));
}

TEST_F(SettingsTest, UnknownLanguageCodeKeepsEnglishAndPreselectsEnglish) {
    ResetSettings({{kLanguageKey, "xx"},
                   {kImageDirKey, wxString::FromUTF8(imageDir)},
                   {kLanguageDirKey, CatalogFolder()}});
    // No dialog is expected here: a stored code counts as an answer even when it is unknown.
    OpenWindow();
    EXPECT_EQ(frame->GetMenuBar()->GetMenuLabel(0), "&File");
    wxTEST_DIALOG(SendMenu(cmd::Language), Answer<LanguageDialog>([](LanguageDialog* dialog) {
                      EXPECT_EQ(LanguageChoice(dialog)->GetSelection(), 0);
                      return Press(dialog, wxID_OK);
                  }));
    // Pressing OK replaces the unknown "xx" with the code of the preselected entry.
    EXPECT_EQ(Setting(kLanguageKey), "en");
}

TEST_F(SettingsTest, MissingImageFolderAsksAgainUntilOneExists) {
    ResetSettings({{kLanguageKey, "en"}, {kImageDirKey, wxString::FromUTF8(root + "/gone")}});
    // "/file" becomes a regular file on the next line, so no folder can be created below it.
    const wxString blocked = wxString::FromUTF8(root + "/file/sub");
    WriteText(root + "/file", "a file stands in the way");
    wxTEST_DIALOG(OpenWindow(), Answer<ImageFolderDialog>([&](ImageFolderDialog* dialog) {
                      EXPECT_EQ(FolderText(dialog)->GetValue(), wxString::FromUTF8(root + "/gone"));
                      // Cancel keeps the stored folder, which still does not exist.
                      return Press(dialog, dlgid::Cancel);
                  }),
                  Answer<ImageFolderDialog>([&](ImageFolderDialog* dialog) {
                      FolderText(dialog)->SetValue(blocked);
                      // The warning appears while the folder dialog is still handling OK, hence
                      // the nested expectation. The folder dialog survives the failure and takes a
                      // second path.
                      wxTEST_DIALOG(Press(dialog, wxID_OK),
                                    Message("Error creating directory \"" + blocked + "\"",
                                            wxOK | wxICON_WARNING));
                      FolderText(dialog)->SetValue(wxString::FromUTF8(imageDir));
                      return Press(dialog, wxID_OK);
                  }));
    EXPECT_EQ(Setting(kImageDirKey), wxString::FromUTF8(imageDir));
    EXPECT_EQ(frame->browser->imageFolder, wxString::FromUTF8(imageDir));
}

TEST_F(SettingsTest, CancelStoresTheProposalOnlyWhenNothingIsStored) {
    ResetSettings({{kLanguageKey, "en"}});
    // The proposed folder must exist beforehand. Cancel would otherwise leave a missing folder
    // stored, and the window would ask again, as in the test above.
    fs::create_directories((wxGetHomeDir() + "/PIXAVERA").utf8_string());
    wxTEST_DIALOG(OpenWindow(), Answer<ImageFolderDialog>([](ImageFolderDialog* dialog) {
                      return Press(dialog, dlgid::Cancel);
                  }));
    EXPECT_EQ(Setting(kImageDirKey), wxGetHomeDir() + "/PIXAVERA");
    fs::remove_all((wxGetHomeDir() + "/PIXAVERA").utf8_string());
}

TEST_F(SettingsTest, FolderCommandBrowsesAndOnlyReloadsOnAChange) {
    MakeFolder(Pictures("2004-01-05"));
    WritePicture(Pictures("2004-01-05") + "/A.JPG", 40, 30);
    OpenWindow();
    SelectFolder("2004-01-05");
    // The same folder again: nothing is reloaded, the selection stays.
    wxTEST_DIALOG(SendMenu(cmd::SaveImagesTo), Answer<ImageFolderDialog>([](ImageFolderDialog* d) {
                      return Press(d, wxID_OK);
                  }));
    EXPECT_EQ(frame->imageList->GetItemCount(), 1);
    EXPECT_EQ(frame->folderTree->GetItemText(frame->folderTree->GetSelection()), "2004-01-05");

    // A cancelled folder chooser leaves the text alone; a new folder is shown.
    const std::string other = MakeFolder(root + "/other");
    // The folder of the same name is left empty, so a count of 0 at the end proves that the list
    // shows the new place and not A.JPG from the old one.
    MakeFolder(other + "/2004-01-05");
    wxTEST_DIALOG(SendMenu(cmd::SaveImagesTo), Answer<ImageFolderDialog>([&](ImageFolderDialog* d) {
                      const wxString before = FolderText(d)->GetValue();
                      wxTEST_DIALOG(Press(d, dlgid::Browse),
                                    Answer<wxDirDialog>([](wxDirDialog* chooser) {
                                        EXPECT_EQ(chooser->GetMessage(), "Select a file");
                                        return wxID_CANCEL;
                                    }));
                      EXPECT_EQ(FolderText(d)->GetValue(), before);
                      FolderText(d)->SetValue(wxString::FromUTF8(other) + "/");
                      return Press(d, wxID_OK);
                  }));
    EXPECT_EQ(Setting(kImageDirKey), wxString::FromUTF8(other));
    EXPECT_EQ(frame->browser->imageFolder, wxString::FromUTF8(other));
    // The folder of the same name is found again in the new image folder.
    WaitForLoader();
    EXPECT_EQ(frame->browser->currentFolder, "2004-01-05");
    EXPECT_EQ(frame->imageList->GetItemCount(), 0);
}

TEST_F(SettingsTest, InstalledCatalogIsFoundByItsLanguageCode) {
    // The layout the install rules give: <prefix>/share/locale/jp/LC_MESSAGES.
    const std::string prefix = root + "/usr";
    const std::string folder = MakeFolder(prefix + "/share/locale/jp/LC_MESSAGES");
    fs::copy_file((CatalogFolder() + "/jp/LC_MESSAGES/photoalbum.mo").utf8_string(),
                  folder + "/photoalbum.mo");
    const wxString oldPrefix = wxStandardPaths::Get().GetInstallPrefix();
    // Must happen before the window opens, because the catalog is looked up below this prefix
    // while the language is loaded.
    wxStandardPaths::Get().SetInstallPrefix(wxString::FromUTF8(prefix));
    // No catalog folder is stored, unlike in the Japanese test above, so the install prefix has to
    // lead to the translation.
    ResetSettings({{kLanguageKey, "jp"}, {kImageDirKey, wxString::FromUTF8(imageDir)}});
    OpenWindow();
    // wxStandardPaths is one object for the whole process; later tests would otherwise inherit the
    // temporary prefix.
    wxStandardPaths::Get().SetInstallPrefix(oldPrefix);
    EXPECT_EQ(frame->GetMenuBar()->GetMenuLabel(0), wxString::FromUTF8("ファイル(&F)"));
    EXPECT_EQ(frame->GetTitle(), "PIXAVERA Photo Album");
}

TEST_F(SettingsTest, EscapeInEitherDialogWritesNothing) {
    OpenWindow();
    const wxString folderBefore = Setting(kImageDirKey);
    wxTEST_DIALOG(SendMenu(cmd::Language), Answer<LanguageDialog>([](LanguageDialog* dialog) {
                      // Picks Japanese, so that a wrongly stored choice would show up as "jp"
                      // instead of "en".
                      LanguageChoice(dialog)->SetSelection(1);
                      return Escape(dialog);
                  }));
    EXPECT_EQ(Setting(kLanguageKey), "en");
    const std::string typed = root + "/typed";
    wxTEST_DIALOG(SendMenu(cmd::SaveImagesTo), Answer<ImageFolderDialog>([&](ImageFolderDialog* d) {
                      FolderText(d)->SetValue(wxString::FromUTF8(typed));
                      return Escape(d);
                  }));
    EXPECT_EQ(Setting(kImageDirKey), folderBefore);
    // OK would have created the typed folder; Escape must leave the disk untouched as well as the
    // setting.
    EXPECT_FALSE(Exists(typed));
}

TEST_F(SettingsTest, ARelativeFolderIsStoredAsAnAbsoluteOne) {
    OpenWindow();
    const fs::path oldCwd = fs::current_path();
    fs::current_path(root);
    // Read back from the system instead of reusing root: the two can differ when root contains a
    // symbolic link.
    const wxString base = wxString::FromUTF8(fs::current_path().string());
    // What is typed, and what must follow the working directory in the stored path. In
    // "./a/../rel3" the dots are resolved by text alone, since no folder "a" is created here,
    // leaving "/rel3".
    const std::pair<const char*, const char*> cases[] = {
        {"rel", "/rel"}, {"rel2/", "/rel2"}, {"./a/../rel3", "/rel3"}};
    for (const auto& c : cases) {
        const wxString typed = c.first;
        const wxString stored = c.second;
        wxTEST_DIALOG(SendMenu(cmd::SaveImagesTo),
                      Answer<ImageFolderDialog>([&](ImageFolderDialog* d) {
                          FolderText(d)->SetValue(typed);
                          return Press(d, wxID_OK);
                      }));
        EXPECT_EQ(Setting(kImageDirKey), base + stored) << typed;
        EXPECT_TRUE(Exists((base + stored).utf8_string())) << typed;
    }
    // Later tests would otherwise run with this test's folder as their working directory.
    fs::current_path(oldCwd);
}
