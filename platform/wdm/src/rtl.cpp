// Run-time library pieces: counted strings, debug output, assertions, the WDM version.
#include "internal.h"

#include "platform/wdm/verifier.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wdmkernel {

// Works on single UTF-16 units: "é" becomes one question mark, and a surrogate pair becomes two.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::u16string Widen(const std::string& text) {
    std::u16string out;
    // The unsigned type matters: byte 0xE9 becomes 0x00E9, where a signed char would be extended
    // to 0xFFE9. Bytes are widened one by one, with no UTF-8 decoding.
    for (unsigned char c : text) out.push_back(c);
    return out;
}

// Reads the tag from its lowest byte up, so 0x67727453 gives "Strg". Bytes outside printable ASCII
// become dots: 0x00000041 gives "A...".
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return text;
}

std::string GuidText(const GUID& g) {
    // The text takes 38 characters and a terminator, which fits in 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

namespace {

// Guards the debug sink, both when it is replaced and while it runs.
std::mutex& DebugLock() {
    static std::mutex lock;
    return lock;
}
std::function<void(const std::string&)>& DebugSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}
// The major version is in the high byte and the minor in the low one, so versions compare as plain
// numbers: 0x0120 is major 1, minor 0x20.
std::atomic<unsigned> gWdmVersion{0x0120};

}  // namespace
}  // namespace wdmkernel

using namespace wdmkernel;

namespace wdmhost {
void SetWdmVersion(UCHAR major, UCHAR minor) {
    gWdmVersion = (unsigned(major) << 8) | minor;
}
// An empty function removes the sink, and DbgPrint goes back to its stderr fallback.
void SetDebugSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(DebugLock());
    DebugSink() = std::move(sink);
}
}  // namespace wdmhost

// With the version at 0x0120, a request for 1 and 0x10 gives 0x0110 and is available; 1 and 0x30
// gives 0x0130 and is not.
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
    return ((unsigned(MajorVersion) << 8) | MinorVersion) <= gWdmVersion.load();
}

// Copies nothing: the result points at the source, which must outlive it. Lengths are in bytes, so
// a three-character string has Length 6 and MaximumLength 8 with its terminator. A null source
// gives a null buffer and zero lengths.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    size_t n = 0;
    if (SourceString) {
        while (SourceString[n]) ++n;
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(n * 2);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? n * 2 + 2 : 0);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    size_t n = SourceString ? std::strlen(SourceString) : 0;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(n);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? n + 1 : 0);
}

