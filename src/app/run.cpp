// The main window's program on the GUI toolkit.
#include "app/run.hpp"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <variant>

#include <platform/tray_icon.hpp>
#include <toolkit/program.hpp>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/session.hpp"
#include "log/log.hpp"
#include "stream/engine/engine.hpp"
#include "tray/icon.hpp"
#include "viewer/host/host.hpp"
#include "voice/engine/engine.hpp"
#include "wake/doorbell.hpp"

namespace zarnu::app {

namespace {

// How long the quit waits for each engine to close its calls and links.
constexpr std::chrono::seconds ENGINE_END_WAIT{5};

void on_stop_signal(int) {
  STOP_REQUESTED.store(true);
  wake::REQUESTS.ring();
}

bool exits(const Task& task) {
  return std::ranges::any_of(task.items(), [](const toolkit::core::TaskItem& item) {
    return std::holds_alternative<toolkit::core::ExitItem>(item);
  });
}

}  // namespace

Task program_update(App& app, AppMsg msg) {
  Task task = app.update_with(std::move(msg));
  if (!exits(task)) return task;
  if (Session* s = app.session())
    for (const auto& [streamer, viewer] : s->streams.viewers)
      viewer.send({viewer::host::to_viewer::Stop{}});
  return task;
}

void wait_for_quit() {
  // The window is gone and with it the engines' last handles and the viewers: the engines
  // close their calls and links, the viewers end or are killed, before the process's exit
  // handlers run.
  if (!stream::engine::wait_for_engines(ENGINE_END_WAIT))
    log::warn(TARGET, "the stream engine did not end in time; quitting anyway",
              {{"waited_s", static_cast<double>(ENGINE_END_WAIT.count())}});
  if (!voice::engine::wait_for_engines(ENGINE_END_WAIT))
    log::warn(TARGET, "the voice engine did not end in time; quitting anyway",
              {{"waited_s", static_cast<double>(ENGINE_END_WAIT.count())}});
  viewer::host::finish_reaping();
}

std::expected<void, std::string> run(const WindowSettings& settings) {
  // SIGINT and SIGTERM end the program like a quit from the tray.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  if (!toolkit::display_available()) return std::unexpected(std::string("no display"));
  // The tray's menu needs the widgets form of the Qt application.
  platform::tray::prepare_application();

  // The toolkit keeps the state itself; the program's functions reach it through these.
  toolkit::Program<App, AppMsg> program;
  program.boot = [] { return App::create(); };
  program.update = program_update;
  program.view = [](const App& app) { return app.view(); };
  program.title = [](const App& app) { return app.title(); };
  program.subscription = [](const App& app) { return app.subscription(); };
  program.theme = [](const App& app) {
    const AppStyle style = app.app_style();
    toolkit::Palette palette = app.theme.palette();
    palette.background = style.background;
    palette.text = style.text;
    return toolkit::Theme(app.theme.name(), palette);
  };
  program.scale = [](const App& app) { return app.config.ui_scale; };

  toolkit::WindowSettings window;
  window.title = "Zarnu";
  window.size = {static_cast<float>(settings.width), static_cast<float>(settings.height)};
  window.min_size = toolkit::Size{static_cast<float>(settings.min_width),
                                  static_cast<float>(settings.min_height)};
  window.decorations = settings.system_frame;
  window.exit_on_close_request = false;
  window.icon = toolkit::RgbaImage{32, 32, tray::draw_icon(32)};
  const auto status = toolkit::run(std::move(program), window);
  wait_for_quit();
  if (!status) return std::unexpected(status.error().message);
  if (*status != 0)
    return std::unexpected("the window ended with status " + std::to_string(*status));
  return {};
}

}  // namespace zarnu::app
