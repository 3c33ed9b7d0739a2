#pragma once

#include <memory>

#include <wx/config.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/thread.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include "app/browser_state.h"

class Camera;
class ConnectionCheck;
class GuiConnectionUi;
class PictureSource;
class CameraConfigDialog;
class ImageViewer;
class DownloadDialog;
struct DownloadJob;
class DeviceChangeLink;
class PictureListUpdater;
class ThumbnailThread;
class StoppableThread;
class wxSplitterWindow;

// Device-change event codes the main window reacts to.
inline constexpr int kDeviceArrival = 0x8000;
inline constexpr int kDeviceRemoveComplete = 0x8004;

// The one main window: menus, status bar, folder tree beside the picture list.
class MainFrame : public wxFrame {
  public:
    MainFrame(const wxString& title, const wxPoint& pos, const wxSize& size);
    ~MainFrame() override;

    // Start-up and settings.
    void SetLanguage(const wxString& code);
    void BuildMenus();
    void CreatePanels();
    bool IsDownloadRunning();
    void ChooseImageFolder();

    // Browser.
    void SetImageFolder(const wxString& path);
    void BuildFolderTree();
    // A cancelled download's folder is still empty: stop the thumbnail loader that may be
    // looking at it, remove it, and show the tree without it.
    void RemoveAbandonedDownloadFolder(const wxString& folder);
    void RefreshBrowser();
    bool SelectFolderByName(const wxString& name);
    void SaveImageAs(long index);
    void DeleteSelectedImages();
    void DeleteSelectedFolder();
    void LoadFolder(const wxString& fileName);
    // image folder + separator + current folder + separator + the item's label.
    wxString PicturePath(long index) const;

    // The camera's device interface arrived (kDeviceArrival) or went away
    // (kDeviceRemoveComplete); any other code is ignored.
    void OnDeviceChange(int eventCode);

    // Viewer operations; they do nothing while no viewer window exists.
    void ShowViewer(bool show);
    void RotatePicture(int direction, long index);
    void ViewerShowImage(int index);

    // The connection check before a camera command (flags: 1 presence,
    // 2 firmware, 4 boot loader); true when the command may go ahead.
    bool EnsureCamera(int flags);
    int CheckFirmware();
    // The folder of the simulated camera's pack, looked in when the start-up
    // folder holds no pack; given only while the simulated camera is in use
    // ("" for none, the default).
    void SetSimulatedPackFolder(const wxString& folder);
    // Camera commands.
    void StartDownload();
    void TakeSnapshot();
    void UpdateFirmwareCommand(bool sramBoot);
    void DeleteFirmwareFileCommand();
    void RebootCameraCommand();

    bool deviceRemoved = false;
    Camera* camera = nullptr;
    bool deviceReconnected = false;
    // Waits that run the event loop inside a command of this window (the
    // connection check's wait for a restarting camera, the snapshot's wait for the
    // picture list). The windows take no input meanwhile; a close that still comes
    // is carried out once the command has returned.
    int commandWaits = 0;
    bool closeAfterWait = false;
    bool InCommandWait() const;
    // Closes the window from the event loop when a close came during a wait; true
    // then, and the command must not go on.
    bool CloseIfAsked();
    wxTimer pollTimer;
    wxString languageCode;  // the catalog language now in use ("en": none)
    wxConfigBase* config = nullptr;
    CameraConfigDialog* configDialog = nullptr;
    ImageViewer* viewer = nullptr;
    BrowserState* browser = nullptr;
    DownloadDialog* downloadDialog = nullptr;
    ThumbnailThread* thumbnailThread = nullptr;
    DownloadJob* downloadJob = nullptr;
    StoppableThread* downloadThread = nullptr;  // the download worker, joinable
    wxTreeCtrl* folderTree = nullptr;
    wxListCtrl* imageList = nullptr;
    wxImageList* treeImages = nullptr;
    wxTreeItemId rootItem;
    wxTreeItemId currentFolderItem;
    wxString startupFolder;
    wxString startupFolderSep;
    wxString firmwarePath;
    wxString simulatedPackFolderSep;  // "" or the folder followed by the separator
    wxMenu* fileMenu = nullptr;
    wxMenu* editMenu = nullptr;
    wxMenu* viewMenu = nullptr;
    wxMenu* cameraMenu = nullptr;
    wxMenu* helpMenu = nullptr;
    wxMenu* optionsMenu = nullptr;
    bool selectionLocked = false;
    void* deviceNotification = nullptr;
    // Finished pictures of the camera for the download and the snapshot, and
    // the connection check with its dialogs.
    std::unique_ptr<PictureSource> pictureSource;
    std::unique_ptr<GuiConnectionUi> connectionUi;
    std::unique_ptr<ConnectionCheck> connectionCheck;

    wxSplitterWindow* splitter = nullptr;

  private:
    // Window and menu handlers.
    void OnSize(wxSizeEvent& event);
    void OnPollTimer(wxTimerEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnExit(wxCommandEvent& event);
    void OnView(wxCommandEvent& event);
    void OnListMode(wxCommandEvent& event);
    void OnThumbnailMode(wxCommandEvent& event);
    void OnSlideshow(wxCommandEvent& event);
    void OnConfiguration(wxCommandEvent& event);
    void OnLanguage(wxCommandEvent& event);
    void OnSaveImagesTo(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnCameraCommand(wxCommandEvent& event);

    // Browser handlers.
    void OnSaveAs(wxCommandEvent& event);
    void OnDelete(wxCommandEvent& event);
    void OnRename(wxCommandEvent& event);
    void OnSelectAll(wxCommandEvent& event);
    void OnInvertSelection(wxCommandEvent& event);
    void OnRotate(wxCommandEvent& event);
    void OnRefresh(wxCommandEvent& event);
    void OnTreeSelChanged(wxTreeEvent& event);
    void OnTreeSelChanging(wxTreeEvent& event);
    void OnTreeCollapsing(wxTreeEvent& event);
    void OnTreeKeyDown(wxTreeEvent& event);
    void OnTreeBeginLabelEdit(wxTreeEvent& event);
    void OnTreeEndLabelEdit(wxTreeEvent& event);
    void OnListKeyDown(wxListEvent& event);
    void OnListBeginLabelEdit(wxListEvent& event);
    void OnListEndLabelEdit(wxListEvent& event);
    void OnListItemSelected(wxListEvent& event);
    void OnListItemDeselected(wxListEvent& event);
    void OnListItemActivated(wxListEvent& event);

    void CreatePaneWindows();
    void SettleImageFolder();
    bool ImageFolderReachable();
    void CloseForBadImageFolder();
    void StopThumbnailThread();
    void ClearPictureList();
    long SelectedCount() const;
    long FirstSelected() const;
    void ErrorMessage(const wxString& text);
    void WarningMessage(const wxString& text);

    // The camera and its device notifications are set up and released here only.
    void CreateCamera(const wxString& correctionPath);
    void RegisterDeviceNotifications();
    void UnregisterDeviceNotifications();
    void ReleaseCamera();
    // The windows and records of the download, configuration and viewer.
    void DestroyPanels();
    void RefreshConfigDialog();
    // Stops the download worker and destroys its dialog; the main window
    // keeps no pointer to a dialog that is going away.
    void StopDownloadWorker();
    void DropDownloadDialog();
    // The dialog is being deleted while still ours (closed by the window system).
    void DownloadDialogDeleted();

    std::unique_ptr<PictureListUpdater> updater_;
    DeviceChangeLink* deviceLink_ = nullptr;  // receives the device notifications
    bool closingForBadFolder_ = false;

    wxDECLARE_EVENT_TABLE();
};
