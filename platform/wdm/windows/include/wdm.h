// The kernel's own wdm.h for the Windows build. The DDK header defines two bit-test
// routines that the compiler's intrin.h has already declared differently in C++:
// its copies are renamed, so the compiler's ones stay in use.
#pragma once

#include <intrin.h>

#define InterlockedBitTestAndSet WdmHeaderInterlockedBitTestAndSet
#define InterlockedBitTestAndReset WdmHeaderInterlockedBitTestAndReset
#include <ddk/wdm.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset
