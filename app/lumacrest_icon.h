#pragma once

// The application's window icon, "Lumacrest": a small camera, 32 x 32.
extern const char* const Lumacrest_xpm[];
