#pragma once

#include <wx/bitmap.h>

// The three 16 x 16 pictures of the folder tree and of the list's small icons.
enum class TreeIconKind { ClosedFolder = 0, OpenFolder = 1, Page = 2 };

wxBitmap TreeIcon(TreeIconKind kind);
