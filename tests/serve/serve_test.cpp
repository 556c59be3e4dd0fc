// zelvo-serve in this process against emulated cameras: what a viewer, a
// script and ffprobe get from it, bad requests, many viewers, the token.
#include <thread>

#include "serve_support.h"

namespace serve_test {

cameras &emulated() {
  static cameras *c = new cameras;  // kept to the end: the testbed outlives every libusb
  return *c;
}

namespace {

// The JPEG frames of the emulated MJPEG camera's picture cycle.
bool is_emulated_frame(const std::string &jpeg) {
  for (uint32_t k = 0; k < 60; ++k) {
    const zelvo_emu::Bytes b = emulated().mjpeg->video().frame_bytes(k);
    if (b.size() == jpeg.size() && std::memcmp(b.data(), jpeg.data(), b.size()) == 0) return true;
  }
  return false;
}

TEST(Serve, MjpegStreamPassesTheCamerasFramesThroughUntouched) {
  auto server = start_server(cameras::kMjpegSerial);
  const uint16_t port = server->http().port();
  stream_reader viewer(port, "/stream");
  std::optional<part> p = viewer.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(viewer.head().status, 200);
  EXPECT_EQ(viewer.head().headers.at("content-type"), "multipart/x-mixed-replace;boundary=zelvoframe");
  EXPECT_EQ(viewer.head().headers.count("transfer-encoding"), 0u) << "parts must not be chunked";
  // Byte for byte a JPEG the camera sent, decoding to the bars.
  EXPECT_TRUE(is_emulated_frame(p->jpeg));
  std::optional<image> img = decode_jpeg(p->jpeg);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 640);
  EXPECT_EQ(img->height, 480);
  EXPECT_LE(bars_error(*img), 24);
  // Sequence numbers rise from part to part.
  std::optional<part> q = viewer.next();
  ASSERT_TRUE(q);
  EXPECT_GT(std::stoul(q->headers["x-sequence"]), std::stoul(p->headers["x-sequence"]));

