#include "viewer/app/view.hpp"

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <toolkit/controls.hpp>
#include <toolkit/primitive.hpp>
#include <toolkit/widgets.hpp>

#include "viewer/video_renderer.hpp"

namespace zarnu::viewer::app {

namespace {

toolkit::ContainerStyle filled(toolkit::Color colour) {
  toolkit::ContainerStyle style;
  style.background = colour;
  return style;
}

}  // namespace

toolkit::Size picture_box(const DecodedFrame* picture, toolkit::Size window) {
  const float w = picture ? static_cast<float>(picture->width) : 16.0f;
  const float h = picture ? static_cast<float>(picture->height) : 9.0f;
  const float by_width = window.width / w;
  const float by_height = window.height / h;
  const float scale = std::isnan(by_height) ? by_width : std::fmin(by_width, by_height);
  return {w * scale, h * scale};
}

toolkit::Element<ViewerMsg> view(const ViewerApp& app) {
  using namespace toolkit;
  const Size box = picture_box(app.current_picture.get(), app.size);
  Element<ViewerMsg> picture = primitive<ViewerMsg>(
      std::make_shared<VideoPrimitive>(app.current_picture), Fixed(box.width), Fixed(box.height));
  Element<ViewerMsg> picture_layer = container(picture)
                                         .width(Fill)
                                         .height(Fill)
                                         .align_x(Align::Center)
                                         .align_y(Align::Center)
                                         .style(filled(BLACK));
  Element<ViewerMsg> layers = stack<ViewerMsg>({picture_layer}).width(Fill).height(Fill);
  Element<ViewerMsg> clickable = mouse_area(layers).on_press(ViewerMsg{msg::PictureClicked{}});
  return container(clickable).width(Fill).height(Fill).style(filled(WINDOW_BACKGROUND));
}

std::string title(const ViewerApp& app) {
  if (!app.streamer) return "Zarnu stream";
  if (app.title.empty()) return app.streamer->username;
  return fmt::format("{} · {}", app.streamer->username, app.title);
}

std::optional<ViewerMsg> map_event(const toolkit::Event& event, toolkit::WindowId window) {
  if (const auto* key = std::get_if<toolkit::KeyPressed>(&event)) {
    if (key->key == toolkit::Key::Escape) return ViewerMsg{msg::LeaveFullscreen{}};
    return std::nullopt;
  }
  if (toolkit::is_window_event(event)) return ViewerMsg{msg::WindowEvent{event, window}};
  return std::nullopt;
}

}  // namespace zarnu::viewer::app
