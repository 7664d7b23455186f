// A frameless program for the window-manager test (run_desktop.py). Commands come one a
// line on stdin; each answer and every window event is one line on stdout:
//   drag | resize <n|s|e|w|ne|nw|se|sw>  the next left press on the title bar starts it
//                                         (with nothing armed, that press drags)
//   maximize | query-maximized | minimize | restore | hide | show | present
//   min-size <w> <h> | move <x> <y> | size <w> <h> | frame <on|off> | system-menu
//   read-text | read-image | read-rgba | read-files | geometry | quit
// A double click on the title bar toggles the maximised state, as the app's does.
// Lines: "ready", "opened W H", "resized W H", "moved X Y", "press clicks=N x=X y=Y",
// "maximized yes|no", "hovered PATH", "hover-left", "dropped PATH", "text ...",
// "image FORMAT W H", "rgba W H R,G,B,A ...", "files N" then "file PATH" lines, "done CMD",
// "focused", "unfocused". The window's icon is icon_pixel's picture; without a display the
// program says "Error: no display" and exits with 1.

#include <toolkit/clipboard.hpp>
#include <toolkit/controls.hpp>
#include <toolkit/program.hpp>
#include <toolkit/widgets.hpp>
#include <toolkit/window.hpp>

#include "../stdin_commands.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QWindow>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

