#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace halvorn::platform {

std::optional<std::filesystem::path> own_executable_path() {
  // The path may be longer than MAX_PATH; grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path own_executable_dir() {
  auto p = own_executable_path();
  if (!p) return {};
  return p->parent_path();
}

unsigned processor_count() {
  // Every processor group, not only the one this thread started in.
  return static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

unsigned long long physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

std::filesystem::path program_file_name(const char* stem) {
  return std::filesystem::path(std::string(stem) + ".exe");
}

// The Windows heap keeps freed blocks for reuse on its own.
void keep_freed_memory_for_reuse() {}

// Large pages need a privilege a user rarely holds; plain pages serve.
void advise_huge_pages(void*, std::size_t) {}

bool local_time(std::time_t when, std::tm& out) { return localtime_s(&out, &when) == 0; }

void end_process_abruptly() {
  TerminateProcess(GetCurrentProcess(), 3);
  // TerminateProcess does not return for the calling process.
  for (;;) Sleep(INFINITE);
}

std::string system_error_text(int code) { return std::generic_category().message(code); }

std::expected<LibraryHandle, std::string> open_library(const std::filesystem::path& path) {
  // No "insert a disk" or "bad image" dialog box may stop a console run.
  DWORD previous = 0;
  const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
  HMODULE h = LoadLibraryExW(path.c_str(), nullptr, 0);
  const DWORD error = GetLastError();
  if (mode_set) SetThreadErrorMode(previous, nullptr);
  if (!h) return std::unexpected(win32_error_text(error));
  // Never unloaded, even after close_library: a decoder library keeps
  // thread-local state (its last error) on our pool's threads, whose exit
  // would otherwise run code that is gone.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(h), &pinned);
  return reinterpret_cast<LibraryHandle>(h);
}

std::expected<void*, std::string> find_symbol(LibraryHandle library, const char* name) {
  FARPROC sym = GetProcAddress(static_cast<HMODULE>(library), name);
  if (!sym) return std::unexpected(win32_error_text(GetLastError()));
  return reinterpret_cast<void*>(sym);
}

void close_library(LibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace halvorn::platform
