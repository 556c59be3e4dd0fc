// The camera page in a real browser: headless Chromium shows the live
// image (its pixels read back through a canvas) and moves a slider, and the
// emulated camera's control follows.
#include "serve_support.h"

namespace serve_test {
namespace {

bool browser_available() {
  return have_program("chromium") && have_program("chromedriver") &&
         run_child({"/usr/bin/python3", "-c", "import selenium"}).status == 0;
}

TEST(ServeBrowser, PageShowsTheColourBarsAndItsSliderMovesTheCamera) {
  if (!browser_available()) GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is missing";
  auto server = start_server(cameras::kMjpegSerial);
  const uint16_t port = server->http().port();
  ASSERT_EQ(request(port, "PUT", "/api/controls/brightness", "{\"value\": 120}").status, 200);
  const child_result r = run_child({"/usr/bin/python3", ZELVO_BROWSER_CHECK, server->http().url() + "cam/0/",
                                    "brightness", "5"});
  ASSERT_EQ(r.status, 0) << r.out;
  const nlohmann::json seen = nlohmann::json::parse(r.out);
  EXPECT_EQ(seen["width"], 640);
  EXPECT_EQ(seen["height"], 480);
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(seen["bars"][i][c].get<int>(), kBars[i][c], 24) << "bar " << i << " channel " << c;
  EXPECT_EQ(seen["before"], 120);
  EXPECT_EQ(seen["after"], 125);
  // Read back from the emulated camera itself.
  EXPECT_EQ(emulated().mjpeg->uvc().get(zelvo_emu::DEFAULT_PU_ID, 0x02, zelvo_emu::uvc::GET_CUR),
            (zelvo_emu::Bytes{125, 0}));
}

}  // namespace
}  // namespace serve_test
