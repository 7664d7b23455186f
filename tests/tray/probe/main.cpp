// A Qt application with the real tray, for the D-Bus test. Usage: probe 0|1 (the
// close-to-tray flag). Prints "ready" once the icon is shown (or "no tray: " and the error,
// ending with status 3), then one line per action ("action show", "action close-to-tray
// true|false", "action quit"); ends after Quit. Commands on standard input, each answered
// with "ok": "tooltip TEXT", "check 0|1".
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "tray/tray.hpp"

namespace {

std::string describe(const zarnu::tray::TrayAction& action) {
  using zarnu::tray::TrayAction;
  if (std::holds_alternative<TrayAction::Show>(action.value)) return "action show";
  if (const auto* c = std::get_if<TrayAction::CloseToTray>(&action.value))
    return c->enabled ? "action close-to-tray true" : "action close-to-tray false";
  return "action quit";
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const bool flag = argc > 1 && std::string(argv[1]) == "1";

  std::optional<zarnu::tray::Tray> tray;
  if (auto created = zarnu::tray::Tray::create(flag); created) {
    tray.emplace(std::move(*created));
  } else {
    say("no tray: " + created.error());
    return 3;
  }
  say("ready");

  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    for (const auto& action : tray->poll_actions()) {
      say(describe(action));
      if (std::holds_alternative<zarnu::tray::TrayAction::Quit>(action.value)) app.quit();
    }
  });
  tick.start(50);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      input.setEnabled(false);
      return;
    }
    if (line.starts_with("tooltip ")) {
      tray->set_tooltip(line.substr(8));
    } else if (line == "check 0" || line == "check 1") {
      tray->set_close_to_tray(line == "check 1");
    } else {
      say("unknown command");
      return;
    }
    say("ok");
  });

  const int status = app.exec();
  tray.reset();
  return status;
}
