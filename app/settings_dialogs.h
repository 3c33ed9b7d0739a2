#pragma once

#include <wx/config.h>
#include <wx/dialog.h>

class wxChoice;
class wxTextCtrl;

// Writes "/Options/Language" ("en" or "jp") when the user presses OK.
class LanguageDialog : public wxDialog {
  public:
    LanguageDialog(wxWindow* parent, wxWindowID id, const wxString& title, wxConfigBase* config,
                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                   long style = wxCAPTION | wxSYSTEM_MENU);

  private:
    void OnOk(wxCommandEvent& event);

    wxConfigBase* config_;
    wxChoice* choice_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// Writes "/Options/ImageDir", the folder that holds the picture folders.
class ImageFolderDialog : public wxDialog {
  public:
    ImageFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title, wxConfigBase* config,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                      long style = wxCAPTION | wxSYSTEM_MENU);

    // The folder proposed when none is stored: the home folder + "PIXAVERA".
    static wxString DefaultProposal(const wxString& separator);

  private:
    void OnBrowse(wxCommandEvent& event);
    void OnAccept(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);

    wxConfigBase* config_;
    wxString separator_;
    wxString proposal_;
    wxTextCtrl* text_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// Settings keys.
inline constexpr const char* kImageDirKey = "/Options/ImageDir";
inline constexpr const char* kLanguageKey = "/Options/Language";
inline constexpr const char* kLanguageDirKey = "/Options/LanguageDir";