  // A snapshot by each URL form is one whole JPEG of the camera.
  for (const char *path : {"/snapshot", "/?action=snapshot", "/cam/0/snapshot", "/cam/0/?action=snapshot"}) {
    SCOPED_TRACE(path);
    response r = request(port, "GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "image/jpeg");
    EXPECT_TRUE(is_emulated_frame(r.body));
  }
  for (const char *path : {"/?action=stream", "/cam/0/stream", "/cam/0/?action=stream"}) {
    SCOPED_TRACE(path);
    stream_reader other(port, path);
    std::optional<part> f = other.next();
    ASSERT_TRUE(f);
    EXPECT_TRUE(is_emulated_frame(f->jpeg));
  }
}

TEST(Serve, SeveralCamerasUnderCamNWithTheListAtTheRoot) {
  zelvo_serve::serve_options o = zelvo_serve::one_camera(cameras::kMjpegSerial, {});
  zelvo_tools::device_choice second;
  second.serial = cameras::kRawSerial;
  o.cameras.push_back(second);
  zelvo_serve::server server(o);
  server.start();
  const uint16_t port = server.http().port();
  const nlohmann::json list = nlohmann::json::parse(request(port, "GET", "/api/cameras").body);
  ASSERT_EQ(list["cameras"].size(), 2u);
  EXPECT_EQ(list["cameras"][0]["serial"], cameras::kMjpegSerial);
  EXPECT_EQ(list["cameras"][1]["serial"], cameras::kRawSerial);
  EXPECT_EQ(list["cameras"][1]["format"], "mjpeg");  // any format: MJPEG where the camera has it
  for (const char *path : {"/cam/0/snapshot", "/cam/1/snapshot"}) {
    SCOPED_TRACE(path);
    const response r = request(port, "GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(decode_jpeg(r.body));
  }
  EXPECT_EQ(request(port, "GET", "/cam/2/snapshot").status, 404);
  // The pages and their files, from the tool itself.
  struct file {
    const char *path, *type, *contains;
  };
  for (const file &f : {file{"/", "text/html; charset=utf-8", "/static/cameras.js"},
                        file{"/cam/1/", "text/html; charset=utf-8", "/static/app.js"},
                        file{"/static/app.js", "text/javascript; charset=utf-8", "api/controls"},
                        file{"/static/style.css", "text/css; charset=utf-8", "body"}}) {
    SCOPED_TRACE(f.path);
    response r = request(port, "GET", f.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], f.type);
    EXPECT_NE(r.body.find(f.contains), std::string::npos);
  }
  response moved = request(port, "GET", "/cam/1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/cam/1/");
}

TEST(Serve, FfprobeReadsTheStreamAsMjpegOfTheCamerasSize) {
  if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe (Debian ffmpeg) is not installed";
  auto server = start_server(cameras::kMjpegSerial);
  const child_result r =
      run_child({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-read_intervals", "%+#5",
                 "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1",
                 server->http().url() + "stream"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("codec_name=mjpeg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("width=640"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("height=480"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nb_read_frames=5"), std::string::npos) << r.out;
}

TEST(Serve, RawCameraIsEncodedToTheTestPictureWithinTheQualitysError) {
  auto server = start_server(cameras::kRawSerial, ZELVO_FRAME_FORMAT_YUYV, "127.0.0.1", "", 90);
  stream_reader viewer(server->http().port());
  std::optional<part> p = viewer.next();
  ASSERT_TRUE(p);
  std::optional<image> img = decode_jpeg(p->jpeg);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 640);
  ASSERT_EQ(img->height, 480);
  // The library's own conversion of the camera's YUYV, read as the limited
  // range it is sent in, is the reference.
  const zelvo_emu::Bytes yuyv = emulated().raw->video().frame_bytes(0);
  ASSERT_EQ(yuyv.size(), 640u * 480 * 2);
  zelvo_frame in{};
  in.data = const_cast<uint8_t *>(yuyv.data());
  in.data_size = yuyv.size();
  in.width = 640;
  in.height = 480;
  in.frame_format = ZELVO_FRAME_FORMAT_YUYV;
  in.row_stride = 1280;
  zelvo_frame *ref = zelvo_allocate_frame(0);
  ASSERT_EQ(zelvo_any2rgb_encoded(&in, ref, ZELVO_YUV_LIMITED_BT601), ZELVO_SUCCESS);
  // Over the bars (the part of the picture that does not move), away from
  // their edges where 4:2:2 chroma and the DCT blur: mean and worst error.
  const auto *r = static_cast<const uint8_t *>(ref->data);
  double sum = 0;
  int worst = 0;
  size_t n = 0;
  for (int y = 8; y < 480 * 2 / 3 - 8; ++y)
    for (int x = 0; x < 640; ++x) {
      if (x % 80 < 8 || x % 80 >= 72) continue;
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int(img->at(x, y)[c]) - int(r[(size_t(y) * 640 + size_t(x)) * 3 + c]));
        sum += d;
        worst = std::max(worst, d);
        ++n;
      }
    }
  zelvo_free_frame(ref);
  EXPECT_LE(sum / double(n), 2.0);
  EXPECT_LE(worst, 12);
}

