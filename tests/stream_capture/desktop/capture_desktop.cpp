// The capture on a real X display (Xvfb with openbox, started by run_capture_desktop.py):
// test windows painted with numbered frames by plain Xlib, moved, minimised and closed with
// xdotool, monitors added and removed with xrandr.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <platform/capture.hpp>

#include "stream/capture/session.hpp"
#include "stream/capture/sources.hpp"

#include "painter.hpp"

namespace zarnu::stream::capture {
namespace {

using namespace std::chrono_literals;

using namespace desktop;

// The frame number painted at a point of a picture; none when that point is not painted.
std::optional<std::uint32_t> number_at(const FrameBuffer& f, std::int32_t x, std::int32_t y) {
  // A point outside the buffer counts as unpainted, so a picture smaller than expected yields no
  // number instead of a read past its rows.
  if (x < 0 || y < 0 || x >= f.width || y >= f.height) return std::nullopt;
  const std::uint8_t* p = f.row(y) + x * 4;
  if (p[2] != MARK) return std::nullopt;  // the fourth byte is not alpha here
  // The painted number is split over two bytes, low byte first: 300 is stored as 44 and 1, read
  // back as 1 * 256 + 44. Numbers above 65,535 would not fit.
  return static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// What one received frame showed. The size is the one sent along with the frame, and the number
// stays empty when the watched point carried no mark.
struct Seen {
  std::optional<std::uint32_t> number;
  std::int64_t time = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Takes every frame out of the queue at once and notes what it shows at one point.
class Collector {
 public:
  Collector(std::shared_ptr<FrameQueue> frames, std::int32_t x, std::int32_t y)
      : frames_(std::move(frames)), x_(x), y_(y), thread_([this] { loop(); }) {}
  // The flag is read between receives, so the join can wait for one receive timeout of 20 ms.
  // Frames still queued at that moment may stay there.
  ~Collector() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy made under the lock, so callers can walk it while the thread goes on appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool saw(std::uint32_t n) {
    // An empty number never equals n, so frames without a mark at the point are passed over.
    for (const auto& s : seen())
      if (s.number == n) return true;
    return false;
  }
  void point(std::int32_t x, std::int32_t y) {
    std::lock_guard lock(mutex_);
    x_ = x;
    y_ = y;
  }

 private:
  void loop() {
    while (!stop_) {
      // The short timeout lets the loop notice the stop flag even when nothing is being painted.
      auto frame = frames_->receive_for(20ms);
      if (!frame) continue;
      std::lock_guard lock(mutex_);
      // No test here asks the queue for a scaled size, so the buffer has to be as wide as the
      // source.
      EXPECT_EQ(frame->frame->width, frame->width);
      seen_.push_back({number_at(*frame->frame, x_, y_), frame->time, frame->width, frame->height});
    }
  }

  std::shared_ptr<FrameQueue> frames_;
  std::mutex mutex_;
  std::int32_t x_, y_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose of order: members are built in declaration order, and the loop uses
  // the queue, mutex, list and flag as soon as the thread starts.
  std::thread thread_;
};

// Gives each test its own scratch directory and fresh queues, as gtest builds a new fixture object
// per test. The X display itself is shared, so monitors a test adds must be removed again.
class CaptureDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    dir_ = std::filesystem::temp_directory_path() / fmt::format("zarnu-capture-{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The path is still empty when SetUp skipped, since TearDown runs then too.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  CaptureSource window_source(const Painter& p) {
    CaptureSource s;
    s.title = "test window";
    s.window = p.id();
    return s;
  }

  std::filesystem::path dir_;
  std::shared_ptr<FrameQueue> frames_ = std::make_shared<FrameQueue>(FRAME_QUEUE_SIZE);
  std::shared_ptr<EndedQueue> ended_ =
      std::make_shared<EndedQueue>(ENDED_QUEUE_SIZE, threads::Full::Drop);
};

TEST_F(CaptureDesktop, ListsTheWindowsGameFirstAndTheMonitors) {
  Child editor(dir_, "Editor"), game(dir_, "PaintGame");
  Painter first(editor.pid(), "An editor", 20, 20, 400, 300);
  Painter second(game.pid(), "A game", 60, 60, 300, 200);
  // This window belongs to the process whose id is passed as own_pid below, and the expected list
  // leaves it out.
  Painter own(static_cast<std::uint32_t>(::getpid()), "Ours", 90, 90, 300, 200);
  // The geometry reads width/mm x height/mm + x + y: 320 by 200 pixels at (960, 600). The word
  // none means no output is tied to the monitor.
  run("xrandr --setmonitor zarnu-side 320/85x200/53+960+600 none");

  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const auto list = list_sources(CurrentGame{std::nullopt, game.pid()}, own_pid);
  std::vector<std::string> windows;
  // A star after the title marks the game, so one comparison checks order, titles and the flag
  // together.
  for (const auto& s : list)
    if (!s.monitor) windows.push_back(s.title + (s.game ? "*" : ""));
  EXPECT_EQ(windows, (std::vector<std::string>{"A game*", "An editor"}));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].exe, "paintgame");
  EXPECT_EQ(list[0].window, second.id());