// Converts unit by unit, with a question mark for anything beyond ASCII. A buffer allocated here
// belongs to the caller, who frees it with RtlFreeAnsiString. If the allocation fails, the
// destination's lengths are left as they were.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    USHORT chars = SourceString->Length / 2;
    if (AllocateDestinationString) {
        DestinationString->Buffer = static_cast<PCHAR>(
            ExAllocatePoolWithTag(PagedPool, chars + 1u, wdmhost::PoolTag("Strg")));
        if (!DestinationString->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
        DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Room for the terminator is kept. Four characters into a MaximumLength of 4 are cut to three
    // plus the terminator, with STATUS_BUFFER_OVERFLOW. With a MaximumLength of 0, nothing is
    // written at all.
    if (chars >= DestinationString->MaximumLength) {
        chars = DestinationString->MaximumLength ? DestinationString->MaximumLength - 1 : 0;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < chars; ++i) {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    if (DestinationString->MaximumLength) DestinationString->Buffer[chars] = 0;
    DestinationString->Length = chars;
    return status;
}

// The buffer must have come from pool, so a string set by RtlInitUnicodeString must not be passed.
// Clearing the buffer makes a second call harmless.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Copies what fits and cuts the rest without an error. A null source just sets the length to 0.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length;
    if (n > DestinationString->MaximumLength) n = DestinationString->MaximumLength;
    std::memcpy(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    // The terminator is written only when two bytes are left over: 6 bytes into a MaximumLength of
    // 8 get one, into 6 they do not. Readers must go by Length.
    if (n + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[n / 2] = 0;
}

// Returns the difference at the first unequal unit, or else the difference in length: "ab" against
// "abc" gives -1. Ignoring case folds a to z alone; other letters compare by value.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
    auto fold = [&](WCHAR c) -> WCHAR {
        return CaseInSensitive && c >= 'a' && c <= 'z' ? WCHAR(c - 'a' + 'A') : c;
    };
    USHORT n1 = String1->Length / 2, n2 = String2->Length / 2;
    for (USHORT i = 0; i < n1 && i < n2; ++i) {
        LONG d = LONG(fold(String1->Buffer[i])) - LONG(fold(String2->Buffer[i]));
        if (d) return d;
    }
    return LONG(n1) - LONG(n2);
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// printf with the kernel's wide-string conversions: %ws (and %S) take a WCHAR string,
// %wZ a PUNICODE_STRING.
std::string FormatKernel(const char* format, va_list args) {
    // Each conversion must take exactly the argument the caller passed for it, or those after it
    // are read wrongly. start marks the percent sign, so that flags, width and precision can be
    // handed on to snprintf unchanged.
    std::string out;
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == '*')) {
            ++p;
        }
        if (p[0] == 'w' && (p[1] == 's' || p[1] == 'Z')) {
            if (p[1] == 's') {
                auto* s = va_arg(args, const WCHAR*);
                if (!s) {
                    out += "(null)";
                } else {
                    for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
                }
            } else {
                auto* s = va_arg(args, PCUNICODE_STRING);
                if (s && s->Buffer) {
                    // Goes by Length, since a counted string need not be terminated.
                    for (USHORT i = 0; i < s->Length / 2; ++i) {
                        WCHAR c = s->Buffer[i];
                        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
                    }
                }
            }
            p += 2;
            continue;
        }
        if (*p == 'S') {
            auto* s = va_arg(args, const WCHAR*);
            for (; s && *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
            ++p;
            continue;
        }
        // Length modifiers, then the conversion.
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p)) length.push_back(*p++);
        if (length == "I64") length = "ll";
        char conversion = *p ? *p++ : 0;
        std::string spec(start, p);
        char buffer[128];
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c':
                // va_arg must name the type as passed. Char and short arguments arrive promoted to
                // int, so they share the last branch.
                if (length == "ll" || length == "q" || length == "j") {
                    std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, long long));
                } else if (length == "l" || length == "z" || length == "t") {
                    std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, long));
                } else {
                    std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, int));
                }
                out += buffer;
                break;
            case 'p':
                std::snprintf(buffer, sizeof buffer, "%p", va_arg(args, void*));
                out += buffer;
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                // Appended directly, so a long string is not cut to the size of buffer.
                out += s ? s : "(null)";
                break;
            }
            case 'f':
            case 'g':
            case 'e':
                std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, double));
                out += buffer;
                break;
            default:
                // An unknown conversion is copied as text and takes no argument. A lone percent
                // sign at the end of the format also lands here and is printed as it is.
                out += spec;
                break;
        }
    }
    return out;
}

#pragma GCC diagnostic pop

}  // namespace

// The text is formatted before the lock is taken. The sink goes before the WDM_DEBUG fallback;
// with neither, the text is dropped.
ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string text = FormatKernel(Format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(DebugLock());
    if (DebugSink()) {
        // Runs under DebugLock, which is not recursive, so a sink must not call DbgPrint or
        // SetDebugSink.
        DebugSink()(text);
    } else if (std::getenv("WDM_DEBUG")) {
        std::fputs(text.c_str(), stderr);
    }
    return STATUS_SUCCESS;
}

// Reports a failed assertion as a violation. Message may be null; if it is present, a space sets
// it off from the file and line.
VOID RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message) {
    Violation("assertion failed: %s (%s:%u)%s%s", static_cast<const char*>(FailedAssertion),
              static_cast<const char*>(FileName), LineNumber, Message ? " " : "",
              Message ? Message : "");
}
