#include <windows.h>
// io.h and fcntl.h after windows.h, as the C runtime expects.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace halvorn::platform {
namespace {

// A handle to what the name stands for, links followed, that only reads its
// attributes: it neither waits for nor blocks anyone else's use.
HANDLE open_for_query(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Folder, regular file (a file on a disk) or anything else (a console, a
// pipe, a device such as NUL).
FileKind kind_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::folder;
  return GetFileType(h) == FILE_TYPE_DISK ? FileKind::regular : FileKind::other;
}

}  // namespace

FileStatus file_status(const std::filesystem::path& path) {
  const HANDLE h = open_for_query(path);
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  FileStatus out;
  if (GetFileInformationByHandle(h, &info)) {
    out.kind = kind_of(h, info);
  } else {
    // Devices have no file information.
    out.kind = FileKind::other;
  }
  CloseHandle(h);
  return out;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  const HANDLE h = open_for_query(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!known) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<std::vector<std::string>> folder_entries(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE h = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    // A drive's root lists no "." and "..": empty is not unreadable.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return std::nullopt;
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(utf8_from_wide(name));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

std::expected<std::FILE*, int> open_regular_file(const std::filesystem::path& path) {
  // Opening a folder takes backup semantics; without them the system calls
  // it "access denied". The handle is not inherited by helper processes.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(errno_from_win32(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  const FileKind kind = GetFileInformationByHandle(h, &info) ? kind_of(h, info) : FileKind::other;
  if (kind != FileKind::regular) {
    CloseHandle(h);
    return std::unexpected(kind == FileKind::folder ? EISDIR : kNotRegularFile);
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return std::unexpected(EMFILE);
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) {
    const int code = errno;
    _close(fd);
    return std::unexpected(code);
  }
  return f;
}

std::uint64_t open_file_size(std::FILE* f) {
  struct _stat64 st {};
  if (_fstat64(_fileno(f), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

int create_new_file(const std::filesystem::path& path, std::optional<unsigned>) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_from_win32(GetLastError());
  CloseHandle(h);
  return 0;
}

int sync_file(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle that may write.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_from_win32(GetLastError());
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  // Some file systems (network shares among them) cannot be asked.
  if (!flushed && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED) {
    return errno_from_win32(error);
  }
  return 0;
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return errno_from_win32(GetLastError());
}

void remove_file(const std::filesystem::path& path) { DeleteFileW(path.c_str()); }

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace halvorn::platform