  // By the executable's path alone, letters in any case.
  const auto by_path =
      list_sources(CurrentGame{std::string("/games/PAINTGAME"), std::nullopt}, own_pid);
  ASSERT_FALSE(by_path.empty());
  EXPECT_EQ(by_path[0].title, "A game");
  EXPECT_TRUE(by_path[0].game);

  std::vector<CaptureSource> monitors;
  for (const auto& s : list)
    if (s.monitor) monitors.push_back(s);
  ASSERT_EQ(monitors.size(), 2u);
  // Titles count from 1 and indexes from 0: the first entry is "Display 1" with index 0.
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    EXPECT_EQ(monitors[i].title, fmt::format("Display {}", i + 1));
    EXPECT_EQ(monitors[i].monitor_index, i);
  }
  const auto side =
      std::ranges::find(monitors, std::string("zarnu-side"), &CaptureSource::monitor_name);
  ASSERT_NE(side, monitors.end());
  EXPECT_EQ(side->width, 320u);
  EXPECT_EQ(side->height, 200u);
  EXPECT_EQ(side->x, 960);
  run("xrandr --delmonitor zarnu-side");
}

TEST_F(CaptureDesktop, PaintedFramesArriveOnDamageAtMostSixtyASecond) {
  Child owner(dir_, "painter");
  Painter painter(owner.pid(), "Frames", 40, 40, 320, 240);
  // Painted before the capture starts, so the very first read already has a number to show.
  painter.paint(1);
  auto session = start_capture(window_source(painter), 60, frames_, ended_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->width(), 320u);
  Collector frames(frames_, 160, 120);
  // The first picture comes at once; each later one only when painted.
  ASSERT_TRUE(wait_until([&] { return frames.saw(1); }));
  // Each number must be seen before the next is painted, so no two paints merge into one read.
  // That is why exactly ten frames are expected below.
  for (std::uint32_t n = 2; n <= 10; ++n) {
    painter.paint(n);
    ASSERT_TRUE(wait_until([&] { return frames.saw(n); })) << n;
  }
  std::this_thread::sleep_for(100ms);  // no damage: no frames
  const auto before_burst = frames.seen();
  ASSERT_EQ(before_burst.size(), 10u);
  for (std::size_t i = 0; i < before_burst.size(); ++i) {
    EXPECT_EQ(before_burst[i].number, i + 1);
    EXPECT_EQ(before_burst[i].width, 320);
    EXPECT_EQ(before_burst[i].height, 240);
  }

  // Painted as fast as the server takes them: fewer pictures than paints, in order, the
  // last one among them, never two within 1/60 s.
  constexpr std::uint32_t LAST = 300;
  for (std::uint32_t n = 11; n <= LAST; ++n) painter.paint(n);
  // A last picture lost to a full queue comes with the next damage.
  ASSERT_TRUE(wait_until([&] {
    // The same number may be painted and captured several times here, which is why the order check
    // below allows equal neighbours.
    if (frames.saw(LAST)) return true;
    painter.paint(LAST);
    std::this_thread::sleep_for(200ms);
    return false;
  }));
  const auto all = frames.seen();
  EXPECT_LT(all.size(), LAST);
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_TRUE(all[i].number) << i;
    EXPECT_LE(*all[i - 1].number, *all[i].number) << i;
    // Times are in units of 100 ns, so 166,666 is 16.67 ms, one sixtieth of a second.
    EXPECT_GE(all[i].time - all[i - 1].time, 166'666) << i;
  }
  const auto stats = (*session)->stats();
  // A picture that was read but refused by a full queue counts as arrived and not as handed over,
  // so the two may differ.
  EXPECT_GE(stats->arrived.load(), stats->handed_over.load());
  EXPECT_EQ(stats->handed_over.load(), all.size());
  // Each picture's delay runs from the server's damage time, on this machine's clock.
  EXPECT_GE(stats->latency_max_us.load(), 1u);
  EXPECT_LT(stats->latency_max_us.load(), 1'000'000u);
  (*session)->close();
  EXPECT_FALSE(ended_->try_receive());  // a close is not the source's end
}