TEST(Serve, BadRequestsGetClearAnswersAndTheServerLivesOn) {
  auto server = start_server(cameras::kMjpegSerial);
  const uint16_t port = server->http().port();
  const size_t sockets_before = open_sockets();
  struct bad {
    std::string raw;
    int status;
  };
  auto req = [](const std::string &method, const std::string &path, const std::string &body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const bad table[] = {
      {req("GET", "/no/such/path"), 404},
      {req("GET", "/cam/7/stream"), 404},
      {req("GET", "/cam/x/stream"), 404},
      {req("GET", "/cam/0/api/nothing"), 404},
      {req("GET", "/?action=dance"), 400},
      {req("POST", "/stream"), 405},
      {req("DELETE", "/api/controls/brightness"), 405},
      {req("PUT", "/api/controls/brightness", "{\"value\": 1"), 400},    // malformed JSON
      {req("PUT", "/api/controls/brightness", "[1, 2]"), 400},           // not an object
      {req("PUT", "/api/controls/brightness", "{}"), 400},               // no value
      {req("PUT", "/api/controls/brightness", "{\"value\": \"bright\"}"), 400},
      {req("PUT", "/api/controls/brightness", "{\"value\": 1e999}"), 400},
      {req("PUT", "/api/controls/no_such_control", "{\"value\": 1}"), 404},
      {req("GET", "/api/controls/no_such_control"), 404},
      {req("PUT", "/api/controls/ae_mode", "{\"value\": \"shutter priority\"}"), 422},  // not offered
      {req("PUT", "/api/controls/auto_exposure", "{\"value\": 7}"), 422},
      {req("PUT", "/api/controls/request_error_code", "{\"value\": 1}"), 403},  // read-only
      {req("PUT", "/api/controls/brightness", "{\"value\": " + std::string(20000, '1') + "}"), 413},
      {"GET /stream HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"HELLO THERE\r\n\r\n", 400},
  };
  for (const bad &b : table) {
    SCOPED_TRACE(b.raw.substr(0, 80));
    response r = send_raw(port, b.raw);
    EXPECT_EQ(r.status, b.status) << r.body;
    if (r.status >= 400 && r.headers["content-type"] == "application/json") {
      EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
    }
  }
  // Still serving, and every connection of the table is closed again.
  EXPECT_EQ(request(port, "GET", "/api/stats").status, 200);
  for (int i = 0; i < 50 && open_sockets() > sockets_before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(open_sockets(), sockets_before);
}

TEST(Serve, ControlWritesAreCheckedAndReachTheCamera) {
  auto server = start_server(cameras::kMjpegSerial);
  const uint16_t port = server->http().port();
  zelvo_emu::UvcModel &uvc = emulated().mjpeg->uvc();
  struct write {
    std::string name, body;
    int status;
    uint8_t entity, selector;
    zelvo_emu::Bytes camera_holds;  // GET_CUR in the emulated camera afterwards
  };
  const write table[] = {
      {"brightness", "{\"value\": 100}", 200, zelvo_emu::DEFAULT_PU_ID, 0x02, {100, 0}},
      {"brightness", "{\"value\": 300}", 200, zelvo_emu::DEFAULT_PU_ID, 0x02, {255, 0}},  // clamped to max
      {"brightness", "{\"value\": -1}", 200, zelvo_emu::DEFAULT_PU_ID, 0x02, {0, 0}},     // clamped to min
      {"Brightness", "{\"value\": 7.6}", 200, zelvo_emu::DEFAULT_PU_ID, 0x02, {8, 0}},    // rounded
      {"ae_mode", "{\"value\": \"Manual\"}", 200, zelvo_emu::DEFAULT_CT_ID, 0x02, {0x01}},
      {"auto-exposure", "{\"value\": \"aperture_priority\"}", 200, zelvo_emu::DEFAULT_CT_ID, 0x02, {0x08}},
      {"auto_exposure", "{\"value\": 1}", 200, zelvo_emu::DEFAULT_CT_ID, 0x02, {0x01}},  // V4L2's 1: manual
      {"auto_exposure", "{\"value\": 2}", 422, zelvo_emu::DEFAULT_CT_ID, 0x02, {0x01}},  // shutter: not offered
  };
  for (const write &w : table) {
    SCOPED_TRACE(w.name + " " + w.body);
    const response r = request(port, "PUT", "/api/controls/" + w.name, w.body);
    EXPECT_EQ(r.status, w.status) << r.body;
    EXPECT_EQ(uvc.get(w.entity, w.selector, zelvo_emu::uvc::GET_CUR), w.camera_holds);
  }
  // What an automatic mode governs shows as disabled while it is on.
  for (const auto &[mode, disabled] : {std::pair<const char *, bool>{"manual", false}, {"aperture priority", true}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(request(port, "PUT", "/api/controls/auto_exposure", std::string("{\"value\": \"") + mode + "\"}").status, 200);
    const nlohmann::json e = nlohmann::json::parse(request(port, "GET", "/api/controls/exposure_time_absolute").body);
    EXPECT_EQ(e["disabled"], disabled);
    EXPECT_EQ(e["alias_of"], "exposure_abs");
  }
  // The answer is the control as it reads afterwards, and the listing has it.
  const response r = request(port, "PUT", "/api/controls/brightness", "{\"value\": 999}");
  const nlohmann::json j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["value"], 255);
  EXPECT_EQ(j["type"], "integer");
  const nlohmann::json all = nlohmann::json::parse(request(port, "GET", "/api/controls").body);
  bool menu_seen = false;
  for (const auto &c : all["controls"])
    if (c["name"] == "ae_mode") {
      menu_seen = true;
      EXPECT_EQ(c["type"], "menu");
      EXPECT_EQ(c["v4l2_name"], "auto_exposure");
      std::vector<std::string> names;
      for (const auto &e : c["menu"]) names.push_back(e["name"]);
      EXPECT_EQ(names, (std::vector<std::string>{"manual", "aperture priority"}));  // what GET_RES offers
    }
  EXPECT_TRUE(menu_seen);
  // Formats and stats answer as JSON.
  const nlohmann::json formats = nlohmann::json::parse(request(port, "GET", "/api/formats").body);
  EXPECT_EQ(formats["current"]["format"], "mjpeg");
  EXPECT_EQ(formats["formats"].size(), 2u);
  const nlohmann::json stats = nlohmann::json::parse(request(port, "GET", "/cam/0/api/stats").body);
  EXPECT_TRUE(stats["connected"].get<bool>());
  EXPECT_GT(stats["frames_captured"].get<uint64_t>(), 0u);
}

TEST(Serve, WritesBeyondLoopbackNeedTheToken) {
  EXPECT_TRUE(zelvo_serve::same_token("s3cret", "s3cret"));
  for (const char *wrong : {"", "s3cre", "s3cret!", "S3cret", "x3cret"}) EXPECT_FALSE(zelvo_serve::same_token(wrong, "s3cret")) << wrong;
  {
    auto server = start_server(cameras::kMjpegSerial, ZELVO_FRAME_FORMAT_ANY, "0.0.0.0", "s3cret");
    const uint16_t port = server->http().port();
    const std::string body = "{\"value\": 42}";
    EXPECT_EQ(request(port, "GET", "/api/controls/brightness").status, 200);  // reads need none
    EXPECT_EQ(request(port, "PUT", "/api/controls/brightness", body).status, 401);
    EXPECT_EQ(request(port, "PUT", "/api/controls/brightness", body, "Authorization: Bearer s3cre\r\n").status, 401);
    EXPECT_EQ(request(port, "PUT", "/api/controls/brightness", body, "Authorization: Basic s3cret\r\n").status, 401);
    EXPECT_NE(emulated().mjpeg->uvc().get(zelvo_emu::DEFAULT_PU_ID, 0x02, zelvo_emu::uvc::GET_CUR),
              (zelvo_emu::Bytes{42, 0}));
    EXPECT_EQ(request(port, "PUT", "/api/controls/brightness", body, "Authorization: Bearer s3cret\r\n").status, 200);
    EXPECT_EQ(emulated().mjpeg->uvc().get(zelvo_emu::DEFAULT_PU_ID, 0x02, zelvo_emu::uvc::GET_CUR),
              (zelvo_emu::Bytes{42, 0}));
    EXPECT_EQ(request(port, "PUT", "/api/controls/brightness?token=s3cret", "{\"value\": 43}").status, 200);
  }
  // Beyond loopback with no token at all, writes are off.
  auto open = start_server(cameras::kMjpegSerial, ZELVO_FRAME_FORMAT_ANY, "0.0.0.0");
  EXPECT_EQ(request(open->http().port(), "PUT", "/api/controls/brightness", "{\"value\": 1}").status, 401);
}

TEST(Serve, FiftyViewersAllGetFramesAndAStalledOneHoldsNobodyBack) {
  auto server = start_server(cameras::kMjpegSerial);
  const uint16_t port = server->http().port();
  // One viewer that reads its first frame and then stops reading, with the
  // smallest receive buffer the system allows.
  stream_reader stalled(port, "/stream", 1);
  ASSERT_TRUE(stalled.next());
  zelvo_serve::frame_census::reset_peak();
  constexpr int kViewers = 50;
  const auto window = std::chrono::milliseconds(1500);
  std::vector<int> frames(kViewers, 0);
  std::vector<std::thread> viewers;
  const uint64_t published_before = server->cameras()[0]->stats().published;
  for (int i = 0; i < kViewers; ++i)
    viewers.emplace_back([&, i] {
      stream_reader v(port);
      const auto end = steady::now() + window;
      while (steady::now() < end)
        if (v.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now())) && steady::now() < end)
          ++frames[size_t(i)];
    });
  for (std::thread &t : viewers) t.join();
  const uint64_t published = server->cameras()[0]->stats().published - published_before;
  ASSERT_GT(published, 20u);
  // Every viewer kept up with the camera (frames in the window, less the
  // time to connect), the stalled one notwithstanding.
  for (int i = 0; i < kViewers; ++i) EXPECT_GE(uint64_t(frames[size_t(i)]), published / 2) << "viewer " << i;
  // Frames are shared, never queued: the server held at most one per viewer
  // (the one it was sending) and the camera's newest.
  EXPECT_LE(zelvo_serve::frame_census::peak(), kViewers + 1 + 2);
  // The stalled viewer is still served: it gets whole frames once it reads.
  EXPECT_TRUE(stalled.next());
}

}  // namespace
}  // namespace serve_test
