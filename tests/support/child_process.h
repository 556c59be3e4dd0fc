// Child programs for tests and benchmarks that run an emulated camera in
// their own process: started with the environment cleaned of umockdev (so
// that a browser, ffprobe or a viewer process sees the real system, or a
// launcher makes a testbed of its own), stdout read through a pipe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace zelvo_test_support {

// This process's environment without LD_PRELOAD and UMOCKDEV_*.
inline std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("LD_PRELOAD=", 0) == 0 || kv.rfind("UMOCKDEV_", 0) == 0) continue;
    env.push_back(kv);
  }
  return env;
}

struct child {
  pid_t pid = -1;
  int out = -1;  // the read end of its stdout
};

struct child_result {
  int status = -1;  // exit status, or 128 + signal; -1 when it could not start
  std::string out;
};

// Starts argv (looked up in PATH) with stdin from /dev/null, stdout to a
// pipe and stderr left as it is.
inline child spawn_child(std::vector<std::string> argv) {
  std::vector<std::string> env = clean_environment();
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char *> a, e;
  for (std::string &s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (std::string &s : env) e.push_back(s.data());
  e.push_back(nullptr);
  child c;
  if (posix_spawnp(&c.pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads its stdout to the end and waits for it.
inline child_result wait_child(child c) {
  child_result r;
  if (c.out >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(c.out);
  }
  if (c.pid < 0) return r;
  int st = 0;
  waitpid(c.pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline child_result run_child(std::vector<std::string> argv) { return wait_child(spawn_child(std::move(argv))); }

}  // namespace zelvo_test_support
