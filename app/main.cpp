/*
 * Expands to the program's entry point, which creates and runs CameraApp.
 */
#include "app/camera_app.h"

wxIMPLEMENT_APP(CameraApp);
