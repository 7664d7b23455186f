// The root view: the login screen or the main layout, under the own title bar and inside
// the own frame unless the system draws the frame.
#include "app/app.hpp"
#include "ui/login/login.hpp"
#include "ui/shell/frame.hpp"
#include "ui/shell/inputs.hpp"
#include "ui/shell/layout.hpp"

namespace zarnu::app {

toolkit::Element<AppMsg> App::view() const {
  toolkit::Element<AppMsg> content =
      session() != nullptr
          ? ui::shell::main_layout(
                ui::shell::layout_input(*session(), update, {whats_new, previous_version}), config,
                update)
          : ui::login::view(std::get<LoginScreen>(screen).form);
  if (config.native_frame) return content;
  auto column = toolkit::column<AppMsg>({ui::shell::title_bar(title(), maximized), content})
                    .width(toolkit::Fill)
                    .height(toolkit::Fill);
  return ui::shell::window_frame(column, maximized);
}

}  // namespace zarnu::app
