// A real window that draws an ordinary tree and custom primitives, for run_gl_window.py.
// `gl_window gl` expects the OpenGL renderer, `gl_window cpu` the raster one. Once the
// primitives have been drawn it grabs the window from the screen, checks the pixels, prints
// what it found and exits 0 when all is as expected, 1 otherwise.
//
// Layout (300 × 120 logical pixels, 100 × 60 cells):
//   top:    red container with white text | empty | primitive (GL: green fill, CPU: its
//                                                   blue picture)
//   bottom: yellow box under a primitive  | clipping container  | empty
//           that draws nothing              around a 300×300 primitive

#include <toolkit/primitive.hpp>
#include <toolkit/program.hpp>
#include <toolkit/widgets.hpp>
#include <toolkit/window.hpp>

#include <QGuiApplication>
#include <QImage>
#include <QOpenGLWindow>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

namespace {

using namespace toolkit;

// Runs a small window under the chosen renderer and judges it by its pixels on the screen. The
// tree from view() holds primitives whose draw calls bump the counters below, and a 100 ms timer
// sends ticks to the update function in main. Once a counter shows that something was drawn, the
// third tick calls check, which grabs the window, compares sample points with the colours expected
// and adds up failures. The counters live at file level because view() makes new primitives on
// every call, so members would lose the count.
int prepares = 0;
int gl_draws = 0;
int cpu_draws = 0;

class FillPipeline final : public gpu::Pipeline {
 public:
  // Keeps nothing, because clearing to a colour needs no shader or buffer.
  FillPipeline(const gpu::Gl&, gpu::Target) {}
};

// Fills its bounds (the scissor) with green under OpenGL; a blue picture on the CPU.
class FillPrimitive final : public gpu::PrimitiveOf<FillPipeline> {
 public:
  explicit FillPrimitive(bool draws) : draws_(draws) {}
  // Counts whether or not draws_ is set, so prepares can exceed gl_draws; check only asks that it
  // is not smaller.
  void prepare(FillPipeline&, const gpu::Gl&) const override { ++prepares; }
  // A clear is bounded by the scissor and ignores the viewport, so the green area shows exactly
  // which scissor was set for this primitive. With draws_ false it leaves OpenGL alone and is not
  // counted.
  bool draw(const FillPipeline&, const gpu::Gl& gl) const override {
    if (!draws_) return false;
    ++gl_draws;
    gl.ClearColor(0.0f, 0.8f, 0.2f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    return true;
  }
  // The size asked for is ignored: one blue pixel must be stretched over the whole bounds, which
  // the first and last row samples in check would reveal if it were not.
  ImageHandle draw_cpu(int, int) const override {
    if (!draws_) return {};
    ++cpu_draws;
    return ImageHandle::rgba(1, 1, {0x20, 0x40, 0xE0, 0xFF});
  }

 private:
  bool draws_;
};

struct Tick {};
using Msg = std::variant<Tick>;

// The content is centred, so the edges stay plain and check can sample the colour at (5,5) and
// (99,30) without hitting the text.
Element<Msg> box(Color c, Element<Msg> content) {
  return container(content)
      .center()
      .width(Fixed(100))
      .height(Fixed(60))
      .style(ContainerStyle{std::nullopt, c, {}});
}

Element<Msg> view() {
  const auto fill = std::make_shared<FillPrimitive>(true);
  const auto nothing = std::make_shared<FillPrimitive>(false);
  const auto empty = [] { return Element<Msg>(space().width(Fixed(100)).height(Fixed(60))); };
  Element<Msg> label = text("GL").size(28).color(WHITE);
  Element<Msg> top = row<Msg>(
      {box(Color::hex(0xC03030), label), empty(), primitive<Msg>(fill, Fixed(100), Fixed(60))});
  Element<Msg> under = stack<Msg>({box(Color::hex(0xE0C020), Element<Msg>(space())),
                                   primitive<Msg>(nothing, Fixed(100), Fixed(60))});
  // The primitive is 300 × 300 in a 100 × 60 cell, so without the clip it would spill to the
  // right, where check expects background at (200,90).
  Element<Msg> clipped = container(primitive<Msg>(fill, Fixed(300), Fixed(300)))
                             .width(Fixed(100))
                             .height(Fixed(60))
                             .clip();
  Element<Msg> bottom = row<Msg>({under, clipped, empty()});
  return column<Msg>({top, bottom});
}

struct Rgb {
  int r, g, b;
};

Rgb at(const QImage& img, int x, int y) {
  const QRgb p = img.pixel(x, y);
  return {qRed(p), qGreen(p), qBlue(p)};
}

// Allows 8 steps per channel: a green of 196 passes for 204, 195 does not.
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

int failures = 0;

void expect(const char* what, Rgb got, Rgb want) {
  const bool ok = near(got, want);
  std::printf("%s %s: (%d,%d,%d) want (%d,%d,%d)\n", ok ? "ok" : "FAIL", what, got.r, got.g, got.b,
              want.r, want.g, want.b);
  if (!ok) ++failures;
}

int check(bool want_gl) {
  const auto windows = QGuiApplication::topLevelWindows();
  if (windows.isEmpty()) {
    std::puts("FAIL no window");
    return 1;
  }
  QWindow* w = windows.front();
  // The window's class tells which renderer was really chosen. A mismatch counts as a failure, but
  // the pixel checks still run against the colours of the renderer asked for.
  const bool is_gl = dynamic_cast<QOpenGLWindow*>(w) != nullptr;
  std::printf("%s renderer: %s\n", is_gl == want_gl ? "ok" : "FAIL", is_gl ? "gl" : "raster");
  if (is_gl != want_gl) ++failures;
  const QImage img = w->screen()->grabWindow(w->winId(), 0, 0, w->width(), w->height()).toImage();
  // Saved before the size test, so a grab that is too small can be looked at as well.
  if (const char* shot = std::getenv("GL_WINDOW_SHOT")) img.save(QString::fromLocal8Bit(shot));
  if (img.width() < 300 || img.height() < 120) {
    std::printf("FAIL grab is %dx%d\n", img.width(), img.height());
    return 1;
  }
  // The green is the clear colour in bytes: 0.8 × 255 = 204 and 0.2 × 255 = 51.
  const Rgb red{0xC0, 0x30, 0x30}, green{0, 204, 51}, blue{0x20, 0x40, 0xE0},
      yellow{0xE0, 0xC0, 0x20}, background{0x20, 0x22, 0x25};
  const Rgb primitive = want_gl ? green : blue;
  expect("container", at(img, 5, 5), red);
  expect("container's last column", at(img, 99, 30), red);
  // Counts near-white pixels in the first cell. The red box has only 48 in green and blue, so it
  // cannot count as text itself.
  int ink = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x)
      if (const Rgb p = at(img, x, y); p.r > 200 && p.g > 200 && p.b > 200) ++ink;
  std::printf("%s text ink: %d pixels\n", ink > 20 ? "ok" : "FAIL", ink);
  if (ink <= 20) ++failures;
  // Cells are 100 × 60, so the third one starts at x = 200 and the top row ends at y = 59.
  // Sampling 199 against 200 and 59 against 60 catches an edge that is off by a single pixel.
  expect("primitive", at(img, 250, 30), primitive);
  expect("primitive's first column", at(img, 200, 30), primitive);
  expect("primitive's first row", at(img, 250, 0), primitive);
  expect("primitive's last row", at(img, 250, 59), primitive);
  expect("left of the primitive", at(img, 199, 30), background);
  expect("below the primitive", at(img, 250, 60), background);
  expect("behind a primitive that draws nothing", at(img, 50, 90), yellow);
  expect("clipped primitive", at(img, 150, 90), primitive);
  expect("clipped primitive's corner", at(img, 199, 119), primitive);
  expect("right of the clip", at(img, 200, 90), background);
  expect("above the clip", at(img, 150, 59), background);
  if (want_gl && (gl_draws == 0 || prepares < gl_draws)) {
    std::printf("FAIL gl draws %d, prepares %d\n", gl_draws, prepares);
    ++failures;
  }
  if (!want_gl && gl_draws != 0) {
    std::printf("FAIL gl draws %d under the CPU renderer\n", gl_draws);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const bool want_gl = argc > 1 && std::string(argv[1]) == "gl";
  static int ticks = 0;  // since the first drawn frame
  static int waited = 0;
  // Starts as a failure, so leaving without a finished check, as after the timeout, exits with 1.
  static int result = 1;

  Program<int, Msg> p;
  p.boot = [] { return std::pair{0, Task<Msg>::none()}; };
  p.update = [want_gl](int&, Msg) -> Task<Msg> {
    // A few ticks after the first drawn frame, so the server holds the picture.
    if (gl_draws + cpu_draws > 0 && ++ticks == 3) {
      result = check(want_gl);
      return Task<Msg>::exit();
    }
    if (ticks == 0 && ++waited > 100) {  // 10 s with nothing drawn
      std::puts("FAIL nothing drawn");
      return Task<Msg>::exit();
    }
    return Task<Msg>::none();
  };
  p.view = [](const int&) { return view(); };
  p.subscription = [](const int&) {
    return Subscription<Msg>::every(std::chrono::milliseconds(100),
                                    [](Instant) { return Msg(Tick{}); });
  };
  WindowSettings settings;
  settings.title = "gl window";
  settings.size = {300, 120};
  const int status = run(p, settings).value_or(1);
  if (status != 0) return status;
  return result == 0 ? 0 : 1;
}
