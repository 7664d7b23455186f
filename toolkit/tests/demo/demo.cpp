// A small program in a real window, for the Xvfb test (run_demo.py): a button that counts,
// a text input, a colour emoji and an icon. It prints what changes and every key press on
// stdout. Commands on stdin arrive through a channel subscription: "check" grabs the window
// and prints how much the emoji and icon boxes drew; "maximize", "minimize", "restore",
// "hide" and "show" are window tasks, each answered by a "state" line; "quit" ends it.

#include <toolkit/program.hpp>
#include <toolkit/widgets.hpp>
#include <toolkit/window.hpp>

#include "../stdin_commands.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

namespace {

using namespace toolkit;
using toolkit::testing::read_commands;

// Runs a one-window program in which clicks, edits, window events, key presses and stdin lines all
// become messages for the update lambda in main. Update changes State, prints a line and may
// return a window task, whose answer arrives as a further message. The opening event supplies the
// window id that the window commands need. The check and the "state" line ask Qt about the first
// top-level window instead of reading State, so they report the real window.
struct Clicked {};
struct Typed {
  std::string text;
};
struct Opened {
  WindowId id;
};
struct Command {
  std::string line;
};
struct Pressed {
  KeyPressed key;
  Status status;
};
struct Maximized {
  bool maximized;
};
using Msg = std::variant<Clicked, Typed, Opened, Command, Pressed, Maximized>;

struct State {
  int clicks = 0;
  std::string text;
  std::optional<WindowId> window;
};

constexpr Color BG = Color::hex(0x0E1013);
constexpr Color TEXT = Color::hex(0xE6E8EB);
constexpr Color ACCENT = Color::hex(0x34D399);

// Boxes the check reads, in window pixels.
constexpr Rect EMOJI_BOX{10, 110, 80, 80};
// Both boxes follow from the sizes in view: padding 10, button 40, spacing 10, input 40 and
// spacing 10 put the row at y = 110, and the second box starts at x = 10 + 80 + 10 = 100. A change
// to those sizes there must be made here too.
constexpr Rect ICON_BOX{100, 110, 80, 80};

Element<Msg> view(const State& s) {
  const Element<Msg> counter = button<Msg>(text("clicks: " + std::to_string(s.clicks)).size(16))
                                   .on_press(Clicked{})
                                   .width(Fixed(200))
                                   .height(Fixed(40));
  const Element<Msg> input = text_input<Msg>("type here", s.text)
                                 .id("input")
                                 .on_input([](const std::string& t) { return Msg(Typed{t}); })
                                 .width(Fixed(300))
                                 .padding(Padding(5, 8));
  auto boxed = [](Element<Msg> content) -> Element<Msg> {
    return container<Msg>(content)
        .width(Fixed(80))
        .height(Fixed(80))
        .align_x(Align::Center)
        .align_y(Align::Center)
        .style({TEXT, BG, {}});
  };
  // The input sits in a container of fixed height, so the row below keeps its y whatever height
  // the input itself would take.
  return column<Msg>(
             {counter, container<Msg>(input).height(Fixed(40)),
              row<Msg>({boxed(text("\xF0\x9F\x98\x80").size(44)),
                        boxed(text("\xEE\x84\x98").font(Font::icon()).size(44).color(ACCENT))})
                  .spacing(10)})
      .padding(10)
      .spacing(10);
}

void say(const std::string& line) {
  // endl flushes, so a reader at the other end of a pipe gets each line at once.
  std::cout << line << std::endl;
}

void check();

struct Counts {
  int colored = 0;
  int ink = 0;
};

Counts count(const QImage& img, const Rect& r) {
  Counts c;
  for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y) {
    for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x) {
      const QColor p = img.pixelColor(x, y);
      const int hi = std::max({p.red(), p.green(), p.blue()});
      const int lo = std::min({p.red(), p.green(), p.blue()});
      // The spread between channels tells colour from grey: TEXT (230, 232, 235) has a spread of 5
      // and counts as ink alone, ACCENT (52, 211, 153) has 159 and counts as both, and BG (14, 16,
      // 19) counts as neither.
      if (hi - lo > 60) ++c.colored;
      if (hi > 80) ++c.ink;
    }
  }
  return c;
}

std::string flag(bool b) {
  return b ? "1" : "0";
}

void print_state() {
  const auto windows = QGuiApplication::topLevelWindows();
  if (windows.isEmpty()) return say("state none");
  const QWindow* w = windows.front();
  const Qt::WindowStates s = w->windowStates();
  say("state minimized=" + flag(s.testFlag(Qt::WindowMinimized)) +
      " maximized=" + flag(s.testFlag(Qt::WindowMaximized)) + " visible=" + flag(w->isVisible()));
}

