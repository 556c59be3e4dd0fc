// Runs the command-line tools as child processes, as a user does, and
// collects their output, files and exit statuses for the tool tests.
#pragma once
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Every helper here ends in run(), which spawns one child, waits for it and returns its exit
// status with whatever it wrote to stdout and stderr. emulated() puts the launcher and its options
// in front of a command, and capture(), info() and ctl() build on that for one tool each. SetUp()
// makes a new temporary directory for each test; run() keeps its output files there, so it needs a
// SetUp() that got that far, and TearDown() deletes the directory with all its contents.
extern char **environ;

namespace fs = std::filesystem;

namespace zelvo_tools_test {

struct result {
  // Stays -1 when the program could not be started.
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// A file that can't be opened gives an empty string, just as an empty file does.
inline std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = ZELVO_TOOLS_DIR;
    // The skip returns from this function only, so a derived SetUp() has to test IsSkipped()
    // before it goes on.
    if (!fs::exists(tools_ / "zelvo-capture") || !fs::exists(tools_ / "zelvo-info"))
      GTEST_SKIP() << "the tools are not built (ZELVO_BUILD_TOOLS=OFF)";
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zelvo-tools-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp() skipped or failed early, as TearDown() runs then too.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs argv with stdout and stderr in files; `env` entries NAME=VALUE are
  // added to (or replace those of) this process's environment, -NAME removes.
  // With `interrupt_when`, the program gets SIGINT once that turns true.
  result run(std::vector<std::string> argv, const std::vector<std::string> &env = {}, const fs::path &cwd = {},
             const std::function<bool()> &interrupt_when = {}) {
    // The names are fixed: a second run in the same test truncates the first one's files, whose
    // text lives on in its result.
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child changes directory before it executes the program, so a relative argv[0] is looked
    // up from cwd.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const std::string &o : env) {
        std::string name = o[0] == '-' ? o.substr(1) : o.substr(0, o.find('='));
        // Comparing the "=" as well keeps a longer name apart: "-PATH" drops "PATH=/bin" but not
        // "PATHS=x".
        if (kv.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
      }
      if (!replaced) envs.push_back(kv);
    }
    for (const std::string &o : env)
      if (o[0] != '-') envs.push_back(o);
    // These point into the strings of argv and envs, which must not change until the spawn is
    // done.
    std::vector<char *> cargv, cenv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string &e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    result r;
    pid_t pid;
    // posix_spawn() returns the error number itself, and does no PATH search.
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "can't start " << argv[0] << ": " << std::strerror(rc);
      return r;
    }
    int st = 0;
    if (interrupt_when) {
      bool interrupted = false;
      while (waitpid(pid, &st, WNOHANG) == 0) {
        // Once kill() succeeds the condition is not asked again, so the program gets a single
        // SIGINT.
        if (!interrupted && interrupt_when()) interrupted = kill(pid, SIGINT) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      waitpid(pid, &st, 0);
    }
    // Death by SIGINT (2) gives 130, as a plain exit with 130 does.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string tool(const char *name) const { return (tools_ / name).string(); }
  // The command line of a tool: its path, then `args`.
  std::vector<std::string> command(const char *name, const std::vector<std::string> &args = {}) const {
    std::vector<std::string> argv{tool(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string example(const char *name) const { return (tools_.parent_path() / "examples" / name).string(); }

  // A program under the emulator launcher with its default cameras.
  result emulated(std::vector<std::string> launcher_args, std::vector<std::string> argv, const fs::path &cwd = {}) {
    std::vector<std::string> full{tool("zelvo-emu-run")};
    full.insert(full.end(), launcher_args.begin(), launcher_args.end());
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, {}, cwd);
  }
  result capture(const std::vector<std::string> &args, std::vector<std::string> launcher_args = {}) {
    return emulated(launcher_args, command("zelvo-capture", args));
  }
  result info(const std::vector<std::string> &args, std::vector<std::string> launcher_args = {}) {
    return emulated(launcher_args, command("zelvo-info", args));
  }
  result ctl(const std::vector<std::string> &args, std::vector<std::string> launcher_args = {}) {
    return emulated(launcher_args, command("zelvo-ctl", args));
  }

  fs::path tools_, dir_;
};

#define EXPECT_CONTAINS(haystack, needle) \
  EXPECT_NE((haystack).find(needle), std::string::npos) << "missing \"" << (needle) << "\" in:\n" << (haystack)

// Width and height of a PNG file, after decoding all of it.
inline bool decode_png(const fs::path &p, png_uint_32 *w, png_uint_32 *h, std::vector<uint8_t> *rgb) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  // The size depends on img.format, so that is set first: 640x480 in RGB takes 640 * 480 * 3 =
  // 921600 bytes.
  rgb->resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) return false;
  *w = img.width;
  *h = img.height;
  return true;
}

}  // namespace zelvo_tools_test