namespace {

using namespace toolkit;
using toolkit::testing::read_commands;

// Turns stdin commands and presses on a drawn title bar into window and clipboard tasks, and logs
// the outcome as lines on stdout. Commands, window events and input events all become Msg values
// that update handles one at a time. The Opened message stores the window id, which window
// commands and title bar presses need before they can do anything. Moving and resizing by mouse
// take two steps: a command sets what the next title bar press will do, and that press starts it.
// Clipboard reads and maximised queries answer through messages of their own.
struct Opened {
  WindowId id;
  Size size;
};
struct Command {
  std::string line;
};
struct TitlePressed {};
struct TitleDoubleClicked {};
// An event already worded as its output line. Update prints it unchanged and looks at the "resized
// " prefix, so that wording matters to the program as well as to its reader.
struct Seen {
  std::string line;
};
struct Maximized {
  bool maximized;
};
struct TextRead {
  std::optional<std::string> text;
};
struct ImageRead {
  std::optional<EncodedImage> image;
};
struct RgbaRead {
  std::optional<RgbaImage> image;
};
struct FilesRead {
  std::vector<std::string> files;
};
struct PicturesRead {
  std::size_t files = 0;
  std::string image;  // its format, or "none"
};
using Msg = std::variant<Opened, Command, TitlePressed, TitleDoubleClicked, Seen, Maximized,
                         TextRead, ImageRead, RgbaRead, FilesRead, PicturesRead>;

struct State {
  std::optional<WindowId> window;
  // Used up by one press: the press after it drags again.
  std::optional<ResizeEdge> armed_resize;  // else the title bar drags
};

constexpr Color BG = Color::hex(0x20242A);
constexpr Color BAR = Color::hex(0x3B4452);
constexpr Color TEXT = Color::hex(0xE6E8EB);
constexpr float TITLE_HEIGHT = 40;

void say(const std::string& line) {
  // endl flushes each line, so a reader on a pipe need not wait for a full buffer.
  std::cout << line << std::endl;
}

// The icon's pixel (x, y): opaque colours, one transparent and one half-transparent white.
constexpr int ICON_WIDTH = 4;
constexpr int ICON_HEIGHT = 3;
std::array<std::uint8_t, 4> icon_pixel(int x, int y) {
  if (x == 0 && y == 2) return {0, 0, 0, 0};
  if (x == 3 && y == 2) return {255, 255, 255, 128};
  // Red runs from 40 to 190 and green from 0 to 120 over the 4 x 3 picture, so both fit in a byte
  // and each opaque pixel has its own colour: (1, 1) gives 90, 60, 200, 255.
  return {static_cast<std::uint8_t>(40 + 50 * x), static_cast<std::uint8_t>(60 * y), 200, 255};
}

// Appends four bytes a pixel, row by row from the top, 4 * 3 * 4 = 48 bytes in all. The order of
// the loops sets the row order.
RgbaImage icon() {
  RgbaImage img{ICON_WIDTH, ICON_HEIGHT, {}};
  for (int y = 0; y < ICON_HEIGHT; ++y)
    for (int x = 0; x < ICON_WIDTH; ++x)
      for (const std::uint8_t c : icon_pixel(x, y)) img.pixels.push_back(c);
  return img;
}

std::string num(float v) {
  // Rounds to the nearest whole number, halves away from zero, so 12.5 prints as 13.
  return std::to_string(static_cast<long>(std::lround(v)));
}

Element<Msg> view(const State&) {
  const Element<Msg> bar = container<Msg>(text("title bar").size(14))
                               .width(Fill)
                               .height(Fixed(TITLE_HEIGHT))
                               .padding(Padding(10, 10))
                               .style({TEXT, BAR, {}});
  const Element<Msg> body =
      container<Msg>(text("body").size(14)).width(Fill).height(Fill).style({TEXT, BG, {}});
  // Only the bar is inside the mouse area, so a press on the body starts no drag. It is still
  // logged as a "press" line, which comes from the event subscription.
  return column<Msg>(
      {mouse_area<Msg>(bar).on_press(TitlePressed{}).on_double_click(TitleDoubleClicked{}), body});
}

std::optional<ResizeEdge> edge_of(const std::string& name) {
  static const std::map<std::string, ResizeEdge> EDGES = {
      {"n", ResizeEdge::North},      {"s", ResizeEdge::South},      {"e", ResizeEdge::East},
      {"w", ResizeEdge::West},       {"ne", ResizeEdge::NorthEast}, {"nw", ResizeEdge::NorthWest},
      {"se", ResizeEdge::SouthEast}, {"sw", ResizeEdge::SouthWest}};
  const auto it = EDGES.find(name);
  // An unknown or empty name gives no edge, which the resize command reports as "bad edge".
  if (it == EDGES.end()) return std::nullopt;
  return it->second;
}

std::string pixel(const RgbaImage& img, int x, int y) {
  const auto p = img.at(x, y);
  // No spaces within a pixel, since spaces separate the pixels of an "rgba" line.
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
         std::to_string(p[3]);
}

// The window as Qt has it, for cross-checks against the X server's view.
std::string geometry() {
  const auto windows = QGuiApplication::topLevelWindows();
  if (windows.isEmpty()) return "geometry none";
  const QWindow* w = windows.front();
  // Qt's x and y for a window are those of its contents, without any frame around them.
  return "geometry " + std::to_string(w->x()) + " " + std::to_string(w->y()) + " " +
         std::to_string(w->width()) + " " + std::to_string(w->height()) +
         " visible=" + (w->isVisible() ? "yes" : "no");
}

// The first word picks the command, and any arguments are then read from the same stream. Commands
// that work without a window id come before the check for one, so they answer even while no window
// is open.
Task<Msg> command(State& s, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "quit") return Task<Msg>::exit();
  if (word == "geometry") {
    say(geometry());
    return Task<Msg>::none();
  }
  // Repeats the whole line with its arguments, such as "done move 10 20". It is printed before the
  // task is handed back, so it says that the command was taken, not that the window has changed.
  auto done = [&] { say("done " + line); };
  auto maximized = [](bool m) { return Maximized{m}; };
  using namespace toolkit::clipboard;
  // Clipboard reads print no "done" line; the printed result is their answer.
  if (word == "read-text") return read_text<Msg>([](const auto& t) { return TextRead{t}; });
  if (word == "read-image") return read_image<Msg>([](const auto& i) { return ImageRead{i}; });
  if (word == "read-rgba") return read_image_rgba<Msg>([](const auto& i) { return RgbaRead{i}; });
  if (word == "read-files") return read_files<Msg>([](const auto& f) { return FilesRead{f}; });
  if (word == "read-pictures")
    return read_pictures<Msg>([](const auto& files, const auto& image) {
      // Keeps just the number of files and the image's format, which is all that the "pictures"
      // line shows.
      return PicturesRead{files.size(), image ? image->format : "none"};
    });
  // While no window is open, everything from here on gets this answer, even a word that is no
  // command.
  if (!s.window) {
    say("no window");
    return Task<Msg>::none();
  }
  const WindowId id = *s.window;
  if (word == "drag") {
    // Starts nothing yet; it drops an armed edge so that the next title bar press drags.
    s.armed_resize.reset();
    done();
    return Task<Msg>::none();
  }
  if (word == "resize") {
    std::string name;
    in >> name;
    // A bad name also clears an edge armed earlier, so the next press drags. "done" follows in
    // both cases.
    s.armed_resize = edge_of(name);
    if (!s.armed_resize) say("bad edge " + name);
    done();
    return Task<Msg>::none();
  }
  // Like the app's maximise button: toggle and ask, as one batch.
  if (word == "maximize") {
    // Printed before the batch is returned, so "done" comes ahead of the "maximized" answer.
    done();
    return Task<Msg>::batch(
        {window::toggle_maximize<Msg>(id), window::is_maximized<Msg>(id, maximized)});
  }
  if (word == "query-maximized") return window::is_maximized<Msg>(id, maximized);
  Task<Msg> t;
  if (word == "minimize" || word == "restore") {
    // One task serves both words: true minimises and false brings the window back.
    t = window::minimize<Msg>(id, word == "minimize");
  } else if (word == "hide") {
    t = window::set_mode<Msg>(id, WindowMode::Hidden);
  } else if (word == "show") {
    t = window::set_mode<Msg>(id, WindowMode::Windowed);
  } else if (word == "present") {
    t = window::present<Msg>(id);
  } else if (word == "system-menu") {
    t = window::show_system_menu<Msg>(id);
  } else if (word == "frame") {
    std::string on;
    in >> on;
    // Any word but "on", or none at all, turns the decorations off.
    t = window::set_decorations<Msg>(id, on == "on");
  } else if (word == "min-size" || word == "move" || word == "size") {
    // A missing number stays 0, so "move 10" asks for the position (10, 0).
    float a = 0;
    float b = 0;
    in >> a >> b;
    if (word == "min-size") t = window::set_min_size<Msg>(id, Size{a, b});
    if (word == "move") t = window::move_to<Msg>(id, Point{a, b});
    if (word == "size") t = window::resize<Msg>(id, Size{a, b});
  } else {
    // Returns early, so an unknown word gets no "done" line.
    say("unknown " + line);
    return Task<Msg>::none();
  }
  done();
  return t;
}