Task<Msg> command(State& s, const std::string& line) {
  if (line == "quit") return Task<Msg>::exit();
  if (line == "check") {
    check();
    return Task<Msg>::none();
  }
  // Before the window has opened, its commands are dropped without a "state" line.
  if (!s.window) return Task<Msg>::none();
  const WindowId id = *s.window;
  // Adds a question to the task; its answer comes back as Maximized, and update then prints the
  // "maximized" and "state" lines.
  auto then_state = [id](Task<Msg> t) {
    return Task<Msg>::batch(
        {std::move(t), window::is_maximized<Msg>(id, [](bool m) { return Maximized{m}; })});
  };
  // This toggles, so a second "maximize" asks for the normal size again.
  if (line == "maximize") return then_state(window::toggle_maximize<Msg>(id));
  if (line == "minimize") return then_state(window::minimize<Msg>(id, true));
  if (line == "restore") return then_state(window::minimize<Msg>(id, false));
  if (line == "hide") return then_state(window::set_mode<Msg>(id, WindowMode::Hidden));
  if (line == "show") return then_state(window::set_mode<Msg>(id, WindowMode::Windowed));
  return Task<Msg>::none();
}

// Flags print as 0 or 1 and the code as its enum number; captured=1 means the press came with
// Status::Captured.
std::string describe(const KeyPressed& k, Status status) {
  const auto& m = k.modifiers;
  return "key character=" + k.character + " unmodified=" + k.unmodified +
         " code=" + std::to_string(static_cast<int>(k.code)) + " ctrl=" + flag(m.control) +
         " shift=" + flag(m.shift) + " alt=" + flag(m.alt) + " repeat=" + flag(k.repeat) +
         " captured=" + flag(status == Status::Captured);
}

void check() {
  const auto windows = QGuiApplication::topLevelWindows();
  if (windows.isEmpty()) return say("check no window");
  QWindow* w = windows.front();
  const QPoint at = w->mapToGlobal(QPoint(0, 0));
  // Window id 0 grabs from the screen itself, so the region is given by the window's global
  // position, and anything lying over the window is in the picture too.
  const QImage img = w->screen()->grabWindow(0, at.x(), at.y(), w->width(), w->height()).toImage();
  img.save(QString::fromLocal8Bit(qgetenv("TOOLKIT_DEMO_SHOT")));
  // A glyph drawn in the plain text colour would leave colored near 0, so this count shows that
  // the emoji came out in colour. For the icon any ink is enough.
  const Counts emoji = count(img, EMOJI_BOX);
  const Counts icon = count(img, ICON_BOX);
  say("emoji_colored " + std::to_string(emoji.colored) + " icon_ink " + std::to_string(icon.ink));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);

  Program<State, Msg> p;
  p.boot = [] { return std::pair{State{}, Task<Msg>::none()}; };
  p.update = [](State& s, Msg m) -> Task<Msg> {
    if (std::holds_alternative<Clicked>(m)) {
      say("clicks " + std::to_string(++s.clicks));
    } else if (auto* t = std::get_if<Typed>(&m)) {
      // The input is built from s.text, so the edit must be stored for the next view to show it.
      s.text = t->text;
      say("input " + s.text);
    } else if (auto* o = std::get_if<Opened>(&m)) {
      // The id is stored before "ready" is printed, so a command sent in answer to that line finds
      // the window.
      s.window = o->id;
      say("ready");
    } else if (auto* c = std::get_if<Command>(&m)) {
      return command(s, c->line);
    } else if (auto* k = std::get_if<Pressed>(&m)) {
      say(describe(k->key, k->status));
    } else if (auto* x = std::get_if<Maximized>(&m)) {
      say("maximized " + flag(x->maximized));
      print_state();
    }
    return Task<Msg>::none();
  };
  p.view = view;
  p.title = [](const State&) { return std::string("toolkit demo"); };
  p.subscription = [](const State&) {
    return Subscription<Msg>::batch({
        Subscription<Msg>::window_events([](WindowId id, const Event& e) -> std::optional<Msg> {
          if (std::holds_alternative<WindowOpened>(e)) return Opened{id};
          return std::nullopt;
        }),
        Subscription<Msg>::keyboard([](const Event& e, Status status) -> std::optional<Msg> {
          if (auto* k = std::get_if<KeyPressed>(&e)) return Pressed{*k, status};
          return std::nullopt;
        }),
        Subscription<Msg>::channel<std::string>(
            "stdin", 16, read_commands, [](std::string line) { return Msg(Command{line}); }),
    });
  };
  p.theme = [](const State&) {
    return Theme("Zarnu",
                 Palette{BG, TEXT, ACCENT, ACCENT, Color::hex(0xFFC14E), Color::hex(0xF87171)});
  };

  WindowSettings settings;
  settings.title = "toolkit demo";
  settings.size = {400, 220};
  // When run fails there is no exit code to pass on, and the program ends with 1.
  return run(p, settings).value_or(1);
}