TEST_F(CaptureDesktop, APictureIsReadIntoTheGrabbersOwnMemory) {
  Child owner(dir_, "painter");
  Painter painter(owner.pid(), "Read", 40, 40, 320, 240);
  painter.paint(1);
  platform::capture::Target target;
  target.window = painter.id();
  auto grabber = platform::capture::open_grabber(target);
  ASSERT_TRUE(grabber) << grabber.error();
  const auto number = [](const platform::capture::PictureView& v) -> std::optional<std::uint32_t> {
    // The centre pixel: row 120, column 160, four bytes a pixel. Rows are stepped by the stride,
    // which may be larger than 320 * 4.
    const std::uint8_t* p = v.pixels + 120 * v.stride + 160 * 4;
    if (p[2] != MARK) return std::nullopt;
    return static_cast<std::uint32_t>(p[1]) << 8 | p[0];
  };
  const auto first = (*grabber)->read(320, 240);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->width, 320);
  EXPECT_GE(first->stride, 320u * 4);
  // Checked before the second read, because that read overwrites the memory this view points to.
  EXPECT_EQ(number(*first), 1u);
  painter.paint(2);
  ASSERT_TRUE(
      wait_until([&] { return (*grabber)->wait(10ms) == platform::capture::Event::Damaged; }));
  // The server writes the next picture where the last one was: nothing is copied here.
  const auto second = (*grabber)->read(320, 240);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->pixels, first->pixels);
  EXPECT_EQ(number(*second), 2u);
}

TEST_F(CaptureDesktop, AResizedWindowIsReadAtItsNewSize) {
  Child owner(dir_, "painter");
  Painter painter(owner.pid(), "Resized", 40, 40, 320, 240);
  painter.paint(1);
  auto session = start_capture(window_source(painter), 60, frames_, ended_);
  ASSERT_TRUE(session) << session.error();
  // The point (100, 100) lies inside both the old and the new size, so it need not move with the
  // resize.
  Collector frames(frames_, 100, 100);
  ASSERT_TRUE(wait_until([&] { return frames.saw(1); }));
  run(fmt::format("xdotool windowsize --sync {} 500 400", painter.id()));
  painter.paint(2);
  // Only the newest frame is judged, and size and number must match in the same one; frames from
  // during the change may show anything.
  ASSERT_TRUE(wait_until([&] {
    const auto seen = frames.seen();
    return !seen.empty() && seen.back().width == 500 && seen.back().height == 400 &&
           seen.back().number == 2u;
  }));
}

