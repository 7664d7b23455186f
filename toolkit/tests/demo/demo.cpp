// A small program in a real window, for the Xvfb test (run_demo.py): a button that counts,
// a text input, a colour emoji and an icon. It prints what changes on stdout, and on the
// stdin command "check" grabs its window and prints how much the emoji and icon boxes drew.

#include <toolkit/program.hpp>
#include <toolkit/widgets.hpp>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QWindow>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

namespace {

using namespace toolkit;

struct Clicked {};
struct Typed {
  std::string text;
};
struct Opened {};
using Msg = std::variant<Clicked, Typed, Opened>;

struct State {
  int clicks = 0;
  std::string text;
};

constexpr Color BG = Color::hex(0x0E1013);
constexpr Color TEXT = Color::hex(0xE6E8EB);
constexpr Color ACCENT = Color::hex(0x34D399);

// Boxes the check reads, in window pixels.
constexpr Rect EMOJI_BOX{10, 110, 80, 80};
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
  return column<Msg>(
             {counter, container<Msg>(input).height(Fixed(40)),
              row<Msg>({boxed(text("\xF0\x9F\x98\x80").size(44)),
                        boxed(text("\xEE\x84\x98").font(Font::icon()).size(44).color(ACCENT))})
                  .spacing(10)})
      .padding(10)
      .spacing(10);
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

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
      if (hi - lo > 60) ++c.colored;
      if (hi > 80) ++c.ink;
    }
  }
  return c;
}

void check() {
  const auto windows = QGuiApplication::topLevelWindows();
  if (windows.isEmpty()) return say("check no window");
  QWindow* w = windows.front();
  const QPoint at = w->mapToGlobal(QPoint(0, 0));
  const QImage img = w->screen()->grabWindow(0, at.x(), at.y(), w->width(), w->height()).toImage();
  img.save(QString::fromLocal8Bit(qgetenv("TOOLKIT_DEMO_SHOT")));
  const Counts emoji = count(img, EMOJI_BOX);
  const Counts icon = count(img, ICON_BOX);
  say("emoji_colored " + std::to_string(emoji.colored) + " icon_ink " + std::to_string(icon.ink));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);

  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line) || line == "quit") {
      commands.setEnabled(false);
      QCoreApplication::exit(0);
    } else if (line == "check") {
      check();
    }
  });

  Program<State, Msg> p;
  p.boot = [] { return std::pair{State{}, Task<Msg>::none()}; };
  p.update = [](State& s, Msg m) -> Task<Msg> {
    if (std::holds_alternative<Clicked>(m)) {
      say("clicks " + std::to_string(++s.clicks));
    } else if (auto* t = std::get_if<Typed>(&m)) {
      s.text = t->text;
      say("input " + s.text);
    } else {
      say("ready");
    }
    return Task<Msg>::none();
  };
  p.view = view;
  p.title = [](const State&) { return std::string("toolkit demo"); };
  p.subscription = [](const State&) {
    return Subscription<Msg>::events([](const Event& e, Status) -> std::optional<Msg> {
      if (std::holds_alternative<WindowOpened>(e)) return Opened{};
      return std::nullopt;
    });
  };
  p.theme = [](const State&) {
    return Theme("Zarnu",
                 Palette{BG, TEXT, ACCENT, ACCENT, Color::hex(0xFFC14E), Color::hex(0xF87171)});
  };

  WindowSettings settings;
  settings.title = "toolkit demo";
  settings.size = {400, 220};
  return run(p, settings);
}
