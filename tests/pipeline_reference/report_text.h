// The models' report lines, appended to a string as the stages append theirs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace reference {

inline void Append(std::string& diag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline void Append(std::string& diag, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    diag += line;
}

}  // namespace reference
