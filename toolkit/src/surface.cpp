// The headless surface and image helpers.

#include "ui.hpp"

#include <toolkit/render.hpp>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstring>

#include "text/fonts.hpp"

namespace toolkit {

namespace core {

// A QGuiApplication for headless use, made on first need and kept for the process.
void ensure_gui_app() {
  if (QGuiApplication::instance() != nullptr) return;
  // QGuiApplication keeps references to argc and argv, so they must live as long as it does; hence
  // statics, not locals.
  static int argc = 1;
  static char name[] = "toolkit";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
}

namespace {

// Stays in memory, so headless use doesn't touch the system clipboard.
class StringClipboard final : public Clipboard {
 public:
  std::string read() override { return text; }
  void write(const std::string& t) override { text = t; }
  std::string text;
};

RgbaImage to_rgba(const QImage& source) {
  // Also turns premultiplied colour into straight alpha. Rows are then copied one by one, so the
  // result is tightly packed whatever the image's stride.
  const QImage img = source.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage out;
  out.width = img.width();
  out.height = img.height();
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width * 4,
                img.constScanLine(y), static_cast<std::size_t>(out.width) * 4);
  }
  return out;
}

}  // namespace

struct Surface::Impl {
  Ui ui;
  StringClipboard clipboard;
};

Surface::Surface(Size size, float scale, Theme theme) {
  ensure_gui_app();
  text::ensure_fonts();
  impl_ = std::make_unique<Impl>(Impl{Ui(Env{std::move(theme), scale, 16}), {}});
  impl_->ui.resize(size);
}

Surface::~Surface() = default;

void Surface::set_root(WidgetPtr root) {
  impl_->ui.set_root(std::move(root));
}
void Surface::resize(Size size) {
  impl_->ui.resize(size);
}

// Messages only go to the publisher. Unlike the window runtime, nothing here rebuilds the view;
// the caller does so with set_root().
Status Surface::dispatch(const Event& event, Publisher& publisher) {
  return impl_->ui.dispatch(event, publisher, impl_->clipboard);
}

void Surface::set_time(std::int64_t now_ns) {
  // The clock stands still at this value until the next call.
  impl_->ui.set_clock([now_ns] { return now_ns; });
}

bool Surface::take_frame_request() {
  return impl_->ui.take_frame_request();
}

void Surface::operate(const Operation& op, Publisher& publisher) {
  impl_->ui.operate(op, publisher);
}

RgbaImage Surface::render() {
  const Size size = impl_->ui.size();
  const float s = impl_->ui.env().scale;
  QImage image(static_cast<int>(std::lround(size.width * s)),
               static_cast<int>(std::lround(size.height * s)), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so whatever the widgets leave undrawn needs clearing.
  image.fill(Qt::transparent);
  {
    // The inner scope ends painting before the pixels are read.
    QPainter painter(&image);
    impl_->ui.draw(painter);
  }
  return to_rgba(image);
}

// Each index picks a child, and offsets, being relative to the parent, add up: (10, 20) then (5,
// 5) under a root at the origin gives (15, 25). An empty path gives the root, an index past the
// end an empty rectangle.
Rect Surface::bounds_at(std::initializer_list<std::size_t> path) {
  const Node* node = &impl_->ui.layout();
  Point origin = node->offset;
  for (std::size_t i : path) {
    if (i >= node->children.size()) return {};
    node = &node->children[i];
    origin = {origin.x + node->offset.x, origin.y + node->offset.y};
  }
  return {origin.x, origin.y, node->size.width, node->size.height};
}

std::string& Surface::clipboard() {
  return impl_->clipboard.text;
}

}  // namespace core

bool save_png(const RgbaImage& image, const std::string& path) {
  core::ensure_gui_app();
  // Wraps the pixels without copying, so they must hold width × height × 4 bytes.
  const QImage img(image.pixels.data(), image.width, image.height, image.width * 4,
                   QImage::Format_RGBA8888);
  return img.save(QString::fromStdString(path), "PNG");
}

}  // namespace toolkit
