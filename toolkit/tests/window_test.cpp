// A program on the offscreen platform: window and keyboard events from synthesised Qt
// events, and window operations as tasks.

#include "toolkit_test_util.hpp"

#include <toolkit/program.hpp>
#include <toolkit/window.hpp>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWindow>

namespace toolkit::testing {
namespace {

struct WinEv {
  WindowId id;
  Event event;
};
struct KeyEv {
  Event event;
  Status status;
};
// Carries the status alone, since the subscription filter has already checked the button.
struct LeftPress {
  Status status;
};
struct Maxed {
  bool maximized;
};
struct Scale {
  float factor;
};
struct Found {
  std::optional<WindowId> id;
};
using WMsg = std::variant<WinEv, KeyEv, LeftPress, Maxed, Scale, Found>;
using WTask = Task<WMsg>;

// Both the program's state and the record the tests read once the run is over. The last two fields
// are filled on the close request, while the window still exists.
struct Log {
  std::vector<WMsg> messages;
  QSize min_size;
  Qt::WindowStates states_after_minimize;

  // Filters twice, first for WinEv and then for the event type inside it. Arrival order is kept
  // and the window id is dropped.
  template <class E>
  std::vector<E> window_events() const {
    std::vector<E> out;
    for (const auto& m : messages)
      if (auto* w = std::get_if<WinEv>(&m))
        if (auto* e = std::get_if<E>(&w->event)) out.push_back(*e);
    return out;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : messages)
      if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
    return out;
  }
};

// Takes the first top-level window, so it relies on the program's window being the one Qt lists
// there. Callers use the result unchecked, so call it while that window is open.
QWindow* the_window() {
  const auto windows = QGuiApplication::topLevelWindows();
  return windows.isEmpty() ? nullptr : windows.front();
}

// The result has no parent and belongs to the caller.
QMimeData* files(const QStringList& paths) {
  auto* mime = new QMimeData;
  QList<QUrl> urls;
  for (const auto& p : paths) urls.push_back(QUrl::fromLocalFile(p));
  mime->setUrls(urls);
  return mime;
}

// Posts, in order: keys, a press on empty space, focus, a file drag, then a close request.
void post_input(QWindow* w) {
  // postEvent takes ownership, so events must come from new. They wait in the queue until control
  // returns to the event loop, and then arrive in the order posted.
  auto post = [w](QEvent* e) { QCoreApplication::postEvent(w, e); };
  // Ctrl+Shift+A; the X keycode 38 is the A key's place.
  post(new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, 38, 0, 0,
                     QStringLiteral("\x01")));
  // Shift+"=" typing "+", held down: an automatic repeat.
  post(new QKeyEvent(QEvent::KeyPress, Qt::Key_Plus, Qt::ShiftModifier, 21, 0, 0,
                     QStringLiteral("+"), true));
  // Released without modifiers, which accounts for the last, empty entry in the expected modifier
  // changes.
  post(new QKeyEvent(QEvent::KeyRelease, Qt::Key_Plus, Qt::NoModifier, 21, 0, 0, {}));
  const QPointF at(5, 5);
  // The view is an empty space, so no widget takes this press and its status stays Ignored.
  post(new QMouseEvent(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier));
  post(new QFocusEvent(QEvent::FocusOut));
  post(new QFocusEvent(QEvent::FocusIn));
  // Drag events keep a pointer to their data: it must outlive them.
  static QMimeData* hovered = files({"/tmp/a.png", "/tmp/b.txt"});
  static QMimeData* dropped = files({"/tmp/a.png"});
  post(
      new QDragEnterEvent(QPoint(10, 10), Qt::CopyAction, hovered, Qt::LeftButton, Qt::NoModifier));
  // Ends the first drag without a drop, the one source of FilesHoveredLeft the test expects. The
  // second drag enters again and ends in a drop instead.
  post(new QDragLeaveEvent);
  post(
      new QDragEnterEvent(QPoint(10, 10), Qt::CopyAction, dropped, Qt::LeftButton, Qt::NoModifier));
  post(new QDropEvent(QPointF(10, 10), Qt::CopyAction, dropped, Qt::LeftButton, Qt::NoModifier));
  // Must stay last: its handler ends the program, and input queued behind it could be lost.
  post(new QCloseEvent);
}

