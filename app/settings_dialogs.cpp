/*
 * Builds two dialogs that each edit one setting through a wxConfigBase owned elsewhere. The
 * constructors lay out the controls and load the stored value; the OK handlers write and flush it,
 * then skip the event so that wxDialog closes the window. Both make sure a value exists after the
 * first use: the language dialog stores its default while opening, the folder dialog when it is
 * cancelled. OK accepts a folder only if it exists or can be created.
 */
#include "app/settings_dialogs.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app/browser_rules.h"
#include "app/command_ids.h"

wxBEGIN_EVENT_TABLE(LanguageDialog, wxDialog) EVT_BUTTON(wxID_OK, LanguageDialog::OnOk)
    wxEND_EVENT_TABLE()

        LanguageDialog::LanguageDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                       wxConfigBase* config, const wxPoint& pos, const wxSize& size,
                                       long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog"), config_(config) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, dlgid::Message, _("Select Language:"), wxDefaultPosition,
                              wxDefaultSize, 0, "message"),
             0, wxALIGN_CENTER | wxALL, 5);
    // The positions carry meaning: 0 stands for "en" and 1 for "jp", both when loading below and
    // in OnOk.
    const wxString items[] = {_("English"), _("Japanese")};
    choice_ = new wxChoice(this, dlgid::LanguageChoice, wxDefaultPosition, wxSize(100, -1), 2,
                           items, 0, wxDefaultValidator, "choice");
    row->Add(choice_, 0, wxALIGN_CENTER | wxALL, 5);
    row->Add(new wxButton(this, wxID_OK, _("OK"), wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "button"),
             0, wxALIGN_CENTER | wxALL, 5);
    SetSizerAndFit(row);
    // Escape and the close box leave without writing; only OK stores the choice.
    SetEscapeId(wxID_NONE);
    // With no escape id wxDialog leaves Escape alone, so this hook ends the dialog. Other keys
    // must be skipped, or the controls would never receive them.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& key) {
        if (key.GetKeyCode() == WXK_ESCAPE) {
            EndDialog(wxID_CANCEL);
        } else {
            key.Skip();
        }
    });

    wxString code;
    // Read returns false when the key is missing. The default is then written at once, so it stays
    // stored even if the dialog is left without OK.
    if (!config_->Read(kLanguageKey, &code)) {
        choice_->SetSelection(0);
        config_->Write(kLanguageKey, wxString("en"));
        config_->Flush();
    } else {
        // Codes other than "jp" show as English, and OK would then overwrite them with "en".
        choice_->SetSelection(code == "jp" ? 1 : 0);
    }
}

void LanguageDialog::OnOk(wxCommandEvent& event) {
    config_->Write(kLanguageKey, wxString(choice_->GetSelection() == 1 ? "jp" : "en"));
    config_->Flush();
    event.Skip();  // the standard OK processing closes the dialog
}

wxBEGIN_EVENT_TABLE(ImageFolderDialog, wxDialog)
    EVT_BUTTON(dlgid::Browse, ImageFolderDialog::OnBrowse)
        EVT_BUTTON(wxID_OK, ImageFolderDialog::OnAccept)
            EVT_BUTTON(dlgid::Cancel, ImageFolderDialog::OnCancel) wxEND_EVENT_TABLE()

                wxString ImageFolderDialog::DefaultProposal(const wxString& separator) {
    // With the home folder "/home/user" and separator "/" this gives "/home/user/PIXAVERA".
    return wxGetHomeDir() + separator + "PIXAVERA";
}