std::optional<Msg> window_event(WindowId id, const Event& e) {
  // The one event passed on as data and not as a finished line, because update must store the id.
  if (const auto* o = std::get_if<WindowOpened>(&e)) return Opened{id, o->size};
  if (const auto* r = std::get_if<WindowResized>(&e))
    return Seen{"resized " + num(r->size.width) + " " + num(r->size.height)};
  if (const auto* m = std::get_if<WindowMoved>(&e))
    return Seen{"moved " + num(m->position.x) + " " + num(m->position.y)};
  if (const auto* h = std::get_if<FileHovered>(&e)) return Seen{"hovered " + h->path};
  if (std::holds_alternative<FilesHoveredLeft>(e)) return Seen{"hover-left"};
  if (const auto* d = std::get_if<FileDropped>(&e)) return Seen{"dropped " + d->path};
  if (std::holds_alternative<WindowFocused>(e)) return Seen{"focused"};
  if (std::holds_alternative<WindowUnfocused>(e)) return Seen{"unfocused"};
  return std::nullopt;
}

std::optional<Msg> input_event(const Event& e, Status) {
  if (const auto* p = std::get_if<ButtonPressed>(&e)) {
    // Other buttons are not logged. The status is not looked at, so a left press is logged whether
    // or not a widget captured it.
    if (p->button != MouseButton::Left) return std::nullopt;
    return Seen{"press clicks=" + std::to_string(p->clicks) + " x=" + num(p->position.x) +
                " y=" + num(p->position.y)};
  }
  return std::nullopt;
}