// The update function keeps a reference to out, so the Log passed in must outlive the run.
Program<Log, WMsg> program(Log& out) {
  Program<Log, WMsg> p;
  // The lookup result comes back as a Found message, against which the tests check the id of the
  // window events.
  p.boot = [] { return std::pair{Log{}, window::latest<WMsg>([](auto id) { return Found{id}; })}; };
  p.update = [&out](Log& s, WMsg m) -> WTask {
    s.messages.push_back(m);
    // The program works on its own state, so the log is copied out after each message for the
    // tests to read.
    out = s;
    auto* w = std::get_if<WinEv>(&m);
    if (w == nullptr) return WTask::none();
    const WindowId id = w->id;
    // Input and operations start here because both need an existing window and its id.
    if (std::holds_alternative<WindowOpened>(w->event)) {
      post_input(the_window());
      // The order matters: the first is_maximized follows one toggle and should report true, the
      // second follows two and should report false.
      return WTask::batch({window::move_to<WMsg>(id, {40, 30}),
                           window::set_min_size<WMsg>(id, {150, 120}),
                           window::toggle_maximize<WMsg>(id),
                           window::is_maximized<WMsg>(id, [](bool m) { return Maxed{m}; }),
                           window::toggle_maximize<WMsg>(id),
                           window::is_maximized<WMsg>(id, [](bool m) { return Maxed{m}; }),
                           window::scale_factor<WMsg>(id, [](float f) { return Scale{f}; }),
                           window::minimize<WMsg>(id, true),
                           // Another window's id: skipped.
                           window::toggle_maximize<WMsg>(WindowId{id.value + 1})});
    }
    if (std::holds_alternative<WindowCloseRequested>(w->event)) {
      // Read now, because the window may be gone once the run returns. The copy above was made
      // before these two fields were set, so out is assigned again.
      s.min_size = the_window()->minimumSize();
      s.states_after_minimize = the_window()->windowStates();
      out = s;
      // Needed to end the run, as the settings turn off exit on close request.
      return WTask::exit();
    }
    return WTask::none();
  };
  // With no interactive widget, keys and presses stay Ignored, as the tests expect.
  p.view = [](const Log&) -> Element<WMsg> { return space(); };
  p.subscription = [](const Log&) {
    return Subscription<WMsg>::batch({
        Subscription<WMsg>::window_events([](WindowId id, const Event& e) -> std::optional<WMsg> {
          return WinEv{id, e};
        }),
        Subscription<WMsg>::keyboard([](const Event& e, Status s) -> std::optional<WMsg> {
          return KeyEv{e, s};
        }),
        // The existing general filter, here for left presses.
        Subscription<WMsg>::events([](const Event& e, Status s) -> std::optional<WMsg> {
          auto* b = std::get_if<ButtonPressed>(&e);
          // Returning nullopt produces no message, so keys and other buttons seen by this filter
          // leave no entry in the log.
          if (b == nullptr || b->button != MouseButton::Left) return std::nullopt;
          return LeftPress{s};
        }),
    });
  };
  return p;
}

// Runs the program once for the whole suite. The tests just read the finished log, so they do not
// depend on each other's order.
class WindowProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WindowSettings settings;
    settings.size = {200, 100};
    // Leaves the close request to the update function, which records the window's state before it
    // exits.
    settings.exit_on_close_request = false;
    log_ = new Log;
    // Blocks until the exit task ends the program; log_ is allocated first because the program
    // writes to it throughout.
    ASSERT_EQ(run(program(*log_), settings), 0);
  }
  static void TearDownTestSuite() { delete log_; }
  static Log* log_;
};
Log* WindowProgram::log_ = nullptr;

