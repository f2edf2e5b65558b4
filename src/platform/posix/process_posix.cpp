/*
 * Runs a helper program with its standard input, output and error on pipes, using POSIX
 * descriptors. start creates three close-on-exec pipes, spawns the child with the pipes' far ends
 * as its descriptors 0, 1 and 2, and keeps the near ends in in_, out_ and err_. read_exact polls
 * output and error together, and drain_error_output feeds error bytes to keep_error_bytes, which
 * keeps only the tail. terminate kills and reaps the child, reads the rest of its error output and
 * closes everything. A moved-from object holds -1 in every descriptor and in pid_, so closing it
 * does nothing.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/platform.h"
#include "platform/process.h"

extern char** environ;

namespace halvorn::platform {

void ignore_broken_pipe_signal() { signal(SIGPIPE, SIG_IGN); }

struct PipedChild::Native {};
void PipedChild::NativeDeleter::operator()(Native* n) const { delete n; }

namespace {

// Resetting to -1 makes a second close, such as close_all after terminate, a no-op instead of
// closing a number the system may have reused.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Frames of 144 MB cross the output pipe: a larger pipe buffer means fewer
// wake-ups. The system may refuse; the default then serves.
void enlarge_pipe(int fd) {
#ifdef F_SETPIPE_SZ
  // The size belongs to the pipe, so setting it on the write end also covers our read end; failure
  // is ignored.
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

}  // namespace

std::expected<PipedChild, std::string> PipedChild::start(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Descriptors not yet created are still -1 and are skipped, so fail is correct at every step.
  auto fail = [&](int code) {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return std::unexpected(system_error_text(code));
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return fail(errno);
  }
  enlarge_pipe(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so only fds 0, 1 and 2 reach
  // the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default SIGPIPE action, whatever we chose.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  const std::string path = program.string();
  std::vector<char*> argv;
  // argv points into path and args, so both must outlive posix_spawn.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return fail(rc);

  // Until our copies of the child's ends are closed, reading out_ could never see end of file
  // after the child exits.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  PipedChild child;
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  // Standard error is read while we wait on standard output: never block on it.
  fcntl(child.err_, F_SETFL, fcntl(child.err_, F_GETFL) | O_NONBLOCK);
  return child;
}

// The new object's members start at -1, so the close_all inside the assignment closes nothing.
PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    error_ = other.error_;
    error_tail_ = std::move(other.error_tail_);
  }
  return *this;
}

PipedChild::~PipedChild() { close_all(); }

void PipedChild::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    // Reap it if it has already gone; otherwise it sees its input end and
    // leaves, and the system reaps the orphan.
    waitpid(pid_, nullptr, WNOHANG);
    pid_ = -1;
  }
}

bool PipedChild::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A short write advances the span and the loop goes on; with SIGPIPE ignored, a dead child
    // shows up here as EPIPE.
    const ssize_t n = write(in_, bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// With until_end false it returns at the first EAGAIN. With it true it polls up to a second at a
// time and stops at end of file or after a quiet second.
void PipedChild::drain_error_output(bool until_end) {
  if (err_ < 0) return;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(err_, buf, sizeof buf);
    if (n > 0) {
      keep_error_bytes(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && until_end) {
      pollfd p{err_, POLLIN, 0};
      // The child is dead; its last writer is gone or going. Bounded wait.
      if (poll(&p, 1, 1000) > 0) continue;
    }
    // After end of file err_ is -1, so read_exact polls only standard output and later drains
    // return at once.
    if (n == 0) close_fd(err_);
    return;
  }
}

PipedChild::ReadEnd PipedChild::read_exact(std::span<std::uint8_t> out,
                                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  while (!out.empty()) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const nfds_t count = err_ >= 0 ? 2 : 1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadEnd::timed_out;
    // For example, a deadline 2.5 s away gives 2500 ms; anything under 1 ms truncates to 0 and
    // counts as passed above.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    const int ready = poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return ReadEnd::failed;
    }
    if (ready == 0) continue;  // the deadline check above decides
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain_error_output(false);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // One read may fill only part of out; the loop keeps reading until out is full. A hang-up
      // with no data reads 0 and returns ended.
      const ssize_t n = read(out_, out.data(), std::min<std::size_t>(out.size(), SSIZE_MAX));
      if (n > 0) {
        out = out.subspan(static_cast<std::size_t>(n));
      } else if (n == 0) {
        return ReadEnd::ended;
      } else if (errno != EINTR && errno != EAGAIN) {
        error_ = errno;
        return ReadEnd::failed;
      }
    }
  }
  return ReadEnd::ok;
}

void PipedChild::close_input() { close_fd(in_); }

std::string PipedChild::terminate() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught, so the blocking waitpid returns once the child is gone, retrying
    // after EINTR.
    kill(pid_, SIGKILL);
    close_fd(in_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // The child has been reaped, so waiting for the end of its error pipe is bounded.
  drain_error_output(true);
  close_all();
  return std::move(error_tail_);
}

}  // namespace halvorn::platform