TEST_F(CaptureDesktop, AClosedWindowEndsTheCaptureOnce) {
  Child owner(dir_, "painter");
  auto painter = std::make_unique<Painter>(owner.pid(), "Closed", 40, 40, 320, 240);
  auto session = start_capture(window_source(*painter), 60, frames_, ended_);
  ASSERT_TRUE(session) << session.error();
  painter->destroy();
  std::atomic<int> events{0};
  // Blocks until a first signal arrives, so it needs a thread of its own while the test waits and
  // counts.
  std::thread bridge([&] { forward_capture_end(*ended_, [&] { ++events; }); });
  // DestroyNotify and the watcher's next poll both signal; one event comes of them.
  EXPECT_TRUE(wait_until([&] { return events.load() > 0; }));
  // Two poll periods give the watcher time to add its own signal, so a second event would show up
  // in the count.
  std::this_thread::sleep_for(WATCH_INTERVAL * 2);
  // Closing the queue releases the bridge even if no signal ever came; otherwise the join could
  // hang.
  ended_->close();
  bridge.join();
  EXPECT_EQ(events.load(), 1);
  (*session)->close();
}

TEST_F(CaptureDesktop, TheWatcherReadsMinimisedAndGone) {
  Child owner(dir_, "painter");
  Painter painter(owner.pid(), "Minimised", 40, 40, 320, 240);
  auto state = platform::capture::open_window_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE((*state)->is_window(painter.id()));
  EXPECT_FALSE((*state)->is_iconic(painter.id()));
  run(fmt::format("xdotool windowminimize --sync {}", painter.id()));
  // The window manager carries out the change, so the state is polled instead of read once.
  EXPECT_TRUE(wait_until([&] { return (*state)->is_iconic(painter.id()); }));
  run(fmt::format("xdotool windowactivate --sync {}", painter.id()));
  EXPECT_TRUE(wait_until([&] { return !(*state)->is_iconic(painter.id()); }));
  const auto id = painter.id();
  painter.destroy();
  EXPECT_FALSE((*state)->is_window(id));
}

TEST_F(CaptureDesktop, AMonitorIsTheRootCutToItsRectangleUntilItGoes) {
  run("xrandr --setmonitor zarnu-half 640/169x400/106+640+400 none");
  Child owner(dir_, "painter");
  Painter painter(owner.pid(), "On the monitor", 700, 450, 300, 200);
  // A window manager may place a new window elsewhere, so it is moved explicitly to lie within the
  // monitor, which spans x 640 to 1280 and y 400 to 800.
  run(fmt::format("xdotool windowmove --sync {} 700 450", painter.id()));
  painter.paint(7);
  CaptureSource source;
  source.monitor = true;
  source.title = "Display 2";
  source.monitor_name = "zarnu-half";
  auto session = start_capture(source, 60, frames_, ended_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->width(), 640u);
  EXPECT_EQ((*session)->height(), 400u);
  const auto g = painter.geometry();
  // The window's centre in the monitor's coordinates. For a window at (700, 450) of 300 by 200: x
  // = 700 - 640 + 150 = 210, y = 450 - 400 + 100 = 150. The real geometry is used, so a shift by
  // the window manager does no harm.
  Collector frames(frames_, g[0] - 640 + g[2] / 2, g[1] - 400 + g[3] / 2);
  ASSERT_TRUE(wait_until([&] { return frames.saw(7); }));
  painter.paint(8);  // damage inside the monitor
  ASSERT_TRUE(wait_until([&] { return frames.saw(8); }));
  EXPECT_EQ(frames.seen().back().width, 640);
  run("xrandr --delmonitor zarnu-half");
  // With the monitor gone the source has ended, and the signal must arrive while the session is
  // still open.
  EXPECT_TRUE(ended_->receive_for(TIMEOUT));
}

}  // namespace
}  // namespace zarnu::stream::capture
