// A whole program on the offscreen platform: boot, jobs on the pool, updates, exit.

#include "toolkit_test_util.hpp"

#include <toolkit/async.hpp>
#include <toolkit/program.hpp>
#include <toolkit/widget.hpp>

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWindow>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <thread>

namespace toolkit::testing {
namespace {

// Runs whole programs through run() and checks what their callbacks saw, then tests Task batches
// by themselves. Boot gives the first state and task, each message goes through update, and
// update's task decides what runs next or ends the program. The callbacks write to variables of
// the test by reference, which are read once run() has returned. The programs end by an exit task,
// from boot or from an update.
struct Step {
  std::string what;
};
using PMsg = std::variant<Step, int>;

struct PState {
  std::vector<std::string> log;
  int views = 0;
};

// Finishes without ever waiting; its value becomes a message through the function given to
// perform.
boost::asio::awaitable<int> answer() {
  co_return 42;
}

TEST(Program, TasksRunInOrderAndResultsComeBackToTheUiThread) {
  // Taken on the thread that calls run(), which is the one update is expected on.
  const std::thread::id ui = std::this_thread::get_id();
  // A copy of the state's log, filled just before the exit, as run() gives back only an exit code.
  std::vector<std::string> log;
  std::vector<std::string> titles;
  bool worker_off_ui = false;

  Program<PState, PMsg> p;
  p.boot = [&] {
    return std::pair{PState{}, Task<PMsg>::blocking([&] {
                       worker_off_ui = std::this_thread::get_id() != ui;
                       return PMsg(Step{"blocking"});
                     })};
  };
  // The boot job's "blocking" message starts the batch, whose first job adds nothing to the log;
  // the coroutine's 42 then arrives as an int and ends the program. That makes two updates and a
  // log of two entries.
  p.update = [&](PState& s, PMsg m) -> Task<PMsg> {
    EXPECT_EQ(std::this_thread::get_id(), ui);
    if (auto* step = std::get_if<Step>(&m)) {
      s.log.push_back(step->what);
      if (step->what == "blocking") {
        // A job that yields no message, then an async one.
        return Task<PMsg>::batch(
            {Task<PMsg>::blocking([] {}), perform<PMsg>(answer(), [](int v) { return PMsg(v); })});
      }
      return Task<PMsg>::none();
    }
    s.log.push_back("async " + std::to_string(std::get<int>(m)));
    log = s.log;
    return Task<PMsg>::exit();
  };
  p.view = [&](const PState& s) -> Element<PMsg> {
    return text("updates: " + std::to_string(s.log.size()));
  };
  p.title = [&](const PState& s) {
    // The number is the length of the log, so each title tells after how many updates it was asked
    // for.
    titles.push_back("t" + std::to_string(s.log.size()));
    return titles.back();
  };

  WindowSettings settings;
  settings.size = {200, 100};
  EXPECT_EQ(run(p, settings), 0);
  EXPECT_TRUE(worker_off_ui);
  EXPECT_EQ(log, (std::vector<std::string>{"blocking", "async 42"}));
  // The title is asked again after every update (and once after boot).
  ASSERT_GE(titles.size(), 3u);
  EXPECT_EQ(titles.front(), "t0");
  // The second update is the one that returns the exit, so its title is still asked for.
  EXPECT_EQ(titles.back(), "t2");
}

TEST(Program, ExitFromBootEndsAtOnce) {
  Program<int, PMsg> p;
  // Nothing else in this program asks for the end, so a lost exit would leave it running.
  p.boot = [] { return std::pair{0, Task<PMsg>::exit()}; };
  p.update = [](int&, PMsg) { return Task<PMsg>::none(); };
  p.view = [](const int&) -> Element<PMsg> { return space(); };
  EXPECT_EQ(run(p), 0);
}

// The window's icon as boot sees it: its size and RGBA bytes, or none.
std::optional<RgbaImage> icon_at_boot(std::optional<RgbaImage> icon) {
  std::optional<RgbaImage> seen;
  Program<int, PMsg> p;
  p.boot = [&] {
    for (const QWindow* w : QGuiApplication::topLevelWindows()) {
      // The title picks this program's window out of the top-level ones, so it must match the one
      // set below. A window without an icon leaves the result empty.
      if (w->title() != QLatin1String("icon test") || w->icon().isNull()) continue;
      const QSize size = w->icon().availableSizes().value(0);
      // Converted to RGBA byte order, so the bytes can be compared with the ones handed in.
      const QImage img = w->icon().pixmap(size).toImage().convertToFormat(QImage::Format_RGBA8888);
      seen = RgbaImage{img.width(), img.height(), {}};
      // Copies width * 4 bytes of each line, so padding at the end of a line cannot get in: a 3 x
      // 2 icon gives 2 * 12 = 24 bytes.
      for (int y = 0; y < img.height(); ++y)
        seen->pixels.insert(seen->pixels.end(), img.constScanLine(y),
                            img.constScanLine(y) + img.width() * 4);
    }
    return std::pair{0, Task<PMsg>::exit()};
  };
  p.update = [](int&, PMsg) { return Task<PMsg>::none(); };
  p.view = [](const int&) -> Element<PMsg> { return space(); };
  WindowSettings settings;
  settings.title = "icon test";
  settings.icon = std::move(icon);
  EXPECT_EQ(run(p, settings), 0);
  return seen;
}

TEST(Program, IconIsSetOnlyWhenItsPixelsFillItsSize) {
  // Six pixels of four bytes, all opaque, so no rounding by alpha can change them on the way
  // through Qt.
  const std::vector<std::uint8_t> pixels = {255, 0,  0,  255, 0,  255, 0,  255, 0,  0,  255, 255,
                                            10,  20, 30, 255, 40, 50,  60, 255, 70, 80, 90,  255};
  const auto seen = icon_at_boot(RgbaImage{3, 2, pixels});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((std::pair{seen->width, seen->height}), (std::pair{3, 2}));
  EXPECT_EQ(seen->pixels, pixels);
  // The first is one byte short of 24 and the second would need 32. The last two have a matching
  // byte count, 0 for 0 x 0 and 24 for -3 * -2 * 4, so the count alone cannot decide: the sides
  // must be positive too.
  const RgbaImage bad[] = {
      {3, 2, std::vector<std::uint8_t>(pixels.begin(), pixels.end() - 1)},
      {4, 2, pixels},
      {0, 0, {}},
      {-3, -2, pixels},
  };
  for (const RgbaImage& icon : bad) {
    SCOPED_TRACE(std::to_string(icon.width) + " x " + std::to_string(icon.height) + ", " +
                 std::to_string(icon.pixels.size()) + " bytes");
    EXPECT_FALSE(icon_at_boot(icon).has_value());
  }
  EXPECT_FALSE(icon_at_boot(std::nullopt).has_value());
}

// A square that counts how often it is drawn.
class DrawCounter final : public Widget {
 public:
  // Keeps a reference, so the counter must outlive the widget; it also lets the const draw below
  // count.
  explicit DrawCounter(int& draws) : draws_(draws) {}
  Node layout(StateNode&, const Limits& limits, const core::LayoutCtx&) const override {
    return {{0, 0}, limits.resolve(Shrink, Shrink, {20, 20}), {}};
  }
  void draw(const StateNode&, LayoutRef, core::Painter&, const core::DrawCtx&) const override {
    ++draws_;
  }

