#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/wx.h>

#include "app/main_frame.h"

// Readable wxString values in failure messages.
inline void PrintTo(const wxString& text, std::ostream* out) {
    *out << '"' << text.utf8_string() << '"';
}

// Readable colours in failure messages.
inline void PrintTo(const wxColour& colour, std::ostream* out) {
    *out << colour.GetAsString(wxC2S_CSS_SYNTAX).utf8_string();
}

// Answers a modal dialog of type T with whatever `answer` returns; the answer
// may check the dialog with gtest assertions first.
template <class T>
class Answer : public wxExpectModalBase<T, Answer<T>> {
  public:
    explicit Answer(std::function<int(T*)> answer) : answer_(std::move(answer)) {}

  protected:
    int OnInvoked(T* dialog) const override { return answer_(dialog); }

  private:
    std::function<int(T*)> answer_;
};

// A message box with exactly this text and these style bits, answered by `reply`.
Answer<wxMessageDialog> Message(const wxString& text, long style, int reply = wxID_OK,
                                const wxString& caption = wxString());

// Runs `code` and fails when it shows any modal dialog.
#define EXPECT_NO_DIALOG(code)                                    \
    {                                                             \
        wxTestingModalHook wx_hook(__FILE__, __LINE__, __func__); \
        code;                                                     \
        wx_hook.CheckUnmetExpectations();                         \
    }

// Presses a dialog's button as the user would: its handler runs, then the
// hook answers ShowModal with the button's id.
int Press(wxDialog* dialog, int buttonId);

// A fresh folder below the test's temporary folder.
std::string MakeFolder(const std::string& path);
void WritePicture(const std::string& path, int w, int h, wxBitmapType type = wxBITMAP_TYPE_JPEG);
void WriteText(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
std::string ReadHead(const std::string& path, size_t n);

// Runs queued events until `done` holds (or a generous limit passes).
bool PumpUntil(const std::function<bool()>& done, int limitMs = 30000);
void Pump();

// Settings store: emptied, then given these keys.
void ResetSettings(const std::vector<std::pair<wxString, wxString>>& keys);
wxString Setting(const wxString& key);

// The folder holding the compiled catalogs of the build.
wxString CatalogFolder();

// A main window on a temporary image folder, English, no dialogs at start.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void OpenWindow();
    void CloseWindow();
    // Selects a folder in the tree by its label and waits until its pictures are in.
    void SelectFolder(const wxString& name);
    void WaitForLoader();
    std::vector<wxString> TreeChildren();
    std::vector<wxString> ListLabels();
    void SelectItems(const std::vector<long>& indexes);
    void SendMenu(int id);
    // The user typed `typed` over the label of picture item `index`.
    void EditPictureLabel(long index, const wxString& typed);
    std::string Pictures(const std::string& folder) const { return imageDir + "/" + folder; }

    std::string root;      // temporary folder of the test
    std::string imageDir;  // the image folder shown by the window
    MainFrame* frame = nullptr;
};