TEST_F(WindowProgram, WindowEventsCarryTheWindowId) {
  const Log& log = *log_;
  const auto found = log.of<Found>();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].id.has_value());
  for (const auto& w : log.of<WinEv>()) EXPECT_EQ(w.id, *found[0].id);

  EXPECT_EQ(log.window_events<WindowOpened>().size(), 1u);
  EXPECT_FALSE(log.window_events<WindowFocused>().empty());
  EXPECT_FALSE(log.window_events<WindowUnfocused>().empty());
  EXPECT_FALSE(log.window_events<WindowResized>().empty());
  const auto moved = log.window_events<WindowMoved>();
  ASSERT_FALSE(moved.empty());
  // Looks for one matching move, since the window may report other positions before or after the
  // requested one.
  EXPECT_TRUE(std::any_of(moved.begin(), moved.end(), [](const WindowMoved& m) {
    return m.position.x == 40 && m.position.y == 30;
  }));
  // Every local file of the drag, then the end of the hover, then the drop.
  std::vector<std::string> hovered;
  // The first drag gives two paths and the second gives one, so a.png appears twice.
  for (const auto& h : log.window_events<FileHovered>()) hovered.push_back(h.path);
  EXPECT_EQ(hovered, (std::vector<std::string>{"/tmp/a.png", "/tmp/b.txt", "/tmp/a.png"}));
  EXPECT_EQ(log.window_events<FilesHoveredLeft>().size(), 1u);
  const auto dropped = log.window_events<FileDropped>();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].path, "/tmp/a.png");
  EXPECT_EQ(log.window_events<WindowCloseRequested>().size(), 1u);
  // Input is not a window event.
  for (const auto& w : log.of<WinEv>()) EXPECT_FALSE(std::holds_alternative<KeyPressed>(w.event));
}

TEST_F(WindowProgram, KeyboardEventsCarryKeysModifiersTextAndStatus) {
  std::vector<KeyPressed> presses;
  std::vector<KeyReleased> releases;
  std::vector<Modifiers> changes;
  for (const auto& k : log_->of<KeyEv>()) {
    EXPECT_EQ(k.status, Status::Ignored);  // no widget takes keys here
    if (auto* p = std::get_if<KeyPressed>(&k.event)) presses.push_back(*p);
    if (auto* r = std::get_if<KeyReleased>(&k.event)) releases.push_back(*r);
    if (auto* c = std::get_if<ModifiersChanged>(&k.event)) changes.push_back(c->modifiers);
  }
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].key, Key::Character);
  // The event's text was the control character 1, so the letter has to come from the key; Shift
  // does not make it a capital either.
  EXPECT_EQ(presses[0].character, "a");
  EXPECT_EQ(presses[0].unmodified, "a");
  EXPECT_EQ(presses[0].code, Code::KeyA);
  EXPECT_EQ(presses[0].modifiers, (Modifiers{.shift = true, .control = true}));
  EXPECT_FALSE(presses[0].repeat);

  EXPECT_EQ(presses[1].character, "+");
  EXPECT_EQ(presses[1].text, "+");
  // The code names the physical key, from keycode 21, while character and text hold what Shift
  // made of it.
  EXPECT_EQ(presses[1].code, Code::Equal);
  EXPECT_TRUE(presses[1].repeat);

  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].code, Code::Equal);
  // Ctrl+Shift, then Shift alone, then none.
  EXPECT_EQ(changes,
            (std::vector<Modifiers>{{.shift = true, .control = true}, {.shift = true}, {}}));
}

TEST_F(WindowProgram, LeftPressReachesTheGeneralFilterWithItsStatus) {
  const auto presses = log_->of<LeftPress>();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].status, Status::Ignored);
}

TEST_F(WindowProgram, WindowOperationsChangeTheWindow) {
  std::vector<bool> maxed;
  for (const auto& m : log_->of<Maxed>()) maxed.push_back(m.maximized);
  // One entry per query: maximized after the first toggle, restored after the second.
  EXPECT_EQ(maxed, (std::vector<bool>{true, false}));
  const auto scale = log_->of<Scale>();
  ASSERT_EQ(scale.size(), 1u);
  EXPECT_FLOAT_EQ(scale[0].factor, 1.0f);
  EXPECT_EQ(log_->min_size, QSize(150, 120));
  EXPECT_TRUE(log_->states_after_minimize.testFlag(Qt::WindowMinimized));
  // The toggle sent to another window id changed nothing.
  EXPECT_FALSE(log_->states_after_minimize.testFlag(Qt::WindowMaximized));
}

}  // namespace
}  // namespace toolkit::testing