 private:
  int& draws_;
};

TEST(Program, AnUnchangedUpdateNeitherRebuildsNorRepaints) {
  constexpr int TICKS = 30;
  struct Case {
    const char* name;
    bool unchanged;
  };
  const Case cases[] = {
      {"unchanged ticks", true},
      {"ticks that may change the view", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int views = 0;
    int draws = 0;
    Program<int, PMsg> p;
    p.boot = [] { return std::pair{0, Task<PMsg>::none()}; };
    p.update = [&](int& ticks, PMsg) {
      // The thirtieth tick ends the program in both cases; the 29 before it differ only in the
      // task they return.
      if (++ticks == TICKS) return Task<PMsg>::exit();
      // Neither task has work to do, but unchanged() also says that the view would come out the
      // same, while none() leaves that open.
      return c.unchanged ? Task<PMsg>::unchanged() : Task<PMsg>::none();
    };
    p.view = [&](const int&) -> Element<PMsg> {
      ++views;
      return custom<PMsg>(std::make_shared<DrawCounter>(draws));
    };
    // Keeps the ticks coming about every millisecond until the exit, with no task needed to ask
    // for the next.
    p.subscription = [](const int&) {
      return Subscription<PMsg>::every(std::chrono::milliseconds(1),
                                       [](Instant) { return PMsg(1); });
    };
    WindowSettings settings;
    settings.size = {100, 100};
    EXPECT_EQ(run(p, settings), 0);
    // At boot and for the exit, against one per tick; the window system's own events
    // (a configure or focus change while the machine is busy) may each add one.
    if (c.unchanged)
      EXPECT_LE(views, 4);
    else
      EXPECT_GE(views, 1 + TICKS);
    // At most the window's first paint, whenever it came.
    if (c.unchanged) EXPECT_LE(draws, 1);
  }
}

TEST(Task, UnchangedOnlyWhenEveryPartIs) {
  using T = Task<PMsg>;
  EXPECT_TRUE(T::unchanged().is_unchanged());
  // The answer has to carry through nested batches.
  EXPECT_TRUE(T::batch({T::unchanged(), T::batch({T::unchanged()})}).is_unchanged());
  EXPECT_FALSE(T::none().is_unchanged());
  // An empty batch counts as none(), although it has no part that could have changed anything.
  EXPECT_FALSE(T::batch({}).is_unchanged());
  EXPECT_FALSE(T::batch({T::unchanged(), T::none()}).is_unchanged());
  EXPECT_FALSE(T::batch({T::unchanged(), T::focus("a")}).is_unchanged());
}

TEST(Task, BatchKeepsOrder) {
  auto t = Task<PMsg>::batch({Task<PMsg>::focus("a"), Task<PMsg>::none(),
                              Task<PMsg>::batch({Task<PMsg>::select_all("b"), Task<PMsg>::exit()}),
                              Task<PMsg>::focus_next()});
  // Six tasks go in, counting the nested two, and four items come out: none() adds nothing and the
  // nested batch is spread in place.
  ASSERT_EQ(t.items().size(), 4u);
  EXPECT_EQ(std::get<core::Operation>(t.items()[0]).id, "a");
  EXPECT_EQ(std::get<core::Operation>(t.items()[1]).kind, core::Operation::Kind::SelectAll);
  // The exit stays where it was put and does not cut off the item after it.
  EXPECT_TRUE(std::holds_alternative<core::ExitItem>(t.items()[2]));
  EXPECT_EQ(std::get<core::Operation>(t.items()[3]).kind, core::Operation::Kind::FocusNext);
}

}  // namespace
}  // namespace toolkit::testing
