#pragma once

// Runs a program with arguments, or a shell command line, and collects what
// it printed. Header-only so every test program can use it.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorn::testing {

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

}  // namespace halvorn::testing

#ifdef _WIN32
#include "support/run_program_win32.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvorn::testing {

inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd = {}) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program);
  }
  ProgramResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace halvorn::testing
#endif

namespace halvorn::testing {

// `text` in single quotes for /bin/sh, its own single quotes escaped. Under
// Wine the shell and the tools it runs are this machine's own, so a Windows
// path's backslashes become the slashes they see.
inline std::string shell_quote(std::string_view text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') {
      q += "'\\''";
#ifdef _WIN32
    } else if (c == '\\') {
      q += '/';
#endif
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A path as this machine's own programs (the tools that check our files)
// see it: under Wine a Windows path's backslashes become slashes.
inline std::string host_path(const std::filesystem::path& path) {
  std::string text = path.string();
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

// Runs a command line through /bin/sh, for the outside tools that check our
// files (exiftool, pngcheck, tiffinfo, python).
inline ProgramResult run_shell(const std::string& command) {
#ifdef _WIN32
  // Under Wine a program of this machine's own writes to Wine's standard
  // streams, not to the pipes it was handed, and runs without a process to
  // wait for: its output comes back through files, and the shell writes its
  // exit status last, into a file that is awaited.
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path base =
      std::filesystem::path(HALVORN_TEST_TMP) /
      ("shell-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(base.parent_path());
  const std::string out = host_path(base) + ".out", err = host_path(base) + ".err",
                    status = host_path(base) + ".status";
  run_program("/bin/sh",
              {"-c", "(" + command + ") </dev/null >" + shell_quote(out) + " 2>" +
                         shell_quote(err) + "; echo $? >" + shell_quote(status + ".part") +
                         " && mv " + shell_quote(status + ".part") + " " + shell_quote(status)});
  ProgramResult r;
  for (int waited_ms = 0; !std::filesystem::exists(status); waited_ms += 10) {
    if (waited_ms > 20 * 60 * 1000) return r;
    Sleep(10);
  }
  std::ifstream(status) >> r.status;
  for (auto [name, into] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    std::ifstream in(name, std::ios::binary);
    into->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& name : {out, err, status}) std::filesystem::remove(name);
  return r;
#else
  return run_program("/bin/sh", {"-c", command});
#endif
}

}  // namespace halvorn::testing
