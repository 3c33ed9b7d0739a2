// fcntl.h of the C runtime, with the open flags it lacks. A folder cannot be opened
// as a file here: opening one fails, as callers that sync a folder expect.
#pragma once
#pragma GCC system_header

#include_next <fcntl.h>

#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
