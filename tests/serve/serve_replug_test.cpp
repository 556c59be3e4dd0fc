// The server as a user runs it, under the emulator launcher: the camera is
// unplugged and plugged in again while a viewer watches, and SIGINT ends it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "no_signal.h"
#include "serve_support.h"

namespace serve_test {
namespace {

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

enum class shows { picture, no_signal, other };

shows classify(const std::string &jpeg) {
  std::optional<image> img = decode_jpeg(jpeg);
  if (!img) return shows::other;
  if (bars_error(*img) <= 24) return shows::picture;
  const uint8_t *corner = img->at(img->width / 16, img->height / 8);
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(corner[c]) - int(zelvo_serve::kNoSignalGrey)) > 8) return shows::other;
  return shows::no_signal;
}

TEST(ServeReplug, StreamShowsNoSignalWhileUnpluggedThenThePictureAgain) {
  const uint16_t port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  child server = spawn_child({ZELVO_EMU_RUN, "--cameras", "1", "--replug", "20:1200", "--", ZELVO_SERVE_BIN,
                              "--listen", listen, "--quiet"});
  ASSERT_GT(server.pid, 0);
  std::optional<stream_reader> viewer;
  for (int i = 0; i < 100 && !(viewer && viewer->connected()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    viewer.emplace(port);
  }
  ASSERT_TRUE(viewer && viewer->connected());
  // picture -> no signal -> picture, within a few seconds.
  std::vector<shows> phases;
  const auto end = steady::now() + std::chrono::seconds(8);
  while (steady::now() < end && !(phases.size() == 3)) {
    std::optional<part> p = viewer->next(std::chrono::seconds(2));
    if (!p) break;
    const shows s = classify(p->jpeg);
    ASSERT_NE(s, shows::other) << "a frame that is neither the picture nor \"no signal\"";
    if (phases.empty() || phases.back() != s) phases.push_back(s);
  }
  EXPECT_EQ(phases, (std::vector<shows>{shows::picture, shows::no_signal, shows::picture}));
  viewer.reset();
  // A clean end on SIGINT, with the status 0.
  kill(server.pid, SIGINT);
  const child_result r = wait_child(server);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace serve_test
