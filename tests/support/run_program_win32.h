/*
 * Starts a program on Windows with standard input on NUL and standard output and error on
 * inheritable pipes, using a command line quoted so the child's C runtime splits it back into the
 * same arguments. Standard error is drained on a second thread while the calling thread drains
 * standard output, so the child never blocks on a full pipe. Once both pipes reach their end, it
 * waits for the process and returns its exit code.
 */
#pragma once

// run_program on Windows: the program's standard output and error read
// through pipes on two threads, standard input empty. A program named
// without an extension is found as name.exe, as Windows does.

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace halvorn::testing {

namespace win32_detail {

inline std::wstring widen(const std::string& s) {
  // The first conversion call only measures the length in wide characters; the second fills the
  // string.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quoted the way the C runtime splits a command line again.
inline void append_arg(std::wstring& line, const std::wstring& arg) {
  // Arguments with no space, tab, newline, vertical tab or quote pass unchanged; an empty one is
  // quoted so it survives as "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: there each one doubles and one more escapes the
    // quote, so a\"b becomes a\\\"b.
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  line.append(slashes * 2, L'\\');
  line += L'"';
}

inline void read_all(HANDLE pipe, std::string* into) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
  CloseHandle(pipe);
}

}  // namespace win32_detail

inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd = {}) {
  using namespace win32_detail;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("pipe");
  }
  // Only the write ends and NUL are inherited; the read ends stay with this process.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = out_write;
  si.hStdError = err_write;
  std::wstring line;
  append_arg(line, widen(program));
  for (const auto& a : args) {
    line += L' ';
    append_arg(line, widen(a));
  }
  const std::wstring dir = widen(cwd);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // The parent's write ends are closed at once, otherwise read_all would never see the end of
  // either pipe.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("cannot start " + program);
  }
  ProgramResult r;
  std::thread err_reader(read_all, err_read, &r.err);
  read_all(out_read, &r.out);
  err_reader.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  r.status = static_cast<int>(code);
  return r;
}

}  // namespace halvorn::testing
