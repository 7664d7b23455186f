// The main window's program on the GUI toolkit.
#include "app/run.hpp"

#include <signal.h>

#include <memory>

#include <platform/tray_icon.hpp>
#include <toolkit/program.hpp>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "log/log.hpp"
#include "tray/icon.hpp"
#include "voice/engine/engine.hpp"
#include "wake/doorbell.hpp"

namespace zarnu::app {

namespace {

// How long the quit waits for the voice engine to close its calls.
constexpr std::chrono::seconds ENGINE_END_WAIT{5};

void on_stop_signal(int) {
  STOP_REQUESTED.store(true);
  wake::REQUESTS.ring();
}

}  // namespace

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
  program.update = [](App& app, AppMsg msg) { return app.update_with(std::move(msg)); };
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
  // The window is gone and with it the engine's last handle: its calls close now, before
  // the process's exit handlers run.
  if (!voice::engine::wait_for_engines(ENGINE_END_WAIT))
    log::warn(TARGET, "the voice engine did not end in time; quitting anyway",
              {{"waited_s", static_cast<double>(ENGINE_END_WAIT.count())}});
  if (!status) return std::unexpected(status.error().message);
  if (*status != 0)
    return std::unexpected("the window ended with status " + std::to_string(*status));
  return {};
}

}  // namespace zarnu::app
