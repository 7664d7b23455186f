/*
 * Runs the viewer's host against a small child program and checks starting, messages, the log
 * relay and reaping. A test sends the child commands as the text of an offer and reads the effect
 * from the process's event queue or the captured log. Waiting for the child uses real time, while
 * the reap step's 2 s pass in virtual time, so a test decides whether they can run out before the
 * child exits. The line reader, the log relay and the environment are also tested without a child,
 * on pipes and plain values.
 */
#include "viewer/host/host.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "viewer/ipc/lines.hpp"

namespace zarnu::viewer::host {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
namespace from = from_viewer;
namespace to = to_viewer;

// Virtual time for the reap step: each sleep adds its length at once, once the gate is open.
class GateClock final : public ReapClock {
 public:
  // With the gate closed the reap step stops in its first sleep, so its time limit cannot pass
  // until the test calls open().
  explicit GateClock(bool open) : open_(open) {}
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so open(), now() and elapsed() can run meanwhile, and it checks
    // open_ again after each wake-up. If the gate is never opened, the sleeper and whoever waits
    // for it hang.
    opened_.wait(lock, [&] { return open_; });
    elapsed_ += duration;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

 private:
  // Guards open_ and elapsed_, which the test's thread and the reap thread both use.
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_;
  std::chrono::milliseconds elapsed_{0};
};

std::string hex(std::string_view bytes) {
  std::string out;
  // The unsigned type matters: a byte such as 0xe9 would be negative in a signed char and not
  // print as the two digits the child reads.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

ToViewer command(std::string text) {
  return {to::Offer{std::move(text)}};
}

// Waits for a condition the child brings about; the limit only keeps a broken test from hanging.
template <class F>
bool eventually(F done) {
  // Real time, not the gate's: the child is a real process and takes no notice of the virtual
  // clock.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

ViewerEvent next_event(const ViewerProcess& process) {
  std::optional<ViewerEvent> event;
  EXPECT_TRUE(eventually([&] { return (event = process.events()->try_receive()).has_value(); }));
  // After a timeout the test has already failed, and the end event merely gives the caller
  // something to compare.
  return event.value_or(ViewerEnd{});
}

std::string report_of(const ViewerEvent& event) {
  const auto* line = std::get_if<FromViewer>(&event);
  if (line == nullptr) return "<end>";
  const auto* report = std::get_if<from::Report>(&line->value);
  return report ? report->message : "<" + std::string(line->tag()) + ">";
}

// True once the process is gone and reaped (not only exited).
bool reaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves an exited child in place, so asking does not reap it. A running child or a
  // zombie makes the call return 0; it fails with ECHILD once the process has been waited for.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
         errno == ECHILD;
}

// Blocks until the child has exited, reaped or not.
void wait_exited(pid_t pid) {
  // WNOWAIT again: the exit is seen, but the reaping is left to the host, which is what the tests
  // examine.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

class ViewerHost : public ::testing::Test {
 protected:
  // Writing to the pipe of a child that is gone raises SIGPIPE, which by default would end the
  // test process. Ignored, it leaves the write to fail with an error.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  // Runs after the test body's locals are destroyed, so viewers dropped there are reaped too
  // before the next test. A gate still closed at this point would block it.
  void TearDown() override { finish_reaping(); }

  // The clock is shared: the test keeps its own pointer to open the gate or read the elapsed time
  // while the host uses it.
  ViewerCommand command_with(std::shared_ptr<GateClock> clock, bool no_av1 = false) {
    return {.program = ZARNU_VIEWER_CHILD, .no_av1 = no_av1, .clock = std::move(clock)};
  }
  static to::Hello hello(std::string title) {
    return hello_of({net::proto::UserId{7}, "bo"}, title, IceWire{}, ViewerLaunch{});
  }
  // Starts the child and reads its answer to hello: its process id.
  pid_t start(ViewerCommand cmd, std::optional<ViewerProcess>& out, std::string title = "game") {
    auto started = start_viewer(cmd, hello(title));
    // The streamed text is evaluated just when the check fails, so error() is not called on a
    // started viewer.
    EXPECT_TRUE(started) << started.error();
    if (!started) return -1;
    out.emplace(std::move(*started));
    const std::string first = report_of(next_event(*out));
    const std::string expected = "hello " + title + " pid=";
    EXPECT_TRUE(first.starts_with(expected)) << first;
    EXPECT_TRUE(first.ends_with(" args=--viewer")) << first;
    // After the prefix the text is like "123 args=--viewer", and stoi stops at the space. The
    // check on the ending also shows that --viewer is the child's sole argument.
    return static_cast<pid_t>(std::stoi(first.substr(expected.size())));
  }
};

TEST_F(ViewerHost, StartsTalksAndEndsAViewerThatExitsOnItsOwn) {
  LogCapture log("info");
  // Closed, so that the virtual 2 s cannot run out while the child is still closing in real time.
  auto clock = std::make_shared<GateClock>(false);
  ::setenv("ZARNU_VIEWER_NO_AV1", "7", 1);
  ::setenv("ZARNU_RENDERER", "cpu", 1);
  // Open while the child starts, it would be inherited across exec. "FDS=none" below shows that
  // the child does not get it.
  const int stray = ::dup(0);  // a descriptor without close-on-exec
  std::optional<ViewerProcess> viewer;
  const pid_t pid = start(command_with(clock), viewer);
  ::close(stray);

  viewer->send(command("env"));
  // The parent's 7 is passed on as it is, but its renderer "cpu" is replaced by gpu.
  EXPECT_EQ(report_of(next_event(*viewer)), "NO_AV1=7 RENDERER=gpu FDS=none");
  viewer->send(command("answer v=0\r\n"));
  // The line break inside the answer must survive a protocol that is itself made of lines.
  EXPECT_EQ(next_event(*viewer), (ViewerEvent{FromViewer{from::Answer{"v=0\r\n"}}}));
  // Another thread relays standard error, hence the polling below. The relay takes off the spaces
  // and the level, logs at that level and adds the process id.
  viewer->send(command("stderr " + hex("  INFO zarnu_client::viewer::app: started\n")));
  EXPECT_TRUE(eventually([&] { return log.contains("started"); }));
  EXPECT_TRUE(log.contains(fmt::format(
      "INFO zarnu_client::viewer::host: zarnu_client::viewer::app: started viewer={}", pid)));

  // Let go: the viewer reads the end of its input, closes and exits before its 2 s.
  viewer->reap();
  EXPECT_EQ(next_event(*viewer), (ViewerEvent{FromViewer{from::Closed{"eof"}}}));
  EXPECT_EQ(next_event(*viewer), ViewerEvent{ViewerEnd{}});
  // The order matters: first the real exit, then the gate, then the wait for the reaping. With the
  // gate opened earlier, the virtual 2 s could pass before the child had exited, and it would be
  // killed.
  wait_exited(pid);
  clock->open();
  finish_reaping();
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(log.contains("killing it"));
  EXPECT_LT(clock->elapsed(), 2000ms);
  ::unsetenv("ZARNU_RENDERER");
  ::unsetenv("ZARNU_VIEWER_NO_AV1");
}

TEST_F(ViewerHost, NoAv1SetsTheVariable) {
  ::setenv("ZARNU_VIEWER_NO_AV1", "7", 1);
  std::optional<ViewerProcess> viewer;
  start(command_with(std::make_shared<GateClock>(true), true), viewer);
  viewer->send(command("env"));
  // The 1 replaces the parent's 7. Without the flag and with the variable unset in the parent, the
  // second viewer below has none either.
  EXPECT_EQ(report_of(next_event(*viewer)), "NO_AV1=1 RENDERER=gpu FDS=none");
  ::unsetenv("ZARNU_VIEWER_NO_AV1");
  ::unsetenv("ZARNU_RENDERER");
  std::optional<ViewerProcess> plain;
  start(command_with(std::make_shared<GateClock>(true)), plain);
  plain->send(command("env"));
  EXPECT_EQ(report_of(next_event(*plain)), "NO_AV1=<unset> RENDERER=gpu FDS=none");
}

TEST_F(ViewerHost, KillsAViewerThatIgnoresTheEndOfItsInputAfter2s) {
  LogCapture log("warn");
  auto clock = std::make_shared<GateClock>(true);
  std::optional<ViewerProcess> viewer;
  const pid_t pid = start(command_with(clock), viewer);
  viewer->send(command("ignore-eof"));
  // The child takes its lines in order, so this answer shows that it has already taken ignore-eof
  // when its input ends.
  viewer->send(command("answer ready"));
  EXPECT_EQ(next_event(*viewer), (ViewerEvent{FromViewer{from::Answer{"ready"}}}));
  viewer.reset();  // dropping it reaps it
  finish_reaping();
  EXPECT_EQ(log.count("viewer did not exit in time; killing it"), 1u);
  // Exactly 2 s: the virtual sleeps add up to the limit and do not run past it.
  EXPECT_EQ(clock->elapsed(), 2000ms);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(ViewerHost, AChildWithoutAReapThreadIsReapedAtTheNextStartAndAtExit) {
  LogCapture log("warn");
  auto clock = std::make_shared<GateClock>(true);
  ViewerCommand no_reaper = command_with(clock);
  no_reaper.start_thread =
      [](std::string name, std::function<void()> body) -> std::expected<std::thread, std::string> {
    // Refuses the reap thread alone; the threads that read the pipes still start, so the viewer
    // itself works as usual.
    if (name == "zarnu-viewer-reap") return std::unexpected(std::string("no threads today"));
    return start_named_thread(std::move(name), std::move(body));
  };

  std::optional<ViewerProcess> first;
  const pid_t first_pid = start(no_reaper, first);
  first->reap();
  EXPECT_EQ(log.count("no thread to reap the viewer"), 1u);
  EXPECT_TRUE(log.contains("error=no threads today"));
  wait_exited(first_pid);
  EXPECT_FALSE(reaped(first_pid));  // a zombie until someone waits for it
  std::optional<ViewerProcess> second;
  start(command_with(clock), second);
  // Starting another viewer has reaped the leftover one. It had exited on its own, so this brings
  // no "killing it" line and the count at the end stays at 1.
  EXPECT_TRUE(reaped(first_pid));

  // One that does not exit is killed at exit once its 2 s have passed.
  std::optional<ViewerProcess> stubborn;
  const pid_t stubborn_pid = start(no_reaper, stubborn);
  stubborn->send(command("ignore-eof"));
  stubborn->send(command("answer ready"));
  next_event(*stubborn);
  stubborn->reap();
  // Does the work of the refused thread: it waits out the virtual 2 s, kills the child and reaps
  // it.
  finish_reaping();
  EXPECT_TRUE(reaped(stubborn_pid));
  EXPECT_EQ(log.count("viewer did not exit in time; killing it"), 1u);
}

// At quit the process waits for its viewers: once the reaping is done, the threads that read
// a viewer's pipes have ended too, so none relays a line into the exit handlers. Each
// reader here lingers after its pipe's end, as one still logging the viewer's last lines
// would.
TEST_F(ViewerHost, TheReapWaitsForTheThreadsReadingTheViewersPipes) {
  auto clock = std::make_shared<GateClock>(true);
  auto readers_done = std::make_shared<std::atomic<int>>(0);
  ViewerCommand lingering = command_with(clock);
  lingering.start_thread = [readers_done](std::string name, std::function<void()> body)
      -> std::expected<std::thread, std::string> {
    if (name == "zarnu-viewer-reap") return start_named_thread(std::move(name), std::move(body));
    // The wrapper counts a reader as done 300 ms after its body returns. Had finish_reaping waited
    // just for the process, or for the bodies, the count would still be short when it is read.
    return start_named_thread(std::move(name), [body = std::move(body), readers_done] {
      body();
      std::this_thread::sleep_for(300ms);
      readers_done->fetch_add(1);
    });
  };
  for (const bool with_reaper : {true, false}) {
    SCOPED_TRACE(with_reaper ? "reap thread" : "no reap thread: reaped at the end");
    readers_done->store(0);
    ViewerCommand command = lingering;
    if (!with_reaper)
      command.start_thread = [inner = lingering.start_thread](std::string name,
                                                              std::function<void()> body)
          -> std::expected<std::thread, std::string> {
        // Now the reap thread is refused as well, so finish_reaping itself has to wait for the
        // reader threads; the others still go through the lingering wrapper.
        if (name == "zarnu-viewer-reap") return std::unexpected(std::string("no threads today"));
        return inner(std::move(name), std::move(body));
      };
    std::optional<ViewerProcess> viewer;
    const pid_t pid = start(command, viewer);
    viewer->reap();
    finish_reaping();
    EXPECT_TRUE(reaped(pid));
    // Two readers per viewer, one for its messages and one for its log.
    EXPECT_EQ(readers_done->load(), 2);
  }
}

TEST_F(ViewerHost, SendsAfterTheViewerIsGoneAreDroppedWithOneWarning) {
  LogCapture log("warn");
  std::optional<ViewerProcess> viewer;
  const pid_t pid = start(command_with(std::make_shared<GateClock>(true)), viewer);
  viewer->send(command("exit 3"));
  // "exit 3" leaves without the closing line, so the end is the first event after the hello.
  EXPECT_EQ(next_event(*viewer), ViewerEvent{ViewerEnd{}});
  // Its output ends before the process does: only an exited child's input is surely gone.
  wait_exited(pid);
  for (int i = 0; i < 3; ++i) viewer->send(command("answer nobody"));
  // The first failed write warns; the two sends after it are dropped in silence.
  EXPECT_EQ(log.count("viewer pipe broken; nothing more goes to it"), 1u);
}

TEST_F(ViewerHost, StartFailuresAreErrors) {
  auto missing = command_with(std::make_shared<GateClock>(true));
  missing.program = "/nonexistent/zarnu-viewer";
  auto started = start_viewer(missing, hello("t"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "could not start /nonexistent/zarnu-viewer: No such file or directory");

  // Without its reader thread the viewer is not kept; it sees the end of its input and goes.
  auto no_reader = command_with(std::make_shared<GateClock>(true));
  no_reader.start_thread =
      [](std::string name, std::function<void()> body) -> std::expected<std::thread, std::string> {
    if (name == "zarnu-viewer-io") return std::unexpected(std::string("no threads today"));
    return start_named_thread(std::move(name), std::move(body));
  };
  started = start_viewer(no_reader, hello("t"));
  ASSERT_FALSE(started);
  // The error names the thread that failed and carries the starter's own text.
  EXPECT_EQ(started.error(), "viewer reader thread: no threads today");
}

// A pipe whose write end is fed `bytes` and closed.
int pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written from a thread because a pipe holds a limited amount: with the overlong line a write
  // here could block before anyone reads. The thread has its own copy of the bytes, as it may
  // outlive this call.
  std::thread([fd = fds[1], bytes] {
    (void)ipc::write_all(fd, bytes);
    ::close(fd);
  }).detach();
  return fds[0];
}

TEST_F(ViewerHost, ReadLinesSkipsBadLinesAndEndsAtTheEnd) {
  LogCapture log("warn");
  const std::string overlong(ipc::MAX_LINE_BYTES + 1, 'x');
  std::vector<ViewerEvent> events;
  read_lines(
      pipe_with(" {\"t\":\"closed\",\"d\":{\"reason\":\"user\"}}\r\n\n  \n{\"t\":\"what\"}\n" +
                overlong + "\n{\"t\":\"report\",\"d\":{\"message\":\"m\"}}\n\xc3\x28\n" +
                "{\"t\":\"closed\",\"d\":{\"reason\":\"late\"}}\n"),
      [&](ViewerEvent e) {
        events.push_back(std::move(e));
        return true;
      });
  // The first line is read despite its leading space and "\r", and blank lines pass silently. The
  // unknown kind and the overlong line are skipped, since the report after them arrives. The line
  // with invalid UTF-8 ends the reading: "late" is not delivered, and the end event follows.
  EXPECT_EQ(events, (std::vector<ViewerEvent>{FromViewer{from::Closed{"user"}},
                                              FromViewer{from::Report{"m"}}, ViewerEnd{}}));
  EXPECT_EQ(log.count("viewer wrote an unreadable line"), 2u);

  // Nobody listens any more: no end event.
  events.clear();
  read_lines(pipe_with("{\"t\":\"closed\",\"d\":{\"reason\":\"a\"}}\n"
                       "{\"t\":\"closed\",\"d\":{\"reason\":\"b\"}}\n"),
             [&](ViewerEvent e) {
               events.push_back(std::move(e));
               // Returning false says that the receiver is gone: reading stops after "a", with
               // neither "b" nor an end event.
               return false;
             });
  EXPECT_EQ(events, (std::vector<ViewerEvent>{FromViewer{from::Closed{"a"}}}));
}

TEST(ViewerLogRelay, TakesHeadersAndContinuations) {
  using L = log::Level;
  // The cases run in order through one relay, as a line without a header takes the level of the
  // header before it, or is hidden along with it. nullopt means not forwarded. Lines of the
  // peerlink modules are hidden below Error, while "peerlinker" is another name and passes. A
  // panic line sets the level to Warn, which its note then takes over.
  const struct {
    std::string line;
    std::optional<RelayedLine> relayed;
  } cases[] = {
      {"orphan before any header", RelayedLine{L::Warn, "orphan before any header"}},
      {"   INFO   zarnu_client::viewer::app: hi  ",
       RelayedLine{L::Info, "zarnu_client::viewer::app: hi"}},
      {"  continued", RelayedLine{L::Info, "continued"}},
      {"", std::nullopt},
      {"WARN peerlink::peer_connection: noisy", std::nullopt},
      {"more of it", std::nullopt},
      {"DEBUG peerlink_ice::agent: noisy", std::nullopt},
      {"ERROR peerlink_ice::agent: broken", RelayedLine{L::Error, "peerlink_ice::agent: broken"}},
      {"and why", RelayedLine{L::Error, "and why"}},
      {"TRACE peerlinker: not the stack", RelayedLine{L::Trace, "peerlinker: not the stack"}},
      {"thread 'main' panicked at x", RelayedLine{L::Warn, "thread 'main' panicked at x"}},
      {"note: backtrace", RelayedLine{L::Warn, "note: backtrace"}},
      {"warn lower case is text", RelayedLine{L::Warn, "warn lower case is text"}},
      {"DEBUG\tzarnu: tab", RelayedLine{L::Debug, "zarnu: tab"}},
  };
  LogRelay relay;
  for (const auto& c : cases) EXPECT_EQ(relay.take(c.line), c.relayed) << c.line;
}

TEST(ViewerLogRelay, ForwardsLossilyAndReadsOn) {
  // Captures at the lowest level, so a line missing here was hidden by the relay and not by the
  // log's own level.
  LogCapture log("trace");
  forward_log(pipe_with("INFO zarnu_client::viewer::app: caf\xe9 \xff ok\n"
                        "WARN peerlink::dtls: hidden\n  hidden too\n"
                        "ERROR zarnu_client::viewer::app: after\n"),
              42);
  const auto lines = log.lines();
  // The peerlink warning and its continuation are gone, and the error after them is relayed again.
  // Bytes that are not valid UTF-8 became U+FFFD, ef bf bd in bytes.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find("INFO zarnu_client::viewer::host: zarnu_client::viewer::app: caf\xef\xbf\xbd "
                    "\xef\xbf\xbd ok viewer=42"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("ERROR zarnu_client::viewer::host: zarnu_client::viewer::app: after "
                          "viewer=42"),
            std::string::npos)
      << lines[1];
}

TEST(ViewerEnvironment, SetsTheRendererAndNoAv1) {
  std::vector<std::string> parent = {"A=1", "ZARNU_RENDERER=cpu", "ZARNU_VIEWER_NO_AV1=0",
                                     "ZARNU_RENDERERX=keep"};
  // An array like environ: pointers into the strings of parent, closed by a null pointer. It holds
  // good as long as parent is not changed.
  std::vector<char*> raw;
  for (auto& p : parent) raw.push_back(p.data());
  raw.push_back(nullptr);
  // The old renderer entry is removed and the new one added at the end, so the name occurs once.
  // Names are compared whole: ZARNU_RENDERERX stays.
  EXPECT_EQ(viewer_environment(raw.data(), false),
            (std::vector<std::string>{"A=1", "ZARNU_VIEWER_NO_AV1=0", "ZARNU_RENDERERX=keep",
                                      "ZARNU_RENDERER=gpu"}));
  EXPECT_EQ(viewer_environment(raw.data(), true),
            (std::vector<std::string>{"A=1", "ZARNU_RENDERERX=keep", "ZARNU_RENDERER=gpu",
                                      "ZARNU_VIEWER_NO_AV1=1"}));
}

}  // namespace
}  // namespace zarnu::viewer::host
