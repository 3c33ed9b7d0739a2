/*
 * Builds the download window and turns its clicks into atomic flags that the worker thread polls.
 * The handlers do no downloading: Start copies the options and raises a flag, while Cancel and the
 * close box raise another, and the worker reacts by posting updates back. Deleting the dialog runs
 * the owner's callback first, so that the worker has ended before the controls go away.
 */
#include "app/download_dialog.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

// clang-format off
wxBEGIN_EVENT_TABLE(DownloadDialog, wxDialog)
    EVT_CHECKBOX(dlid::Internal, DownloadDialog::OnSourceClicked)
    EVT_CHECKBOX(dlid::Card, DownloadDialog::OnSourceClicked)
    EVT_BUTTON(dlid::Start, DownloadDialog::OnStart)
    EVT_BUTTON(dlid::Cancel, DownloadDialog::OnCancel)
    EVT_CLOSE(DownloadDialog::OnClose)
wxEND_EVENT_TABLE()
    // clang-format on

    DownloadDialog::DownloadDialog(wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(new wxStaticText(this, dlid::CurrentLabel, _("Current:")), 0, wxALL, 5);
    // The range of 100 is only a starting value; the worker sets the real one with its first
    // progress update.
    currentGauge = new wxGauge(this, dlid::CurrentGauge, 100, wxDefaultPosition, wxSize(300, 20));
    column->Add(currentGauge, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    column->Add(new wxStaticText(this, dlid::TotalLabel, _("Total:")), 0, wxALL, 5);
    totalGauge = new wxGauge(this, dlid::TotalGauge, 100, wxDefaultPosition, wxSize(300, 20));
    column->Add(totalGauge, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

    auto* timeRow = new wxBoxSizer(wxHORIZONTAL);
    timeRow->Add(new wxStaticText(this, dlid::TimeLabel, _("Time Remaining:")), 0, wxALL, 5);
    timeLeft = new wxStaticText(this, dlid::TimeLeft, "- -:- -");
    timeRow->Add(timeLeft, 0, wxALL, 5);
    timeRow->AddStretchSpacer();
    count = new wxStaticText(this, dlid::Count, "000/000");
    timeRow->Add(count, 0, wxALL, 5);
    column->Add(timeRow, 0, wxEXPAND);

    auto* options = new wxStaticBoxSizer(wxVERTICAL, this, _("Download Options"));
    // The option controls are children of the static box, not of the dialog. Their command events
    // still reach the dialog's event table, because wxWidgets passes command events up the parent
    // chain.
    wxWindow* box = options->GetStaticBox();
    auto* internalRow = new wxBoxSizer(wxHORIZONTAL);
    internal = new wxCheckBox(box, dlid::Internal, _("Internal Memory"));
    internalCount = new wxStaticText(box, dlid::InternalCount, "000");
    internalImages = new wxStaticText(box, dlid::InternalImages, _("images"));
    internalRow->Add(internal, 1, wxALL, 3);
    internalRow->Add(internalCount, 0, wxALL, 3);
    internalRow->Add(internalImages, 0, wxALL, 3);
    options->Add(internalRow, 0, wxEXPAND);
    auto* cardRow = new wxBoxSizer(wxHORIZONTAL);
    card = new wxCheckBox(box, dlid::Card, _("SD/MMC"));
    cardCount = new wxStaticText(box, dlid::CardCount, "000");
    cardImages = new wxStaticText(box, dlid::CardImages, _("images"));
    cardRow->Add(card, 1, wxALL, 3);
    cardRow->Add(cardCount, 0, wxALL, 3);
    cardRow->Add(cardImages, 0, wxALL, 3);
    options->Add(cardRow, 0, wxEXPAND);
    deleteAfterBox = new wxCheckBox(box, dlid::DeleteAfter, _("Delete from camera after download"));
    options->Add(deleteAfterBox, 0, wxALL, 3);
    column->Add(options, 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    startButton = new wxButton(this, dlid::Start, _("Start Download"));
    cancelButton = new wxButton(this, dlid::Cancel, _("Cancel"));
    buttons->Add(startButton, 0, wxALL, 5);
    buttons->Add(cancelButton, 0, wxALL, 5);
    column->Add(buttons, 0, wxALIGN_CENTER);
    SetSizerAndFit(column);
}

// The flag is raised before the callback because the owner waits there for the worker to finish,
// and the worker leaves its loops on this flag. The members are still intact while the destructor
// body runs, so the worker can read them until it ends. An owner that has already let go of the
// dialog clears the callback, and nothing is called.
DownloadDialog::~DownloadDialog() {
    cancelRequested = true;
    if (auto notify = std::move(onDestroy)) notify();
}

void DownloadDialog::HideCardControls() {
    card->Hide();
    cardCount->Hide();
    cardImages->Hide();
    // Hiding alone would not be enough: OnStart copies the tick whether or not the box is visible,
    // and a ticked card would add its pictures to the total.
    card->SetValue(false);
    Layout();
}

// Start is available only while at least one source is ticked. Ticks set from code send no event,
// so this does not run for them and the button must then be set separately.
void DownloadDialog::OnSourceClicked(wxCommandEvent&) {
    startButton->Enable(internal->GetValue() || card->GetValue());
}

void DownloadDialog::OnStart(wxCommandEvent&) {
    // The worker reads the options from these flags, never from the controls.
    internalTicked = internal->GetValue();
    cardTicked = card->GetValue();
    deleteAfter = deleteAfterBox->GetValue();
    // Raised last: the worker reads the options as soon as it sees this flag, so they must already
    // be stored.
    startRequested = true;
}

// Only asks for the stop and returns at once. The window stays visible until the worker notices
// the flag and posts the update that hides it.
void DownloadDialog::RequestCancel() {
    cancelButton->Disable();
    cancelRequested = true;
}

void DownloadDialog::OnCancel(wxCommandEvent&) {
    RequestCancel();
}

// The close box counts as Cancel: the close is vetoed, so the dialog object survives for the
// worker that still uses it.
void DownloadDialog::OnClose(wxCloseEvent& event) {
    if (event.CanVeto()) {
        event.Veto();
        RequestCancel();
    } else {
        // Closed for good (the session ends): the worker stops, the owner is
        // told when the dialog is deleted.
        RequestCancel();
        Destroy();
    }
}
