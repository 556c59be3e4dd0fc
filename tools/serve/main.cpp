// zelvo-serve: cameras on the network and in the browser.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "server.h"

namespace {

volatile sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

constexpr const char *kTool = "zelvo-serve";

}  // namespace

int main(int argc, char **argv) {
  return zelvo_tools::run_tool(kTool, [&] {
    zelvo_serve::serve_options options = zelvo_serve::parse_options(argc, argv);
    // A client that goes away mid-write must not end the server.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    zelvo_serve::server server(options);
    server.start();
    const bool quiet = options.quiet;
    const bool tty = isatty(STDERR_FILENO);
    if (!quiet) {
      std::fprintf(stderr, "%s: serving %zu camera%s at %s (stream: %sstream)\n", kTool, server.cameras().size(),
                   server.cameras().size() == 1 ? "" : "s", server.http().url().c_str(),
                   server.http().url().c_str());
      if (!zelvo_serve::is_loopback(options.http.listen.host) && options.http.token.empty())
        std::fprintf(stderr, "%s: listening beyond loopback without --token: control writes are refused\n", kTool);
    }
    // A terminal gets a status line that updates in place; a log gets a
    // line every ten seconds.
    int ticks = 0;
    while (!g_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (quiet || ++ticks % (tty ? 10 : 100) != 0) continue;
      if (tty)
        std::fprintf(stderr, "\r%s\033[K", server.status_line().c_str());
      else
        std::fprintf(stderr, "%s\n", server.status_line().c_str());
    }
    if (!quiet) std::fprintf(stderr, "%s%s: stopping\n", tty ? "\n" : "", kTool);
    server.stop();
    return 0;
  });
}