Task<Msg> update(State& s, Msg m) {
  if (auto* o = std::get_if<Opened>(&m)) {
    // Stored before "ready" goes out, so a command sent in answer to that line finds the window.
    s.window = o->id;
    say("opened " + num(o->size.width) + " " + num(o->size.height));
    say("ready");
    return Task<Msg>::none();
  }
  if (auto* c = std::get_if<Command>(&m)) return command(s, c->line);
  if (auto* seen = std::get_if<Seen>(&m)) {
    // Printed before the question below is asked, so a "maximized" line comes after the "resized"
    // line that caused it.
    say(seen->line);
    // Like the app: a resize asks whether the window is maximised now.
    if (seen->line.starts_with("resized ") && s.window)
      return window::is_maximized<Msg>(*s.window, [](bool v) { return Maximized{v}; });
    return Task<Msg>::none();
  }
  if (std::holds_alternative<TitlePressed>(m)) {
    if (!s.window) return Task<Msg>::none();
    // Takes the armed edge and clears it in one step, so a single "resize" command serves one
    // press. With nothing armed, control falls through to the drag.
    if (const auto edge = std::exchange(s.armed_resize, std::nullopt)) {
      say("start resize");
      return window::drag_resize<Msg>(*s.window, *edge);
    }
    say("start drag");
    return window::drag<Msg>(*s.window);
  }
  // Like the app's title bar: a double click toggles and asks.
  if (std::holds_alternative<TitleDoubleClicked>(m)) {
    if (!s.window) return Task<Msg>::none();
    say("double click");
    // The query goes out with the toggle, so a double click is also followed by a "maximized"
    // line.
    return Task<Msg>::batch(
        {window::toggle_maximize<Msg>(*s.window),
         window::is_maximized<Msg>(*s.window, [](bool v) { return Maximized{v}; })});
  }
  if (auto* x = std::get_if<Maximized>(&m)) {
    say(std::string("maximized ") + (x->maximized ? "yes" : "no"));
  } else if (auto* t = std::get_if<TextRead>(&m)) {
    say(t->text ? "text " + *t->text : "text none");
  } else if (auto* i = std::get_if<ImageRead>(&m)) {
    if (!i->image) {
      say("image none");
    } else {
      const auto& bytes = i->image->bytes;
      // Decoded just to learn the size. Bytes that Qt cannot read give a null image, which prints
      // as 0 0 after the format.
      const QImage img = QImage::fromData(bytes.data(), static_cast<int>(bytes.size()));
      say("image " + i->image->format + " " + std::to_string(img.width()) + " " +
          std::to_string(img.height()));
    }
  } else if (auto* r = std::get_if<RgbaRead>(&m)) {
    if (!r->image) {
      say("rgba none");
    } else {
      std::string line =
          "rgba " + std::to_string(r->image->width) + " " + std::to_string(r->image->height);
      // Goes row by row, so pixel (x, y) is entry y * width + x, counted from 0: in a 4 x 3 image,
      // (1, 2) is entry 9.
      for (int y = 0; y < r->image->height; ++y)
        for (int x = 0; x < r->image->width; ++x) line += " " + pixel(*r->image, x, y);
      say(line);
    }
  } else if (auto* f = std::get_if<FilesRead>(&m)) {
    // The count goes first, so a reader knows how many "file" lines follow; for an empty list it
    // is the whole answer.
    say("files " + std::to_string(f->files.size()));
    for (const auto& path : f->files) say("file " + path);
  } else if (auto* p = std::get_if<PicturesRead>(&m)) {
    say("pictures " + std::to_string(p->files) + " " + p->image);
  }
  return Task<Msg>::none();
}

}  // namespace

int main() {
  Program<State, Msg> p;
  p.boot = [] { return std::pair{State{}, Task<Msg>::none()}; };
  p.update = update;
  p.view = view;
  p.title = [](const State&) { return std::string("toolkit desktop"); };
  p.subscription = [](const State&) {
    return Subscription<Msg>::batch({
        Subscription<Msg>::window_events(window_event),
        Subscription<Msg>::events(input_event),
        Subscription<Msg>::channel<std::string>(
            "stdin", 16, read_commands, [](std::string line) { return Msg(Command{line}); }),
    });
  };

  WindowSettings settings;
  settings.title = "toolkit desktop";
  settings.size = {400, 300};
  // With no system frame, the bar drawn in view is what the user drags by. The "frame on" command
  // asks for the system's decorations.
  settings.decorations = false;
  settings.icon = icon();
  const auto status = run(p, settings);
  // main makes no Qt application object itself, so a failed start reaches it as run's error. The
  // message goes to stderr, apart from the answers on stdout.
  if (!status) {
    std::cerr << "Error: " << status.error().message << std::endl;
    return 1;
  }
  return *status;
}
