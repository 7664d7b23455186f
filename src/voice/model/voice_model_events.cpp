// Engine events, link phases, our own side failing, and the one-second tick with its
// re-call schedule and echo blame.
#include <algorithm>

#include "log/log.hpp"
#include "voice/model/voice_model.hpp"

namespace zarnu::voice::model {

namespace c = commands::cmd;
namespace client = net::proto::client;
namespace ev = commands::event;

namespace {

constexpr std::string_view TARGET = "zarnu_client::voice::model";

// The longest time that may lie between the other links' drops and the latest one for the whole
// set to count as one failure on our side.
constexpr auto OUR_SIDE_WINDOW = std::chrono::seconds(2);
constexpr auto RESTART_EVERY = std::chrono::seconds(2);
constexpr auto RESTART_FOR = std::chrono::seconds(8);
constexpr auto FIRST_ATTEMPT = std::chrono::seconds(8);
constexpr auto LATER_ATTEMPT = std::chrono::seconds(3);

std::string id_text(UserId user) {
  return fmt::format("{}", user.value);
}

// The wait before a failed link is called again.
Duration recall_delay(std::uint32_t retries) {
  // The switch is on the calls already made since the link last connected: the first failure waits
  // 1 s, the next 3 s, then 8 s, and from the third retry on each wait is 20 s. Reaching Connected
  // sets the count back to 0.
  switch (retries) {
    case 0:
      return std::chrono::seconds(1);
    case 1:
      return std::chrono::seconds(3);
    case 2:
      return std::chrono::seconds(8);
    default:
      return std::chrono::seconds(20);
  }
}

// Joins the lambdas into one callable, so that std::visit picks the branch by the event's type.
// There is no catch-all branch, so an event kind without a lambda fails to compile; that is why
// the ignored kinds are listed with empty bodies.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Fractions are cut off, so 7.9 s counts as 7 and an 8 s wait is over only once 8 full seconds
// have passed.
std::int64_t whole_secs(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Changes the model in place and returns no commands. Whatever a link event calls for, such as an
// ICE restart or a new call, is decided by the next tick() from the times stored here.
void VoiceModel::apply_event(const VoiceEvent& event, Instant now) {
  std::visit(Overloaded{
                 [&](const ev::LinkState& e) { apply_link_state(e.user, e.phase, now); },
                 [&](const ev::Recovering& e) {
                   auto* l = links();
                   if (!l) return;
                   auto it = l->find(e.user);
                   if (it == l->end()) return;
                   FriendLink& link = it->second;
                   // The kind of recovery is noted only while an episode is open. The restart time
                   // below is stored either way, so tick() counts RESTART_EVERY from this restart
                   // too.
                   if (link.episode) {
                     link.episode->recovery =
                         e.fresh ? Recovery::NewConnection : Recovery::IceRestart;
                     link.episode->recovery_start = now;
                   }
                   if (!e.fresh) link.last_restart = now;
                 },
                 [&](const ev::UplinkEconomy& e) {
                   summary_.time_uplink(e.on, now);
                   uplink_ = {.on = e.on, .lossy = e.lossy, .of = e.of, .worst = e.worst};
                 },
                 [&](const ev::AudioStatsEvent& e) {
                   if (e.stats) summary_.merge_audio_stats(*e.stats, now);
                 },
                 [&](const ev::LinkStatsEvent& e) {
                   if (e.stats) on_link_stats(*e.stats, now);
                 },
                 [&](const ev::Speaking& e) {
                   if (!e.who) {
                     // Only the change from silent to speaking is a speech start; a repeated
                     // "speaking" report adds nothing. The empty user stands for ourselves.
                     if (e.speaking && !we_speak_) speech_starts_.push(std::nullopt, now);
                     we_speak_ = e.speaking;
                     return;
                   }
                   auto* l = links();
                   if (!l) return;
                   auto it = l->find(*e.who);
                   if (it == l->end()) return;
                   if (e.speaking && !it->second.speaking) speech_starts_.push(*e.who, now);
                   it->second.speaking = e.speaking;
                 },
                 [&](const ev::MicHearsSpeakers& e) {
                   mic_hears_speakers_ = e.hears;
                   mic_hears_lag_ms_ = e.lag_ms;
                   summary_.time_echo_heard(e.hears, now);
                 },
                 [&](const ev::EchoCancelling& e) {
                   // Any value other than 1 reads as not cancelling, and then the reduction stays
                   // out of the summary.
                   echo_cancelling_ = e.on == 1;
                   echo_cancelling_db_ = e.db;
                   if (e.on == 1) summary_.note_echo_reduction(static_cast<float>(e.db));
                 },
                 [&](const ev::AudioStarted&) {
                   // Clears just the notices with the prefix that AudioFailed and AudioDeviceLost
                   // write; other notices stay up when the audio comes back.
                   if (voice_notice_ && voice_notice_->starts_with("Audio:")) voice_notice_.reset();
                 },
                 [&](const ev::AudioStopped&) {
                   // These readings describe running audio and would go stale once it stops. With
                   // we_speak_ cleared, our first words after a restart count as a new speech
                   // start.
                   mic_health_.reset();
                   summary_.set_audio_hint(std::nullopt, now);
                   we_speak_ = false;
                   mic_hears_speakers_ = false;
                   echo_cancelling_ = false;
                   echo_cancelling_db_ = 0;
                 },
                 [&](const ev::AudioFailed& e) { voice_notice_ = "Audio: " + e.message; },
                 [&](const ev::AudioDeviceLost&) {
                   voice_notice_ = "Audio: the sound device went away; reopening…";
                 },
                 [&](const ev::AudioHint& e) {
                   mic_health_ = e.hint;
                   summary_.set_audio_hint(e.hint, now);
                 },
                 [&](const ev::DeviceTrouble& e) { summary_.add_stall(e.what); },
                 [&](const ev::MicFailed& e) {
                   // An event without an error means the microphone works again: it clears the
                   // stored failure and ends the timed period.
                   mic_failure_ = e.error;
                   summary_.time_mic_failure(e.error.has_value(), now);
                 },
                 [&](const ev::DevicesSwitched&) { summary_.expect_reopen(); },
                 [&](const ev::LocalTrouble&) { mark_our_side(now); },
                 [&](const ev::Notice& e) { voice_notice_ = e.text; },
                 // Not the call model's: the main window takes these itself.
                 [](const ev::Signal&) {},
                 [](const ev::VoiceFirstShare&) {},
                 [](const ev::MicMeter&) {},
                 [](const ev::VoiceNoteDone&) {},
                 [](const ev::VoiceNoteLevel&) {},
                 [](const ev::VoiceMessageEnded&) {},
                 [](const ev::RememberedRelayed&) {},
                 [](const ev::AudioDebugWritten&) {},
             },
             event.value);
}

// A repeated report of the same phase is ignored, so phase_since keeps the moment the phase began;
// otherwise each repeat would push back the waits that tick() measures from it.
void VoiceModel::apply_link_state(UserId user, LinkPhase phase, Instant now) {
  auto* l = links();
  if (!l) return;
  auto it = l->find(user);
  if (it == l->end() || it->second.phase == phase) return;
  FriendLink& link = it->second;
  // Runs before link.phase is overwritten, because it gets the new phase as an argument and the
  // old one through the link.
  auto drop_notes = explain_link_drop(link, phase, now, we_are_live_);
  // Only leaving Connected is a drop. A first call that fails without ever connecting gets a
  // recall time below but no dropped_at, and is not counted.
  const bool dropped = link.connected() && phase != LinkPhase::Connected;
  if (dropped) link.dropped_at = now;
  link.phase = phase;
  link.phase_since = now;
  if (phase == LinkPhase::Connected) {
    // A connection ends the whole recovery: the next failure starts again at the shortest wait,
    // and tick() finds no drop to restart for.
    link.retries = 0;
    link.recall_due.reset();
    link.dropped_at.reset();
    link.last_restart.reset();
  } else if (phase == LinkPhase::Failed) {
    // Only the time is set here; tick() places the call. With two retries behind it, a link that
    // fails now is due in 8 s.
    link.recall_due = now + recall_delay(link.retries);
  }
  if (dropped) {
    summary_.add_link_drop(user);
    // The drop is counted first and then forgiven if one of its notes blames our side. The notes
    // are searched before the loop below moves them away.
    const bool ours = std::ranges::any_of(drop_notes, [](const LinkNote& n) {
      const auto* d = std::get_if<note::Dropped>(&n);
      return d && d->trouble == LinkTrouble::OurSide;
    });
    if (ours) summary_.forgive_link_drop(user);
  }
  for (auto& n : drop_notes) notes_.emplace_back(user, std::move(n));
  // A single link can't show whether the friend or we caused the drop, so the comparison needs at
  // least two.
  if (!dropped || l->size() < 2) return;
  // Each link must be down with a drop at most 2 s old. If one drops at 10.0 s and the other at
  // 11.5 s, both are marked; with the second at 12.5 s they are not. A link that never connected
  // has no dropped_at and so prevents the verdict.
  const bool all_down = std::ranges::all_of(*l, [&](const auto& entry) {
    const FriendLink& f = entry.second;
    return !f.connected() && f.dropped_at && now - *f.dropped_at <= OUR_SIDE_WINDOW;
  });
  if (all_down) mark_our_side(now);
}

// Stamps every link, including connected ones, and moves open episodes to OurSide. An episode
// already blamed on our side is skipped, so a second call, from LocalTrouble for example, does not
// forgive the same drop twice.
void VoiceModel::mark_our_side(Instant now) {
  auto* l = links();
  if (!l) return;
  for (auto& [user, link] : *l) {
    link.our_side_mark = now;
    if (link.episode && link.episode->trouble != LinkTrouble::OurSide) {
      link.episode->trouble = LinkTrouble::OurSide;
      summary_.forgive_link_drop(user);
    }
  }
}

// Only the middle part needs the friend's link. The summary and the loss watch get the sample even
// when no link is found.
void VoiceModel::on_link_stats(const commands::LinkStats& stats, Instant now) {
  const std::string route = route_text(stats.route);
  summary_.merge_link_stats(stats.user, stats, route);
  if (auto* l = links()) {
    if (auto it = l->find(stats.user); it != l->end()) {
      FriendLink& link = it->second;
      LatestStats latest;
      // The list of reductions is the one thing carried over from the previous sample; the other
      // fields are filled from the new one.
      if (link.latest) latest.reductions_db = std::move(link.latest->reductions_db);
      latest.route = route;
      latest.rtt_ms = stats.route.rtt_ms;
      latest.local_kind = stats.route.local_kind;
      latest.remote_kind = stats.route.remote_kind;
      // Each buffered frame counts as 10 ms, so 12 frames give 120. The cap keeps a huge count
      // from wrapping when it is narrowed to 32 bits.
      latest.buffer_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          stats.figure(commands::LinkStats::BUFFER_FRAMES) * 10, UINT32_MAX));
      latest.received = stats.figure(commands::LinkStats::PUSHED);
      latest.concealed = stats.figure(commands::LinkStats::CONCEALED);
      latest.relay_reason = stats.why;
      latest.level_correction_db = stats.level_correction_db;
      // The newest value goes in at the back, and the oldest leave at the front once there are
      // more than REDUCTIONS_KEPT.
      latest.reductions_db.push_back(stats.deepest_reduction_db);
      while (latest.reductions_db.size() > REDUCTIONS_KEPT) latest.reductions_db.pop_front();
      // Read out now because latest is moved into the link on the next line and push_second still
      // needs the figure.
      const std::uint32_t buffer = latest.buffer_ms;
      link.latest = std::move(latest);
      link.push_second(stats.figure(commands::LinkStats::PUSHED),
                       stats.figure(commands::LinkStats::CONCEALED), stats.route.rtt_ms,
                       stats.route.relayed(), buffer, route);
    }
  }
  const auto change = loss_watch_.sample(stats.user, stats.figure(commands::LinkStats::PUSHED),
                                         stats.figure(commands::LinkStats::MISSING_IN_SPEECH), now);
  // The watch reports a change only as Started or Ended here, so the summary's timer and the log
  // are touched at those turns and not on every sample.
  if (change == IncomingLossWatch::Change::Started) {
    summary_.time_incoming_loss(true, now);
    const auto status = loss_watch_.status().value_or(IncomingLossStatus{});
    log::warn(TARGET, "incoming loss on most links: our own connection drops what friends send",
              {{"lossy", status.lossy},
               {"counted", status.counted},
               {"worst_percent", status.worst_percent}});
  } else if (change == IncomingLossWatch::Change::Ended) {
    summary_.time_incoming_loss(false, now);
    log::info(TARGET, "incoming loss on most links ended");
  }
}

// The count is read before the reset, so it survives whatever the reset clears. At the maximum it
// stays put; wrapping to 0 would bring back the shortest wait.
void VoiceModel::recall(UserId user, FriendLink& link, Instant now, VoiceActions& out) {
  const std::uint32_t retries = link.retries;
  link.reset(now);
  link.retries = retries == UINT32_MAX ? retries : retries + 1;
  out.push_back(cmd(c::Call{user}));
}

// The steps run in a fixed order: the resume deadline, echo verdicts, closing of links whose
// members did not return, then calls. Closing comes before calling so that nobody who has left is
// called again in the same tick.
VoiceActions VoiceModel::tick(Instant now) {
  bool resume_expired = false;
  if (resume_deadline_ && now >= *resume_deadline_) {
    resume_deadline_.reset();
    resume_members_.clear();
    resume_expired = true;
  }
  auto* l = links();
  if (!l) return {};
  VoiceActions out;

  for (const auto& verdict : speech_starts_.judge_echo(now)) {
    const std::string id = id_text(verdict.user);
    if (verdict.named) {
      log::warn(TARGET, "echo blame: this friend's microphone returns the call", {{"user", id}});
      // The server is told only from protocol version 2 on; with an older one the verdict stays in
      // the log and the summary.
      if (proto_version_ >= 2)
        out.push_back(send({client::EchoBlame{verdict.user}}));
      else
        log::info(TARGET, "echo blame: the server predates the hint to the named friend");
    } else {
      log::info(TARGET, "echo blame cleared", {{"user", id}});
    }
    summary_.time_echo_source(verdict.user, verdict.named, now);
  }

  if (resume_expired) {
    // While a resume is pending, on_roster() keeps the links of members missing from the roster.
    // The window is now over, so those still not in members_ are closed.
    for (auto it = l->begin(); it != l->end();) {
      if (std::ranges::find(members_, it->first) != members_.end()) {
        ++it;
        continue;
      }
      out.push_back(cmd(c::CloseLink{it->first}));
      it = l->erase(it);
    }
  }

  for (auto& [user, link] : *l) {
    // We leave alone the links where the friend is the caller, and friends marked unreachable;
    // on_roster() calls the latter once they can be reached again.
    if (link.they_call || unreachable_.contains(user)) continue;
    switch (link.phase) {
      case LinkPhase::Connected:
        break;
      case LinkPhase::Failed:
        // A failed link without a recall time is called at once.
        if (!link.recall_due || now >= *link.recall_due) recall(user, link, now, out);
        break;
      default:
        // The link was up before, so it first gets ICE restarts, at least 2 s apart, and after 8 s
        // a new call. With ticks each second after a drop and no other restart reported, restarts
        // go out at 1, 3, 5 and 7 s and the new call at 8 s.
        if (link.dropped_at) {
          if (whole_secs(now - *link.dropped_at) < whole_secs(RESTART_FOR)) {
            if (!link.last_restart || now - *link.last_restart >= RESTART_EVERY) {
              out.push_back(cmd(c::RestartIce{user}));
              link.last_restart = now;
            }
          } else {
            recall(user, link, now, out);
          }
        } else if (link.phase == LinkPhase::Dropped) {
          // Dropped without a drop time means the model never saw this link connected, so there is
          // nothing to restart and it is called right away.
          recall(user, link, now, out);
        } else {
          // Still connecting: the first attempt gets 8 s from the start of its current phase,
          // later ones 3 s.
          const auto wait = link.retries == 0 ? FIRST_ATTEMPT : LATER_ATTEMPT;
          if (whole_secs(now - link.phase_since) >= whole_secs(wait)) recall(user, link, now, out);
        }
        break;
    }
  }
  return out;
}

}  // namespace zarnu::voice::model
