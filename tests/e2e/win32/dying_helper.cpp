// A stand-in for the RAW helper on Windows, which starts only programs as
// helpers. It passes every request on to the real helper, whose answers go
// straight to the standard output both share, except the decode of a file
// whose name ends in the text of fatal-name.txt beside this program: then
// it leaves last words on standard error, ends the real helper, and dies
// with an access violation's exit status, as a crashing decoder does.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/run_program.h"

namespace {

using halvorn::testing::win32_detail::append_arg;
using halvorn::testing::win32_detail::widen;

HANDLE g_input = INVALID_HANDLE_VALUE;

bool read_exact(void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    DWORD got = 0;
    if (!ReadFile(g_input, p, static_cast<DWORD>(n), &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool write_all(HANDLE to, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(to, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put,
                   nullptr)) {
      return false;
    }
    done += put;
  }
  return true;
}

// One request: a u32 count of items, each a u32 size and its bytes. The
// whole request as it came, and its items.
bool read_request(std::string& whole, std::vector<std::string>& items) {
  std::uint32_t count = 0;
  if (!read_exact(&count, 4)) return false;
  whole.assign(reinterpret_cast<const char*>(&count), 4);
  items.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    if (!read_exact(&size, 4)) return false;
    std::string item(size, '\0');
    if (!read_exact(item.data(), size)) return false;
    whole.append(reinterpret_cast<const char*>(&size), 4);
    whole += item;
    items.push_back(std::move(item));
  }
  return true;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  halvorn::platform::use_binary_standard_streams();
  const auto args = halvorn::platform::utf8_arguments(argc, argv);
  std::ifstream fatal_file(halvorn::platform::own_executable_dir() / "fatal-name.txt");
  const std::string fatal{std::istreambuf_iterator<char>(fatal_file),
                          std::istreambuf_iterator<char>()};

  g_input = GetStdHandle(STD_INPUT_HANDLE);
  // Only the real helper's own pipe end and the shared output and error go
  // to it: were our input inherited too, a stacker writing after we died
  // would wait on a pipe someone still holds.
  SetHandleInformation(g_input, HANDLE_FLAG_INHERIT, 0);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE to_real = nullptr;
  HANDLE real_input = nullptr;
  if (!CreatePipe(&real_input, &to_real, &inherit, 0)) return 3;
  SetHandleInformation(to_real, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = real_input;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(si.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(si.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::wstring line;
  append_arg(line, widen(HALVORN_BIN_DIR "/halvorn-rawproc.exe"));
  for (std::size_t i = 1; i < args.size(); ++i) {
    line += L' ';
    append_arg(line, widen(args[i]));
  }
  PROCESS_INFORMATION real{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &real)) {
    return 3;
  }
  CloseHandle(real_input);
  CloseHandle(real.hThread);

  std::string whole;
  std::vector<std::string> items;
  while (read_request(whole, items)) {
    if (items.size() >= 2 && items[0] == "decode" && !fatal.empty() && ends_with(items[1], fatal)) {
      std::fprintf(stderr, "decoder fell over on %s\n", fatal.c_str());
      std::fflush(stderr);
      TerminateProcess(real.hProcess, 1);
      WaitForSingleObject(real.hProcess, INFINITE);
      TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
    }
    if (!write_all(to_real, whole)) break;
  }
  CloseHandle(to_real);
  WaitForSingleObject(real.hProcess, INFINITE);
  CloseHandle(real.hProcess);
  return 0;
}
