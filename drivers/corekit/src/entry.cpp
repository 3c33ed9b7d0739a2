// The library's own entry point: drivers load it by importing it, so there is nothing to do.
#include "extension.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
