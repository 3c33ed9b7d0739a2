// The DDK's usbdlib.h for the Windows build: its routines have C linkage, which the
// header itself does not say to a C++ compiler.
#pragma once

extern "C" {
#include <ddk/usbdlib.h>
}
