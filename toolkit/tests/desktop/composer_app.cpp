// A chat composer for the typing test (run_desktop.py typing): a text input with an id inside
// a scrollable with an id, focused from the start. Every edit prints "value TEXT"; the window
// taking the keyboard focus prints "focused". Commands, one a line on stdin:
//   state                  prints "state TEXT"
//   ime-preedit TEXT       sends the window an input-method event composing TEXT
//   ime-commit TEXT        sends the window an input-method event committing TEXT
//   ime-query              asks the window as an input method does; prints
//                          "ime enabled=0|1 X Y W H" (the caret's box)
//   quit

#include <toolkit/program.hpp>
#include <toolkit/widgets.hpp>

#include "../stdin_commands.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QRectF>
#include <QWindow>

#include <cmath>
#include <iostream>
#include <string>
#include <variant>

namespace {

using namespace toolkit;
using toolkit::testing::read_commands;

struct Opened {};
struct Focused {};
struct Edited {
  std::string text;
};
struct Command {
  std::string line;
};
using Msg = std::variant<Opened, Focused, Edited, Command>;

struct State {
  std::string value;
};

void say(const std::string& line) {
  std::cout << line << std::endl;
}

Element<Msg> view(const State& s) {
  std::vector<Element<Msg>> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(text("message " + std::to_string(i)).size(14));
  rows.push_back(text_input<Msg>("Message #general", s.value)
                     .id("composer")
                     .size(14)
                     .padding(8)
                     .on_input([](const std::string& t) { return Msg(Edited{t}); }));
  return container<Msg>(
             scrollable<Msg>(column<Msg>(std::move(rows)).spacing(6).padding(10).width(Fill))
                 .id("messages")
                 .height(Fill))
      .width(Fill)
      .height(Fill)
      .style({Color::hex(0xE6E8EB), Color::hex(0x14171C), {}});
}

QWindow* window() {
  const auto windows = QGuiApplication::topLevelWindows();
  return windows.isEmpty() ? nullptr : windows.front();
}

void send_input_method(const QString& preedit, const QString& commit) {
  QInputMethodEvent e(preedit, {});
  if (!commit.isEmpty()) e.setCommitString(commit);
  if (QWindow* w = window()) QCoreApplication::sendEvent(w, &e);
}

void query() {
  QWindow* w = window();
  if (!w) return say("ime none");
  QInputMethodQueryEvent q(Qt::ImEnabled | Qt::ImCursorRectangle);
  QCoreApplication::sendEvent(w, &q);
  const QRectF r = q.value(Qt::ImCursorRectangle).toRectF();
  auto n = [](qreal v) { return std::to_string(std::lround(v)); };
  say("ime enabled=" + std::string(q.value(Qt::ImEnabled).toBool() ? "1" : "0") + " " + n(r.x()) +
      " " + n(r.y()) + " " + n(r.width()) + " " + n(r.height()));
}

Task<Msg> update(State& s, Msg m) {
  if (std::holds_alternative<Opened>(m)) {
    say("ready");
  } else if (std::holds_alternative<Focused>(m)) {
    say("focused");
  } else if (auto* e = std::get_if<Edited>(&m)) {
    s.value = e->text;
    say("value " + s.value);
  } else if (auto* c = std::get_if<Command>(&m)) {
    const std::string& line = c->line;
    const auto arg = [&](std::size_t skip) { return QString::fromStdString(line.substr(skip)); };
    if (line == "quit") return Task<Msg>::exit();
    if (line == "state") say("state " + s.value);
    if (line.starts_with("ime-preedit ")) send_input_method(arg(12), {});
    if (line.starts_with("ime-commit ")) send_input_method({}, arg(11));
    if (line == "ime-query") query();
  }
  return Task<Msg>::none();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  Program<State, Msg> p;
  p.boot = [] { return std::pair{State{}, Task<Msg>::focus("composer")}; };
  p.update = update;
  p.view = view;
  p.subscription = [](const State&) {
    return Subscription<Msg>::batch({
        Subscription<Msg>::window_events([](WindowId, const Event& e) -> std::optional<Msg> {
          if (std::holds_alternative<WindowOpened>(e)) return Opened{};
          if (std::holds_alternative<WindowFocused>(e)) return Focused{};
          return std::nullopt;
        }),
        Subscription<Msg>::channel<std::string>(
            "stdin", 16, read_commands, [](std::string line) { return Msg(Command{line}); }),
    });
  };
  WindowSettings settings;
  settings.title = "toolkit desktop";
  settings.size = {400, 300};
  return run(p, settings).value_or(1);
}