// proposal_ is computed from separator_, so the class must declare separator_ first: members are
// initialised in declaration order, not in the order of this list.
ImageFolderDialog::ImageFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                     wxConfigBase* config, const wxPoint& pos, const wxSize& size,
                                     long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog"),
      config_(config),
      separator_(wxFILE_SEP_PATH),
      proposal_(DefaultProposal(separator_)) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* row1 = new wxBoxSizer(wxHORIZONTAL);
    row1->Add(new wxStaticText(this, dlgid::Message, _("Save Images To:"), wxDefaultPosition,
                               wxDefaultSize, 0, "message"),
              0, wxALIGN_CENTER | wxALL, 5);
    text_ = new wxTextCtrl(this, dlgid::FolderText, wxEmptyString, wxDefaultPosition,
                           wxSize(200, -1), 0, wxDefaultValidator, "text");
    row1->Add(text_, 0, wxALIGN_CENTER | wxALL, 5);
    row1->Add(new wxButton(this, dlgid::Browse, "...", wxDefaultPosition, wxSize(30, -1),
                           wxBU_EXACTFIT, wxDefaultValidator, "button"),
              0, wxALIGN_CENTER | wxALL, 5);
    column->Add(row1, 0, wxALL, 5);
    auto* row2 = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, _("OK"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button");
    // Enter in the folder entry accepts, as in any dialog with a text field.
    ok->SetDefault();
    row2->Add(ok, 0, wxALIGN_CENTER | wxALL, 5);
    row2->Add(new wxButton(this, dlgid::Cancel, _("Cancel"), wxDefaultPosition, wxDefaultSize, 0,
                           wxDefaultValidator, "button"),
              0, wxALIGN_CENTER | wxALL, 5);
    column->Add(row2, 0, wxALIGN_CENTER | wxALL, 5);
    SetSizerAndFit(column);
    // Escape and the close box act as "Cancel".
    SetEscapeId(dlgid::Cancel);

    wxString stored;
    if (config_->Read(kImageDirKey, &stored)) {
        text_->SetValue(stored);
        proposal_ = stored;
    } else {
        // Only shown here; the setting stays unset until OK or Cancel writes it.
        text_->SetValue(proposal_);
    }
}

void ImageFolderDialog::OnBrowse(wxCommandEvent&) {
    wxDirDialog chooser(this, "Select a file", wxEmptyString);
    if (chooser.ShowModal() != wxID_OK) return;
    // The chosen folder only fills the text field; OnAccept checks and stores it.
    text_->SetValue(BrowsedImageFolder(chooser.GetPath(), separator_));
}

void ImageFolderDialog::OnAccept(wxCommandEvent& event) {
    wxString text = StripTrailingSeparators(text_->GetValue(), separator_);
    // The setting holds an absolute folder: a relative one would name another
    // folder whenever the program starts elsewhere.
    if (!text.empty()) {
        // DirName takes the whole text as a folder, so its last part is not mistaken for a file
        // name. If the program runs in "/home/user", "Pictures" becomes "/home/user/Pictures".
        wxFileName folder = wxFileName::DirName(text);
        if (!folder.IsAbsolute()) {
            folder.MakeAbsolute();
            text = StripTrailingSeparators(folder.GetPath(), separator_);
        }
    }
    // The field shows the final path even when the checks below fail, so it matches the path in
    // the warning.
    text_->SetValue(text);
    bool usable = false;
    {
        // The block ends the silence before the message box: wxMkdir's own log message is
        // suppressed, and the user sees just the warning below.
        wxLogNull quiet;
        // wxMkdir creates a single level, so "/a/b" fails while "/a" is missing. An empty text is
        // never usable.
        usable = !text.empty() && (wxDirExists(text) || wxMkdir(text, 0777));
    }
    if (usable) {
        config_->Write(kImageDirKey, text);
        config_->Flush();
        event.Skip();  // the standard OK processing closes the dialog
        return;
    }
    // The event is not skipped on this path, so the dialog stays open and the text can be
    // corrected.
    wxMessageBox(wxString::Format(_("Error creating directory \"%s\""), text), wxEmptyString,
                 wxOK | wxICON_WARNING, this);
}

void ImageFolderDialog::OnCancel(wxCommandEvent&) {
    // Cancelling with nothing stored writes the original proposal, not what was typed or browsed
    // since. An existing entry is left as it is.
    if (!config_->HasEntry(kImageDirKey)) {
        config_->Write(kImageDirKey, proposal_);
        config_->Flush();
    }
    EndDialog(wxID_CANCEL);
}
