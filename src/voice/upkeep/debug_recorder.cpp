/*
 * Keeps a rolling window of tapped audio frames and turns it into recordings in memory, on a
 * thread of its own. Each pass of the thread's loop drains the taps into a ring, makes the pending
 * cut if it is due, then waits briefly for a request. The loop's state is local to that thread, so
 * it needs no lock; the owning handle reaches it only through the request channel. Writing a
 * recording to disk is a separate step that runs on its caller's thread.
 */
#include "voice/upkeep/debug_recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"

namespace zarnu::voice::upkeep::debugaudio {

std::string_view reason_name(DebugReason reason) {
  return commands::debug_reason_text(reason);
}

// The wait lets the ring take in what follows the trigger: with a full 20 s ring, a 5 s delay
// leaves about 15 s from before it. CallEnd has no wait because the loop ends right after that
// cut.
Clock::duration cut_delay(DebugReason reason) {
  switch (reason) {
    case DebugReason::Leaking:
    case DebugReason::Unremoved:
      return std::chrono::seconds(5);
    case DebugReason::CallEnd:
      return Clock::duration::zero();
    case DebugReason::HeardEcho:
    case DebugReason::FriendHeard:
    case DebugReason::Dev:
      break;
  }
  return std::chrono::seconds(2);
}

audio::debugtap::Meta recording_meta(std::optional<std::string> input,
                                     std::optional<std::string> output) {
  audio::debugtap::Meta meta;
  meta.version = ZARNU_VERSION;
  meta.input = std::move(input);
  meta.output = std::move(output);
  meta.channels = {"microphone", "reference", "canceller output"};
  return meta;
}

// Frames are popped one at a time straight into the slot at `write`, so an empty pop leaves the
// ring's indexes untouched. Once `fill` reaches HISTORY_FRAMES, each new frame replaces the
// oldest.
void drain_taps(DebugFrameConsumer& taps, History& history, RecorderFlags& flags,
                std::optional<PendingCut>& pending, Instant now) {
  while (taps) {
    DebugFrame& slot = history.frames[history.write];
    if (taps.pop(std::span<DebugFrame>(&slot, 1)) == 0) break;
    history.write = (history.write + 1) % HISTORY_FRAMES;
    if (history.fill < HISTORY_FRAMES) ++history.fill;

    // Only a change from the previous frame counts: a flag that stays up for 300 frames triggers
    // once. This needs the stored flags to be updated after the comparison, at the end of each
    // pass.
    const bool leaking_rose = slot.leaking && !flags.leaking;
    const bool unremoved_rose = slot.unremoved && !flags.unremoved;
    if (leaking_rose || unremoved_rose) {
      const auto reason = leaking_rose ? DebugReason::Leaking : DebugReason::Unremoved;
      flags.something_to_record = true;
      log::info(TARGET, "audio debug: something to record", {{"reason", reason_name(reason)}});
      // The first trigger keeps its reason and due time; a later one does not postpone the cut.
      if (!pending) pending = PendingCut{reason, now + cut_delay(reason)};
    }
    flags.leaking = slot.leaking;
    flags.unremoved = slot.unremoved;
  }
}

void cut(const RecordingSender& send, DebugReason reason, const History& history,
         RecorderFlags& flags, const audio::debugtap::Meta& meta) {
  if (history.fill == 0) return;
  std::vector<DebugFrame> frames;
  frames.reserve(history.fill);
  // Index of the oldest frame. Adding HISTORY_FRAMES first keeps the unsigned subtraction from
  // wrapping: write 300 with fill 300 gives 0, and write 5 with fill 2000 gives 5.
  const std::size_t start = (history.write + HISTORY_FRAMES - history.fill) % HISTORY_FRAMES;
  for (std::size_t i = 0; i < history.fill; ++i)
    frames.push_back(history.frames[(start + i) % HISTORY_FRAMES]);

  audio::debugtap::Meta described = meta;
  described.reason = std::string(reason_name(reason));
  DebugRecording recording;
  recording.wav = audio::debugtap::write_wav(frames);
  const std::string sidecar = audio::debugtap::write_sidecar(described, frames);
  recording.sidecar.assign(sidecar.begin(), sidecar.end());
  // Whole seconds at 100 frames each, rounded down: 1250 frames give 12 here, while the log line
  // shows 12.5.
  recording.seconds = static_cast<std::uint32_t>(frames.size() / 100);
  recording.reason = reason;

  log::info(TARGET, "audio debug: recording cut",
            {{"reason", reason_name(reason)},
             {"seconds", static_cast<double>(frames.size()) / 100.0},
             {"bytes", recording.wav.size()}});
  // Cleared so that a stop at the call's end does not record the same event again; a new rising
  // flag sets it once more.
  flags.something_to_record = false;
  if (send) send(std::move(recording));
}

void RecorderLoop::cut_spaced(DebugReason reason, Instant now) {
  // A refused cut leaves `last_cut_` alone, so refusals never lengthen the spacing. After a cut at
  // 0 s, one at 100 s is dropped and one at 120 s goes through.
  if (last_cut_ && now - *last_cut_ < CUT_SPACING) return;
  last_cut_ = now;
  cut(send_, reason, history_, flags_, meta_);
}

void RecorderLoop::poll(Instant now) {
  drain_taps(taps_, history_, flags_, pending_, now);
  if (pending_ && now >= pending_->due) {
    const auto reason = pending_->reason;
    // Cleared before the spacing check, so a cut refused there is given up, not retried on the
    // next poll.
    pending_.reset();
    cut_spaced(reason, now);
  }
}

bool RecorderLoop::handle(const Request& request, Instant now) {
  if (request.kind == Request::Kind::Cut) {
    // Only schedules; a later poll makes the cut. While another cut is pending, the request is
    // absorbed by it.
    if (!pending_) pending_ = PendingCut{request.reason, now + cut_delay(request.reason)};
    return false;
  }
  // The last frames are drained first so that the final recording holds them, and a flag rising in
  // them can still call for one. A cut still pending is not waited for.
  drain_taps(taps_, history_, flags_, pending_, now);
  if (request.call_end && flags_.something_to_record) cut_spaced(DebugReason::CallEnd, now);
  return true;
}

void RecorderLoop::end() {
  log::debug(TARGET, "audio debug recorder ending");
  taps_.release();
}

void recorder_thread(RecorderSetup setup) {
  auto clock = setup.clock ? setup.clock : [] { return Clock::now(); };
  RecorderLoop loop(std::move(setup.taps), std::move(setup.meta), std::move(setup.send));
  for (;;) {
    loop.poll(clock());
    const auto request = setup.requests->receive_for(REQUEST_WAIT);
    // No request may just mean that REQUEST_WAIT ran out, so the loop goes on unless the channel
    // has ended.
    if (!request && setup.requests->ended()) break;
    if (request && loop.handle(*request, clock())) break;
  }
  loop.end();
}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    // The current thread must be joined before it is replaced, since assigning to a joinable
    // std::thread terminates the process.
    finish();
    requests_ = std::move(other.requests_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Recorder::~Recorder() {
  finish();
}

// Closing comes before joining, because without a stop request the closed channel is what ends the
// loop; otherwise the join would hang. A moved-from Recorder has no channel and no joinable
// thread, so nothing happens.
void Recorder::finish() {
  if (requests_) requests_->close();
  if (thread_.joinable()) thread_.join();
}

std::expected<Recorder, std::string> spawn_recorder(DebugFrameConsumer taps,
                                                    audio::debugtap::Meta meta,
                                                    RecordingSender send,
                                                    std::function<Instant()> clock) {
  auto requests = std::make_shared<RequestChannel>(REQUEST_QUEUE_SIZE, threads::Full::Drop);
  RecorderSetup setup{
      std::move(taps), requests, std::move(meta), std::move(send),
      clock ? std::move(clock) : std::function<Instant()>([] { return Clock::now(); })};
  try {
    // Linux allows 15 characters in a thread name and rejects longer ones, so the name is cut to
    // "zarnu-audio-deb". The lambda is mutable so that the setup can be moved out of it.
    std::thread thread([setup = std::move(setup)]() mutable {
      ::pthread_setname_np(::pthread_self(), std::string(THREAD_NAME).substr(0, 15).c_str());
      recorder_thread(std::move(setup));
    });
    return Recorder(std::move(requests), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string utc_stamp(std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "19700101T000000Z";
  // tm_year counts from 1900 and tm_mon from 0, so 70 and 0 print as 1970 and 01.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A new file only this user may read; an existing name is refused, links are not followed.
std::expected<void, std::string> write_new(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  // One write may take only part of the bytes, so the loop resumes at `done`; an interrupted call
  // is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  return {};
}

std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(folder.parent_path().string() + ": " + ec.message());
  }
  // EEXIST is tolerated because the folder may have appeared since the first check; the check
  // below then rejects a name that is not a folder.
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST)
    return std::unexpected(folder.string() + ": " + errno_text(errno));
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(folder.string() + ": not a folder");
  return {};
}

}  // namespace

std::expected<SavedFiles, std::string> save_files(const std::filesystem::path& folder,
                                                  const DebugRecording& recording,
                                                  std::chrono::system_clock::time_point now) {
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  // Both files share one stamp with whole-second precision, so a second save with the same reason
  // within that second fails on the existing name.
  const std::string base = utc_stamp(now) + "-" + std::string(reason_name(recording.reason));
  SavedFiles saved{folder / (base + ".wav"), folder / (base + ".json")};
  if (auto w = write_new(saved.wav, recording.wav); !w) return std::unexpected(w.error());
  if (auto j = write_new(saved.json, recording.sidecar); !j) return std::unexpected(j.error());
  return saved;
}

}  // namespace zarnu::voice::upkeep::debugaudio
