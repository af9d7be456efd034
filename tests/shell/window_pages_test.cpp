// How a real window draws its pages: compositing by origin, and what a page
// that cannot be loaded looks like over a dark window fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "app_harness.h"
#include "free_port.h"
#include "shell_test_support.h"
#include "x11_probe.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using testing::AppRunSpec;
using testing::PageServer;
using testing::Rect;
using testing::X11Probe;

// A red square turned away about its vertical axis under a perspective: drawn
// in 3D its near edge is taller than its far one; drawn flat both are equal.
constexpr char kSquarePage[] =
    "<!doctype html><meta charset=\"utf-8\"><style>body{margin:0;background:#fff}"
    "#s{position:absolute;left:100px;top:60px;width:200px;height:200px;background:#f00;"
    "transform:perspective(300px) rotateY(50deg)}</style><div id=\"s\"></div>";

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Heights of the red shape's columns, left to right.
std::vector<int> red_columns(const std::vector<std::uint32_t>& pixels, const Rect& rect) {
  std::map<int, int> columns;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      if (pixels[static_cast<std::size_t>(y) * rect.width + x] == 0xff0000) ++columns[x];
    }
  }
  std::vector<int> out;
  for (const auto& [x, height] : columns) out.push_back(height);
  return out;
}

std::optional<Rect> window_rect(const X11Probe& x, const std::string& title) {
  const unsigned long window = x.find_window(title, "\x01");
  if (!window || !x.is_viewable(window)) return std::nullopt;
  return x.geometry(window);
}

struct CompositingCase {
  const char* name;
  const char* first_url;  // where the window opens; "square.html" is an asset
  bool shows_3d;
};

void PrintTo(const CompositingCase& c, std::ostream* out) { *out << c.name; }

class WindowCompositing : public ::testing::TestWithParam<CompositingCase> {};

TEST_P(WindowCompositing, AssetPagesDrawFlatAndOtherPagesKeepWebKitsDefault) {
  PageServer server;
  server.write("index.html", kSquarePage);
  // The asset page moves on to the served page as the splash page moves to
  // the dashboard.
  const std::string hop_page =
      "<!doctype html><script>location.replace(\"" + server.url("127.0.0.1", "/") + "\");</script>";
  const std::string first = GetParam().first_url;

  AppRunSpec spec;
  spec.context.app_name = "window-compositing-test";
  spec.context.assets = {{"square.html", "text/html", bytes(kSquarePage), sizeof kSquarePage - 1},
                         {"hop.html", "text/html", bytes(hop_page.c_str()), hop_page.size()}};
  auto window = testing::test_window("compositing", first, 400, 320);
  window.composite_asset_pages = false;
  spec.windows = {window};
  X11Probe x;
  std::vector<int> columns;
  spec.done = [&] {
    const auto rect = window_rect(x, "compositing");
    if (!rect) return false;
    const auto pixels = x.pixels(*rect);
    if (pixels.empty()) return false;
    columns = red_columns(pixels, *rect);
    // Whole: as wide as a turned square of 200 px can be drawn.
    return columns.size() > 100 && *std::max_element(columns.begin(), columns.end()) > 150;
  };
  const auto run = testing::run_app(std::move(spec));
  ASSERT_TRUE(run.finished) << run.error;
  // Skip the anti-aliased edges.
  const double near_edge = columns[3], far_edge = columns[columns.size() - 4];
  const double ratio = std::max(near_edge, far_edge) / std::min(near_edge, far_edge);
  if (GetParam().shows_3d) {
    EXPECT_GT(ratio, 1.2) << "edges " << near_edge << " and " << far_edge;
  } else {
    EXPECT_LT(ratio, 1.05) << "edges " << near_edge << " and " << far_edge;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, WindowCompositing,
                         ::testing::Values(CompositingCase{"AssetPage", "square.html", false},
                                           CompositingCase{"ServedPageAfterAnAssetPage", "hop.html", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// WCAG's relative luminance of a 0xRRGGBB colour.
double luminance(std::uint32_t rgb) {
  auto channel = [](std::uint32_t value) {
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) + 0.0722 * channel(rgb & 0xff);
}

double contrast(std::uint32_t a, std::uint32_t b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(WindowLoadError, APageThatCannotBeLoadedShowsReadableTextOverADarkFill) {
  constexpr std::uint32_t kFill = 0x0d1117;
  // Nothing listens there: the load fails as it does after the dashboard ended.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  AppRunSpec spec;
  spec.context.app_name = "window-load-error-test";
  auto window = testing::test_window("load-error", url, 640, 400);
  window.background_rgb = kFill;
  spec.windows = {window};
  X11Probe x;
  long readable = 0;
  spec.done = [&] {
    const auto rect = window_rect(x, "load-error");
    if (!rect) return false;
    const auto pixels = x.pixels(*rect);
    // Text that reads at least as well as WCAG's 4.5:1 asks of body text.
    readable = std::count_if(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return contrast(p, kFill) >= 4.5; });
    return readable > 400;
  };
  spec.timeout = 60s;
  const auto run = testing::run_app(std::move(spec));
  EXPECT_TRUE(run.finished) << run.error << "; readable pixels: " << readable;
}

}  // namespace
}  // namespace vornell
