#pragma once

// Text at the edge of the Windows API: halvorn keeps UTF-8 inside, Windows
// speaks UTF-16.

#include <windows.h>

#include <string>
#include <string_view>

namespace halvorn::platform {

// UTF-16 from UTF-8; invalid bytes become U+FFFD.
std::wstring wide_from_utf8(std::string_view utf8);

// UTF-8 from UTF-16; unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

// The system's wording of a Win32 error code, in UTF-8, without the line
// break FormatMessageW ends it with.
std::string win32_error_text(DWORD code);

// The C library's error number for a Win32 error code, so the texts shown
// are the same on every system (EIO for codes without a closer match).
int errno_from_win32(DWORD code);

}  // namespace halvorn::platform
