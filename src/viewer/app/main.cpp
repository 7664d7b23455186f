// The viewer's process entry: logging, renderer, shared records, the stdin, decode and
// game-sound threads, and the window program.
#include "viewer/app/main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <platform/desktop.hpp>
#include <toolkit/program.hpp>
#include <toolkit/renderer.hpp>

#include "log/log.hpp"
#include "netsim/impair.hpp"
#include "switches/switches.hpp"
#include "viewer/app/channel.hpp"
#include "viewer/app/input.hpp"
#include "viewer/app/logging.hpp"
#include "viewer/app/media_wiring.hpp"
#include "viewer/app/program.hpp"
#include "viewer/app/threads.hpp"
#include "viewer/awake/awake.hpp"

namespace zarnu::viewer::app {

namespace {

constexpr auto EXIT_AFTER_CLOSED = std::chrono::milliseconds(500);

void on_broken_pipe(int) {}

// A write to a closed pipe fails with EPIPE instead of ending the viewer.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void choose_renderer() {
  if (std::getenv(toolkit::RENDERER_VARIABLE) == nullptr)
    ::setenv(toolkit::RENDERER_VARIABLE, toolkit::GPU_RENDERER, 0);
}

int cannot_start(std::string_view what) {
  log::error(TARGET, "the viewer cannot start", {{"missing", what}});
  return 1;
}

std::vector<platform::desktop::Rect> monitor_rects() {
  std::vector<platform::desktop::Rect> rects;
  for (const auto& monitor : platform::desktop::monitors()) rects.push_back(monitor.rect);
  return rects;
}

// Closes the channel when the last copy of the sending function goes.
template <class T>
struct ClosingEnd {
  explicit ClosingEnd(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
  ClosingEnd(const ClosingEnd&) = delete;
  ClosingEnd& operator=(const ClosingEnd&) = delete;
  ~ClosingEnd() { channel->close(); }
  std::shared_ptr<Channel<T>> channel;
};

// The pipe that ends the stdin reader's wait when the process ends; closed with it.
struct WakePipe {
  WakePipe() {
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) fds = {-1, -1};
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void ring() {
    if (fds[1] < 0) return;
    const char byte = 1;
    while (::write(fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  std::array<int, 2> fds{-1, -1};
};

}  // namespace

int run(EntrySeams entry) {
  install_logging();
  choose_renderer();
  netsim::profile(true);
  ignore_broken_pipes();

  auto out = entry.line_out ? entry.line_out()
                            : std::expected<std::shared_ptr<LineOut>, std::string>(
                                  std::unexpected(std::string("no line writer")));
  if (!out) return cannot_start(out.error());

  // Every thread of the entry is joined before it returns; the exit watcher, once the close
  // step starts it, bounds that wait.
  ExitWatcher exit_watcher(EXIT_AFTER_CLOSED, exit_now);
  WakePipe wake;
  Threads threads;
  const auto end_input = [&] {
    wake.ring();
    threads.join();
  };

  auto inbox = std::make_shared<Channel<InboxItem>>(INBOX_SIZE, threads::Full::Drop);
  const bool stdin_started = threads.start(
      "zarnu-viewer-stdin", [inbox, parse = entry.parse_line, fd = entry.input_fd,
                             wake_fd = wake.fds[0]] {
        LineReader reader(fd, MAX_LINE_BYTES, wake_fd);
        read_input(reader, parse, *inbox);
      });
  if (!stdin_started) return cannot_start("stdin thread");
  // Beside the window's start, well before the first link needs it; without this thread the
  // link starts it itself.
  if (entry.prepare_links) (void)threads.start("zarnu-viewer-srtp", entry.prepare_links);

  auto events = std::make_shared<Channel<ConnEvent>>(EVENTS_SIZE, threads::Full::Drop);
  auto frames = std::make_shared<decode::FrameChannel>(decode::FRAME_CHANNEL_SIZE);
  auto notes = std::make_shared<Channel<decode::DecoderNote>>(NOTES_SIZE, threads::Full::Drop);
  ViewerShared shared;
  decode::DecodeContext context;
  context.frames = frames;
  // Made in place: a copy's end would close the channel before the first note.
  context.notes = [end = std::make_shared<ClosingEnd<decode::DecoderNote>>(notes)](
                      decode::DecoderNote note) { end->channel->send(std::move(note)); };
  context.slot = shared.slot;
  context.delay = shared.delay;
  context.counters = shared.counters;
  context.seams = decode_seams(shared.sound);
  auto decoder = decode::DecodeThread::spawn(std::move(context));
  if (!decoder) {
    log::error(TARGET, "decode thread", {{"error", decoder.error()}});
    end_input();
    return cannot_start("decode thread");
  }

  auto sounds = std::make_shared<Channel<SoundPacket>>(SOUNDS_SIZE, threads::Full::Drop);
  const bool sound_started = threads.start(
      "zarnu-game-snd",
      [context = sound_context(sounds, shared.playback, shared.delay, shared.sound)]() mutable {
        sound::run(std::move(context));
      });
  if (!sound_started) {
    frames->close();
    decoder->join();
    end_input();
    return cannot_start("sound thread");
  }

  place_receivers({inbox, events, notes});
  shared.frames = frame_sender(frames);
  shared.sounds = [sounds](SoundPacket packet) { return sounds->send(std::move(packet)); };
  shared.new_event_sender = [events] {
    return std::function<bool(ConnEvent)>(
        [events](ConnEvent event) { return events->send(std::move(event)); });
  };

  ViewerSeams seams;
  seams.answer = std::move(entry.answer);
  seams.monitors = monitor_rects;
  seams.no_first_keyframe_hold = switches::no_first_keyframe_hold();
  auto performer = std::make_shared<Performer>(
      std::move(*out), [&exit_watcher] { (void)exit_watcher.start(); },
      awake::KeepAwake("while watching", awake::disabled(), platform::keep_awake::system()));

  const auto status = toolkit::run(
      program(std::move(shared), std::move(seams), std::move(performer)), window_settings());
  // The window and its connection are gone: the threads end with their inputs.
  if (entry.end_connections) entry.end_connections();
  frames->close();
  sounds->close();
  decoder->join();
  end_input();
  exit_watcher.disarm();
  if (!status) {
    log::error(TARGET, "the viewer window could not open", {{"error", status.error().message}});
    return 1;
  }
  return *status;
}

int main() {
  return run(wired_seams());
}

}  // namespace zarnu::viewer::app
