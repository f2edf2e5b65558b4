/*
 * Windows side of the platform layer's file and console I/O. Arguments are rebuilt in UTF-8 from
 * the wide command line. Files open through the wide-path C runtime calls with non-inheritable
 * handles, and a refusal to open a folder is reported as EISDIR, as POSIX reports it. Text bound
 * for a console goes out as UTF-16 through WriteConsoleW, while any other stream receives the
 * UTF-8 bytes unchanged. write_pieces writes raw byte pieces straight to a descriptor's handle,
 * looping until each piece is written in full.
 */
#include <windows.h>
// shellapi.h needs windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace halvorn::platform {

// argv is used only as a fallback. The wide command line is split again so that arguments the ANSI
// code page cannot hold survive. If CommandLineToArgvW fails, argv is returned byte for byte, and
// the count can then differ from the wide split.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  // The array from CommandLineToArgvW is a single block released with LocalFree, and only after
  // every string has been copied out of it.
  LocalFree(wide);
  return args;
}

namespace {

// Windows refuses to open a folder as a file with "access denied"; the
// error number then says what POSIX says, that it is a folder.
void name_folder_refusal(const std::filesystem::path& path) {
  // Only EACCES is examined again; any other errno from the failed open stays as it was. A path
  // whose attributes cannot be read keeps EACCES.
  if (errno != EACCES) return;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
  }
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // "N": the handle stays out of the helper processes.
  const std::wstring wide_mode = wide_from_utf8(mode) + L"N";
  std::FILE* f = _wfopen(path.c_str(), wide_mode.c_str());
  if (!f) name_folder_refusal(path);
  return f;
}

int open_descriptor(const std::filesystem::path& path, bool for_writing) {
  // Opening for writing always creates and truncates. The permission bits in the next call only
  // matter when the file is newly created.
  const int flags = for_writing ? _O_WRONLY | _O_CREAT | _O_TRUNC : _O_RDONLY;
  // _O_BINARY passes bytes through without newline translation, and _O_NOINHERIT does for
  // descriptors what "N" does for streams.
  const int fd = _wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) name_folder_refusal(path);
  return fd;
}

// Returns 0 when the path opens and is not a folder, EISDIR for a folder, and otherwise the errno
// matching the Win32 failure.
int file_read_error(const std::filesystem::path& path) {
  // Opening a folder takes backup semantics on Windows; without them the
  // system calls it "access denied".
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_from_win32(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  // If GetFileInformationByHandle fails, the path is treated as a non-folder and 0 is returned.
  const bool folder = GetFileInformationByHandle(h, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(h);
  return folder ? EISDIR : 0;
}

// Binary mode stops the C runtime from turning \n into \r\n on output and \r\n back into \n on
// input, so piped data passes through unchanged.
void use_binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool write_text(std::FILE* stream, std::string_view utf8) {
  // A console is recognised by GetConsoleMode succeeding. Redirected files and pipes fail that
  // call and take the byte path at the end.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    // Flushes the C buffer first so that earlier fwrite output reaches the console before this
    // text.
    std::fflush(stream);
    const std::wstring wide = wide_from_utf8(utf8);
    std::wstring_view left = wide;
    while (!left.empty()) {
      DWORD n = 0;
      // Each call writes at most 16384 UTF-16 units. A partial write advances by n and the rest is
      // retried; a call that writes nothing returns false.
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 16384));
      if (!WriteConsoleW(handle, left.data(), chunk, &n, nullptr) || n == 0) return false;
      left.remove_prefix(n);
    }
    return true;
  }
  const bool put = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
  // Succeeds only if every byte was accepted, the flush worked and the stream has no error flag
  // set.
  return std::fflush(stream) == 0 && put && std::ferror(stream) == 0;
}

bool write_pieces(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  // No gathering write for pipes here: one call per piece, each in full.
  for (std::span<const std::uint8_t> p : pieces) {
    while (!p.empty()) {
      DWORD n = 0;
      // WriteFile takes a DWORD count, so chunks are capped at 1 GiB; for example, a 3 GiB piece
      // needs at least three calls.
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(p.size(), 1u << 30));
      // Returns false on the first failed or empty write, and pieces already written stay written.
      if (!WriteFile(handle, p.data(), chunk, &n, nullptr) || n == 0) return false;
      p = p.subspan(n);
    }
  }
  return true;
}

}  // namespace halvorn::platform
