/*
 * Converts between the UTF-8 used inside the program and the UTF-16 used by Windows, using the
 * two-call pattern of the Win32 converters: the first call measures the output and the second
 * fills it. It also turns Win32 error codes into UTF-8 message text and maps them onto C errno
 * values.
 */
#include "platform/win32/wide.h"

#include <cerrno>

namespace halvorn::platform {

std::wstring wide_from_utf8(std::string_view utf8) {
  // Empty input returns early because the Win32 converters reject a zero length as an invalid
  // parameter.
  if (utf8.empty()) return {};
  // The first call, given no buffer, returns the number of UTF-16 units needed; the second fills a
  // string of exactly that size. If measuring fails, n is 0 and the result is empty.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Same measure-then-fill pattern: n is the number of UTF-8 bytes, and a failed measurement
  // yields an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string win32_error_text(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through the buffer argument, hence the cast of &text; n is its length without the terminator.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = utf8_from_wide({text, n});
  if (text) LocalFree(text);
  // Trailing line breaks and spaces are trimmed; for example, "Access is denied.\r\n" becomes
  // "Access is denied.".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  // A code the system has no text for falls back to a generic message that carries the number.
  if (out.empty()) out = "system error " + std::to_string(code);
  return out;
}

int errno_from_win32(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      // Every code not listed above maps to EIO.
      return EIO;
  }
}

}  // namespace halvorn::platform
