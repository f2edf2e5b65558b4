#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace halvorn::platform {

// Windows has no broken-pipe signal: a write to a dead child fails with an
// error. What a console program must not do is stop on a crash dialog box;
// the helpers we start inherit this mode, so a decoder that crashes ends its
// process at once instead of waiting for a click.
void ignore_broken_pipe_signal() {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

namespace {

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// One argument in the quoting that CommandLineToArgvW and the C runtime
// undo: quotes around it when needed, backslashes doubled before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The child's standard error, read on a thread of its own so a child that
// writes much there never blocks; the end of it is kept.
struct ErrorDrain {
  HANDLE pipe = nullptr;
  std::mutex lock;
  std::string tail;

  static DWORD WINAPI run(void* arg) {
    // The thread owns a reference until it ends, whoever goes first.
    std::unique_ptr<std::shared_ptr<ErrorDrain>> self(
        static_cast<std::shared_ptr<ErrorDrain>*>(arg));
    ErrorDrain& d = **self;
    char buf[16384];
    DWORD n = 0;
    while (ReadFile(d.pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard guard(d.lock);
      d.tail.append(buf, n);
      if (d.tail.size() > PipedChild::kErrorTailBytes) {
        d.tail.erase(0, d.tail.size() - PipedChild::kErrorTailBytes);
      }
    }
    close_handle(d.pipe);
    return 0;
  }
};

// Starting children one at a time keeps one child's inheritable pipe ends
// out of another child started at the same moment, even where the handle
// list below is not honoured.
std::mutex& start_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

struct PipedChild::Native {
  HANDLE process = nullptr;
  HANDLE in = nullptr;   // the child's standard input, written by us
  HANDLE out = nullptr;  // its standard output, read by us (overlapped)
  HANDLE out_event = nullptr;
  HANDLE drain_thread = nullptr;
  std::shared_ptr<ErrorDrain> drain;

  ~Native() {
    close_handle(in);
    close_handle(out);
    close_handle(out_event);
    // The drain ends by itself when the child's end closes.
    close_handle(drain_thread);
    close_handle(process);
  }
};

void PipedChild::NativeDeleter::operator()(Native* n) const { delete n; }

std::expected<PipedChild, std::string> PipedChild::start(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
  std::lock_guard guard(start_lock());
  auto native = std::unique_ptr<Native, NativeDeleter>(new Native);
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr, err_read = nullptr;
  auto fail = [&](DWORD code) {
    close_handle(child_in);
    close_handle(child_out);
    close_handle(child_err);
    close_handle(err_read);
    return std::unexpected(win32_error_text(code));
  };

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Standard input and error: anonymous pipes, our ends not inheritable.
  if (!CreatePipe(&child_in, &native->in, &inherit, 0) ||
      !SetHandleInformation(native->in, HANDLE_FLAG_INHERIT, 0)) {
    return fail(GetLastError());
  }
  if (!CreatePipe(&err_read, &child_err, &inherit, 0) ||
      !SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0)) {
    return fail(GetLastError());
  }
  // Standard output: a named pipe, so our reads can wait with a deadline.
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\halvorn-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial++);
  native->out = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 20,
      0, nullptr);
  if (native->out == INVALID_HANDLE_VALUE) {
    native->out = nullptr;
    return fail(GetLastError());
  }
  child_out = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (child_out == INVALID_HANDLE_VALUE) {
    child_out = nullptr;
    return fail(GetLastError());
  }
  native->out_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!native->out_event) return fail(GetLastError());

  // Only the child's own three ends are inherited. A system that cannot
  // take the list still gets a child with the right ends: ours are not
  // inheritable, and the start lock keeps other children's ends away.
  HANDLE inherited[3] = {child_in, child_out, child_err};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  bool listed = false;
  if (attr_size > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       sizeof inherited, nullptr, nullptr) != 0;
    if (!listed) DeleteProcThreadAttributeList(attrs);
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() {
      if (a) DeleteProcThreadAttributeList(a);
    }
  } attr_guard{listed ? attrs : nullptr};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = listed ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = listed ? attrs : nullptr;

  const std::wstring program_w = program.wstring();
  std::wstring line;
  append_quoted(line, program_w);
  for (const std::string& a : args) {
    line += L' ';
    append_quoted(line, wide_from_utf8(a));
  }
  PROCESS_INFORMATION pi{};
  // No console window of its own when the stacker has none.
  const DWORD flags = CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!CreateProcessW(program_w.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &si.StartupInfo, &pi)) {
    return fail(GetLastError());
  }
  CloseHandle(pi.hThread);
  native->process = pi.hProcess;
  close_handle(child_in);
  close_handle(child_out);
  close_handle(child_err);

  native->drain = std::make_shared<ErrorDrain>();
  native->drain->pipe = err_read;
  err_read = nullptr;
  auto* ref = new std::shared_ptr<ErrorDrain>(native->drain);
  native->drain_thread = CreateThread(nullptr, 64 * 1024, &ErrorDrain::run, ref,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!native->drain_thread) {
    // Read nothing from it then; the pipe is closed with the reference.
    close_handle(native->drain->pipe);
    delete ref;
  }

  PipedChild child;
  child.pid_ = static_cast<int>(pi.dwProcessId);
  child.native_ = std::move(native);
  return child;
}

PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    close_all();
    native_ = std::move(other.native_);
    pid_ = std::exchange(other.pid_, -1);
    error_ = other.error_;
    error_tail_ = std::move(other.error_tail_);
  }
  return *this;
}

PipedChild::~PipedChild() { close_all(); }

void PipedChild::close_all() {
  // Closing our ends lets a running child see its input end and leave.
  native_.reset();
  pid_ = -1;
}

bool PipedChild::write_all(std::span<const std::uint8_t> bytes) {
  if (!native_ || !native_->in) {
    error_ = EBADF;
    return false;
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(native_->in, bytes.data(), chunk, &n, nullptr)) {
      error_ = errno_from_win32(GetLastError());
      return false;
    }
    bytes = bytes.subspan(n);
  }
  return true;
}

void PipedChild::drain_error_output(bool until_end) {
  if (!native_ || !native_->drain) return;
  if (until_end && native_->drain_thread) {
    // The child is gone; its end of the pipe closes with it. Bounded wait.
    if (WaitForSingleObject(native_->drain_thread, 1000) == WAIT_TIMEOUT) {
      CancelSynchronousIo(native_->drain_thread);
      WaitForSingleObject(native_->drain_thread, 1000);
    }
  }
  std::lock_guard guard(native_->drain->lock);
  keep_error_bytes(native_->drain->tail.data(), native_->drain->tail.size());
  native_->drain->tail.clear();
}

PipedChild::ReadEnd PipedChild::read_exact(std::span<std::uint8_t> out,
                                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (!native_ || !native_->out) {
    error_ = EBADF;
    return ReadEnd::failed;
  }
  while (!out.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = native_->out_event;
    ResetEvent(ov.hEvent);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    DWORD n = 0;
    if (!ReadFile(native_->out, out.data(), chunk, nullptr, &ov)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return ReadEnd::ended;
      if (e != ERROR_IO_PENDING) {
        error_ = errno_from_win32(e);
        return ReadEnd::failed;
      }
      DWORD wait = INFINITE;
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
      }
      if (WaitForSingleObject(ov.hEvent, wait) == WAIT_TIMEOUT) {
        CancelIoEx(native_->out, &ov);
        // The read may have completed meanwhile; either way it is over.
        GetOverlappedResult(native_->out, &ov, &n, TRUE);
        return ReadEnd::timed_out;
      }
    }
    if (!GetOverlappedResult(native_->out, &ov, &n, TRUE)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return ReadEnd::ended;
      error_ = errno_from_win32(e);
      return ReadEnd::failed;
    }
    if (n == 0) return ReadEnd::ended;
    out = out.subspan(n);
  }
  return ReadEnd::ok;
}

void PipedChild::close_input() {
  if (native_) close_handle(native_->in);
}

std::string PipedChild::terminate() {
  if (native_ && native_->process) {
    TerminateProcess(native_->process, 1);
    close_handle(native_->in);
    WaitForSingleObject(native_->process, INFINITE);
    close_handle(native_->process);
  }
  drain_error_output(true);
  close_all();
  return std::move(error_tail_);
}

}  // namespace halvorn::platform
