// The system's setupapi.h for the Windows build. It needs the Win32 base types
// of windows.h first, which the system header does not include itself.
#pragma once
#pragma GCC system_header

#include <windows.h>

#include_next <setupapi.h>
